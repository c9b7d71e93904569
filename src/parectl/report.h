// What people read: the plan, the list of items, the summary, and the same as one JSON document.
#pragma once

#include "parectl/plan.h"
#include "parectl/result.h"
#include "parectl/terminal_text.h"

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

// The JSON for programs, in the shape docs/json.md describes: --json prints one document at the end,
// --json-lines the same parts as events while the run goes.
constexpr int json_version = 1;

// How the run ended: the exit status, the seconds since parectl started and those the helper ran.
struct json_outcome {
  int status = 0;
  double seconds = 0;
  double run_seconds = 0;
};

// {"totals": {KIND: {items, bytes, disk_bytes}}, "items": [...], "bundles": [...], "left_alone": {...}, ...}
nlohmann::ordered_json plan_json(const plan& p);
// {"totals": ..., "records": [{kind, path, bytes}], "not_done": [{path, kind, reason}], ..., "status", "seconds"}
nlohmann::ordered_json result_json(const plan& p, const run_result& r, const json_outcome& outcome);
// One of the helper's records, `kind` as record_kinds tells it.
nlohmann::ordered_json record_json(const char* kind, const std::string& path, uint64_t count);
// One of the helper's messages: {"priority": "error" or "warning", "text"}.
nlohmann::ordered_json message_json(int priority, const std::string& text);
// What the run was asked to do, resolved: roots, languages, the helper's architecture names, ...
nlohmann::ordered_json options_json(const ctl_options& o);
// The whole document: version, dry_run, options, plan (unless the run ended before it was made),
// result (only when the helper was run), status, seconds.
nlohmann::ordered_json to_json(const ctl_options& o, const plan* p, const run_result* r, const json_outcome& outcome);

}  // namespace pare::ctl
