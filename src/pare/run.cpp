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

#include "platform/log.h"
#include "platform/os.h"
#include "walk/descriptors.h"
#include "walk/walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace pare {
namespace {

void log_not_reached(const char* path, const std::string& reason) {
  log_message(LOG_ERR, "%s: not reached: %s", path, reason.c_str());
}

// A root under --strict-paths, reached once for the whole run: every walk starts from the folder
// that holds it and checks that what it opens is the folder found here.
struct strict_root {
  bool tried = false;
  bool usable = false;
  reached_path place;
  file_id id;
};

// Reaches `path` from "/" without following any link, the root itself included, and checks it is the
// planned folder when `wanted` is given. False when it is refused (logged).
bool reach_strict_root(const char* path, const std::optional<file_id>& wanted, strict_root* root) {
  std::string reason;
  if (!reach_parent(path, &root->place, &reason)) {
    log_not_reached(path, reason);
    return false;
  }
  const reached_path& place = root->place;
  unique_fd folder(open_folder_no_follow(place.parent_fd(), place.last.c_str(), place.shown, &reason));
  struct stat st;
  if (folder.valid() && os.fstat(folder.get(), &st) != 0) reason = std::strerror(errno);
  if (!folder.valid() || !reason.empty()) {
    log_not_reached(path, reason);
    return false;
  }
  if (wanted && !is_file(st, *wanted)) {
    log_not_reached(path, "it is no longer the folder that was planned");
    return false;
  }
  root->id = file_id_of(st);
  return true;
}

// How the walks reach root `i`. False when it is to be left alone.
bool root_for_walk(size_t i, std::vector<strict_root>* strict, walk_root* out) {
  const char* path = options.roots[i];
  const std::optional<file_id>& wanted = options.root_ids[i];
  if (!options.strict_paths) {
    *out = {AT_FDCWD, path, path, wanted ? &*wanted : nullptr, true, options.one_volume};
    return true;
  }
  strict_root& root = (*strict)[i];
  if (!root.tried) {
    root.tried = true;
    root.usable = reach_strict_root(path, wanted, &root);
  }
  if (!root.usable) return false;
  *out = {root.place.parent_fd(), root.place.last.c_str(), path, &root.id, false, options.one_volume};
  return true;
}

// True when the item `name` under `dirfd` is the planned one; logged when it is not.
bool is_planned_item(int dirfd, const char* name, const char* path, const file_id& wanted) {
  struct stat st;
  if (os.stat_at(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    log_not_reached(path, std::strerror(errno));
    return false;
  }
  if (is_file(st, wanted)) return true;
  log_not_reached(path, "it is no longer the item that was planned");
  return false;
}

// Where a listed item or a file to thin is found: under --strict-paths its folder is reached from "/"
// without following a link; with `wanted`, it must be that file. False when it is left alone (logged).
bool reach_listed(const char* path, const std::optional<file_id>& wanted, reached_path* place, int* dirfd,
                  const char** name) {
  *dirfd = AT_FDCWD;
  *name = path;
  if (options.strict_paths) {
    std::string reason;
    if (!reach_parent(path, place, &reason)) {
      log_not_reached(path, reason);
      return false;
    }
    *dirfd = place->parent_fd();
    *name = place->last.c_str();
  }
  return !wanted || is_planned_item(*dirfd, *name, path, *wanted);
}

void remove_listed_item(size_t i, deletion_workers* workers) {
  const char* item = options.listed_items[i];
  const std::optional<file_id>& wanted = options.item_ids[i];
  if (workers != nullptr) workers->before_listed(item);
  reached_path place;
  int dirfd;
  const char* name;
  if (!reach_listed(item, wanted, &place, &dirfd, &name)) return;
  // The action checks again as it works: the item could still be swapped after this look.
  options.removal_action(dirfd, name, item, wanted ? &*wanted : nullptr);
}

void remove_listed_items(deletion_workers* workers) {
  for (size_t i = 0; i < options.listed_items.size(); ++i) {
    if (is_cancelled()) return;
    remove_listed_item(i, workers);
  }
}

void remove_named_directories(std::vector<strict_root>* strict, deletion_workers* workers) {
  if (options.names.empty()) return;
  name_walk_settings settings{&options.names, &options.excludes, options.removal_action};
  if (workers != nullptr) settings.on_visit = [workers] { workers->write_ready(); };
  for (size_t i = 0; i < options.roots.size(); ++i) {
    // A root may lie in what was removed before it (a listed item, or a match under another root).
    if (workers != nullptr) workers->wait();
    if (is_cancelled()) return;
    walk_root root;
    if (root_for_walk(i, strict, &root)) name_walk_at(root, settings);
  }
}

// Thins (with a --thin name) and strips (with -s) each file given with --thin-file, reached as the
// listed items are.
void thin_listed_files() {
  for (size_t i = 0; i < options.thin_files.size(); ++i) {
    if (is_cancelled()) return;
    const char* file = options.thin_files[i];
    reached_path place;
    int dirfd;
    const char* name;
    if (!reach_listed(file, options.thin_file_ids[i], &place, &dirfd, &name)) continue;
    if (!options.one_volume || is_on_holder_volume(dirfd, name, file))
      thin_file_at(dirfd, name, file, !options.thin_arch_names.empty(), options.strip);
  }
}

void thin_roots(std::vector<strict_root>* strict) {
  if (options.thin_arch_names.empty()) {
    // Files given to strip alone, with -s and no --thin: the walks need a --thin name, these do not.
    if (options.strip) thin_listed_files();
    return;
  }
  // Resolved before the first check, so unknown or repeated names are logged even after a stop.
  if (!parse_removal_list(options.thin_arch_names)) return;
  thin_listed_files();
  thin_walk_settings settings{&options.excludes, &options.blacklist, options.strip};
  for (size_t i = 0; i < options.roots.size(); ++i) {
    if (is_cancelled()) break;
    walk_root root;
    if (root_for_walk(i, strict, &root)) thin_walk_at(root, settings);
  }
  release_removal_list();
}

}  // namespace

int run_tool(int argc, char** argv) {
  options = run_options{};
  set_log_descriptor(-1);
  std::string message;
  if (parse_command_line(argc, argv, &options, &message) != 0) {
    std::fputs(message.c_str(), stderr);
    return 1;
  }
  set_log_descriptor(options.log_fd);
  options.removal_action = removal_action_for(options.trash, options.dry_run, options.whole_items, options.one_volume);
  // Only existence is tested: a program that is there but cannot run shows up when it is started.
  struct stat st;
  if (options.strip && ::stat(strip_program, &st) != 0) options.strip = false;

  // Reached at first use and kept to the end of the run (each holds the folder above its root).
  std::vector<strict_root> strict(options.roots.size());
  // With --jobs, deletions (not moves into the trash, which cost little) are shared among workers;
  // their output is written here, in order, before the thinning phase writes its own.
  std::unique_ptr<deletion_workers> workers;
  if (options.jobs > 0 && !options.trash) {
    workers =
        std::make_unique<deletion_workers>(options.jobs, options.dry_run, options.whole_items, options.one_volume);
    options.removal_action = [shared = workers.get()](int dirfd, const char* name, const std::string& path,
                                                      const file_id* expected) {
      shared->remove_listed(dirfd, name, path, expected);
    };
  }
  remove_listed_items(workers.get());
  if (workers != nullptr) {
    options.removal_action = [shared = workers.get()](int dirfd, const char* name, const std::string& path,
                                                      const file_id* expected) {
      shared->remove(dirfd, name, path, expected);
    };
  }
  remove_named_directories(&strict, workers.get());
  if (workers != nullptr) {
    workers->finish();
    options.removal_action = removal_action_for(false, options.dry_run, options.whole_items, options.one_volume);
  }
  thin_roots(&strict);
  return 0;
}

}  // namespace pare
