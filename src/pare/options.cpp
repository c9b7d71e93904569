#include "pare/options.h"

#include <algorithm>
#include <cstring>

namespace pare {

run_options options;

namespace {

struct option_row {
  const char* short_name;  // nullptr when the option has only a long form
  const char* long_name;
  std::vector<const char*> run_options::*list;  // nullptr for flags
  const char* missing_value_message;
};

// Tested in this order; an argument selects an option only when it equals a name exactly.
const option_row option_table[] = {
    {"-r", "--root", &run_options::roots, "Argument expected for -r/--root\n"},
    {"-x", "--exclude", &run_options::exclude_prefixes, "Argument expected for -x/--exclude\n"},
    {"-t", "--trash", nullptr, nullptr},
    {nullptr, "--thin", &run_options::thin_arch_names, "Argument expected for --thin\n"},
    {"-f", "--file", &run_options::listed_items, "Argument expected for -f/--file\n"},
    {"-b", "--blacklist", &run_options::blacklist, "Argument expected for -b/--blacklist\n"},
    {"-s", "--strip", nullptr, nullptr},
    {"-n", "--dry-run", nullptr, nullptr},
};

const option_row* find_option(const char* arg) {
  for (const option_row& row : option_table) {
    if ((row.short_name && std::strcmp(arg, row.short_name) == 0) || std::strcmp(arg, row.long_name) == 0) return &row;
  }
  return nullptr;
}

void set_flag(run_options* out, const option_row& row) {
  if (std::strcmp(row.long_name, "--trash") == 0) out->trash = true;
  if (std::strcmp(row.long_name, "--strip") == 0) out->strip = true;
  if (std::strcmp(row.long_name, "--dry-run") == 0) out->dry_run = true;
}

}  // namespace

int parse_command_line(int argc, char** argv, run_options* out, std::string* message) {
  message->clear();
  if (argc < 3) return 1;
  for (int i = 1; i < argc; ++i) {
    const option_row* row = find_option(argv[i]);
    if (row == nullptr) {
      if (argv[i][0] != '\0') out->names.push_back(argv[i]);
      continue;
    }
    if (row->list == nullptr) {
      set_flag(out, *row);
      continue;
    }
    if (i + 1 >= argc) {
      *message = row->missing_value_message;
      return 1;
    }
    (out->*(row->list)).push_back(argv[++i]);
  }
  out->excludes = exclude_set(out->exclude_prefixes);
  sort_list(&out->names);
  sort_list(&out->blacklist);
  return 0;
}

bool is_excluded_path(const char* path) { return options.excludes.contains(path); }

}  // namespace pare
