// The run options: every list and flag the command line sets, shared by the whole run.
#pragma once

#include "removal/removal.h"
#include "walk/exclude.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pare {

struct run_options {
  std::vector<const char*> roots;
  std::vector<const char*> listed_items;
  std::vector<const char*> names;  // sorted by strcmp once parsed
  std::vector<const char*> exclude_prefixes;
  exclude_set excludes;  // built from exclude_prefixes once parsed
  std::vector<const char*> thin_arch_names;
  std::vector<const char*> blacklist;  // sorted by strcmp once parsed
  bool strip = false;
  bool dry_run = false;
  bool trash = false;  // -t given
  removal_action_fn removal_action = nullptr;
};

// The options of this run; written while the command line is parsed, read everywhere else.
extern run_options options;

// Fills `out` from the arguments (argv[1..argc-1]) and sorts `names` and `blacklist`.
// Returns 0 on success. Returns 1 when the command line is unusable: too few arguments (`message` left
// empty) or an option missing its value (`message` holds the text for standard error).
// The lists point into argv. Empty bare names are dropped: they would match every path that ends in
// a slash and hand a whole root to the removal action.
int parse_command_line(int argc, char** argv, run_options* out, std::string* message);

// True for the exact path "/dev" and for every path that begins with one of the exclude prefixes
// (a plain byte prefix: "/A/Foo" also excludes "/A/Foobar").
bool is_excluded_path(const char* path);

}  // namespace pare
