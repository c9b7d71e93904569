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

// "1.2 MB": decimal units, as the Finder counts.
std::string human_bytes(uint64_t bytes);

struct style {
  bool color = false;
  int width = 80;
};

void print_plan(FILE* out, const plan& p, const ctl_options& o, const style& s);
void print_list(FILE* out, const plan& p, bool nul);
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
