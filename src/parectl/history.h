// `parectl history` and `parectl restore`: the runs the journal recorded, and putting back what one
// of them moved to the trash.
#pragma once

#include "parectl/journal.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <string>

namespace pare::ctl {

// True when the command line names one of these commands as its first argument.
bool is_journal_command(int argc, char** argv);

// Runs it and returns the exit status. `ask` puts a yes-or-no question to the person at the terminal;
// `stop` is set by Ctrl-C, and a restore stops before its next item once it is.
int run_journal_command(int argc, char** argv, const std::function<bool(const std::string&)>& ask,
                        const volatile std::sig_atomic_t* stop);

// What `history` says of one run.
struct run_summary {
  uint64_t deleted = 0, trashed = 0, thinned = 0, stripped = 0;
  uint64_t freed_bytes = 0, freed_disk_bytes = 0;  // deleted and rewritten
  uint64_t trashed_bytes = 0, trashed_disk_bytes = 0;
  uint64_t restored = 0;
  uint64_t restorable = 0;  // in the trash still as it was moved there, not yet put back
};
run_summary summarise_run(const journal_run& run);

// `history --json`'s entry for one run.
nlohmann::ordered_json run_json(const journal_run& run, const run_summary& s);

}  // namespace pare::ctl
