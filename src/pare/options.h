// The run options: every list and flag the command line sets, built once and handed to every phase.
#pragma once

#include "removal/removal.h"
#include "walk/descriptors.h"
#include "walk/exclude.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pare {

// The most deletion workers --jobs may ask for: past a few dozen folders in flight a disk gains nothing.
constexpr int max_jobs = 64;

struct run_options {
  std::vector<const char*> roots;
  std::vector<std::optional<file_id>> root_ids;  // one per root: its --root-id, if given
  std::vector<const char*> listed_items;
  std::vector<std::optional<file_id>> item_ids;  // one per listed item: its --item-id, if given
  std::vector<const char*> thin_files;           // --thin-file: thinned (and stripped) as they are
  std::vector<std::optional<file_id>> thin_file_ids;
  bool last_item_is_thin_file = false;  // which list --item-id belongs to: the one added to last
  std::vector<const char*> names;       // sorted by strcmp once parsed
  std::vector<const char*> exclude_prefixes;
  std::vector<const char*> exclude_trees;
  exclude_set excludes;  // built from exclude_prefixes and exclude_trees once parsed
  std::vector<const char*> thin_arch_names;
  std::vector<const char*> blacklist;  // sorted by strcmp once parsed
  bool strip = false;
  bool dry_run = false;
  bool trash = false;         // -t given
  bool strict_paths = false;  // roots and listed items reached from "/" without following links
  bool whole_items = false;   // a stop is taken between removed items, never inside one
  bool one_volume = false;    // no walk leaves its root's volume; no mount point is acted on
  int log_fd = -1;            // --log-fd: a copy of every log message goes there
  int jobs = 0;               // --jobs: deletion workers (0: everything on the one thread)
  // The arguments read with --args-from, NUL-terminated one after another; the lists point into them.
  std::vector<std::vector<char>> argument_streams;
};

// Fills `out` from the arguments (argv[1..argc-1]) and sorts `names` and `blacklist`.
// Returns 0 on success. Returns 1 when the command line is unusable: too few arguments in argv
// (`message` left empty), or else with one line for standard error in `message`: an option missing
// its value, a malformed --root-id/--item-id/--args-from/--log-fd value (descriptors 0, 1 and 2
// included: they are the protocol's own), an identity with no root or item before it (or a second
// one for it), --args-from among the arguments it read, or a failed read.
// --args-from FD reads the further arguments from FD at once (NUL-terminated strings to the end of
// the file, a last one without its NUL included), parses them as if they stood in its place, and
// closes FD. --jobs takes a count of workers from 1 to max_jobs. The lists point into argv and `out->argument_streams`.
// Empty bare names are dropped: they would match every path that ends in a slash and hand a whole root to the removal
// action.
int parse_command_line(const os_calls& os, int argc, char** argv, run_options* out, std::string* message);

}  // namespace pare
