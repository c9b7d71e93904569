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

// {"plan": {...}, "result": {...}}; no "result" when `r` is null (a dry run, or nothing done).
nlohmann::json to_json(const plan& p, const run_result* r);

}  // namespace pare::ctl
