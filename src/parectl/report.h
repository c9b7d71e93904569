// What people read: the plan, the list of items, the summary, and the same as one JSON document.
#pragma once

#include "parectl/plan.h"
#include "parectl/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace pare::ctl {

// "1.2 MB" in SI units (1 kB = 1,000 B, as the Finder counts), "1.1 MiB" in IEC units, or
// "1,234,567 B". The one-argument form writes in the units set for the whole program (SI unless set).
std::string human_bytes(uint64_t bytes);
std::string human_bytes(uint64_t bytes, byte_units units);
void set_byte_units(byte_units units);

// "80,731".
std::string with_thousands(uint64_t n);

// A path as one line of text: as it is when it holds no control characters, otherwise in double
// quotes with C escapes, so that no name can forge lines of its own.
std::string quoted_path(const std::string& path);

struct style {
  bool color = false;
  int width = 80;
  bool verbose = false;  // every path a summary would otherwise count after the first few
};

// The question asked before anything is changed, with what it will do and free:
// "Remove 80,731 folders and thin 288 files, freeing 3.0 GB on disk? [y/N] ".
std::string confirmation_question(const plan& p, const ctl_options& o);

// The whole outcome on one line, as --quiet prints it: what a dry run would do (`r` null), or what
// the run did and, when it was stopped, how many items are left.
std::string one_line_result(const plan& p, const run_result* r, const ctl_options& o);

void print_plan(FILE* out, const plan& p, const ctl_options& o, const style& s);
// One item a line (or NUL-terminated with `nul`), its kind first and a tab before its path: "remove",
// "trash", "thin" or "strip", so that what is only to be thinned is never taken for what goes.
void print_list(FILE* out, const plan& p, bool nul, bool trash);
// Folders and bytes per language, the most first.
void print_by_language(FILE* out, const plan& p);
void print_summary(FILE* out, const plan& p, const run_result& r, const style& s);

// {"plan": {...}, "result": {...}}; no "result" when `r` is null (a dry run, or nothing done).
nlohmann::json to_json(const plan& p, const run_result* r);

}  // namespace pare::ctl
