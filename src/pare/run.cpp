// Run control: the run sequence over the options the command line set.
//
//   options.cpp   the command line, run_options, sorted look-ups, the exclusion rule
//   run.cpp       this file: the three phases
//   main.cpp      standard descriptors, signal handlers and the open-file limit, then run_tool
//
// The walker, records, cancellation and descriptor primitives live in walk/.
#include "pare/run.h"

#include "removal/removal.h"
#include "pare/options.h"
#include "walk/records.h"
#include "strip_config.h"
#include "thinning/arch_table.h"
#include "thinning/thinning.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace pare {
namespace {

void remove_listed_items() {
  for (const char* item : options.listed_items) {
    if (is_cancelled()) return;
    options.removal_action(AT_FDCWD, item, item);
  }
}

void remove_named_directories() {
  if (options.names.empty()) return;
  name_walk_settings settings{&options.names, &options.excludes, options.removal_action};
  for (const char* root : options.roots) {
    if (is_cancelled()) return;
    name_walk(root, settings);
  }
}

void thin_roots() {
  if (options.thin_arch_names.empty()) return;
  // Resolved before the first check, so unknown or repeated names are logged even after a stop.
  if (!parse_removal_list(options.thin_arch_names)) return;
  thin_walk_settings settings{&options.excludes, &options.blacklist, options.strip};
  for (const char* root : options.roots) {
    if (is_cancelled()) break;
    thin_walk(root, settings);
  }
  release_removal_list();
}

}  // namespace

int run_tool(int argc, char** argv) {
  options = run_options{};
  std::string message;
  if (parse_command_line(argc, argv, &options, &message) != 0) {
    std::fputs(message.c_str(), stderr);
    return 1;
  }
  options.removal_action = removal_action_for(options.trash, options.dry_run);
  // Only existence is tested: a program that is there but cannot run shows up when it is started.
  struct stat st;
  if (options.strip && ::stat(strip_program, &st) != 0) options.strip = false;

  remove_listed_items();
  remove_named_directories();
  thin_roots();
  return 0;
}

}  // namespace pare
