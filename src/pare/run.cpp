// Run control: the run sequence over the options the command line set.
//
//   options.cpp   the command line, run_options, sorted look-ups, the exclusion rule
//   run.cpp       this file: the three phases, each handed the context and the options
//   main.cpp      the system's calls, the standard channel, signal handlers and the open-file limit,
//                 then run_tool
//
// The walker, records, cancellation and descriptor primitives live in walk/.
#include "pare/run.h"

#include "removal/removal.h"
#include "pare/options.h"
#include "walk/records.h"
#include "strip_config.h"
#include "thinning/arch_table.h"
#include "thinning/thinning.h"

#include "walk/context.h"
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

void log_not_reached(const context& cx, const char* path, const std::string& reason) {
  log_message(cx, LOG_ERR, "%s: not reached: %s", path, reason.c_str());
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
bool reach_strict_root(const context& cx, const char* path, const std::optional<file_id>& wanted, strict_root* root) {
  std::string reason;
  if (!reach_parent(cx, path, &root->place, &reason)) {
    log_not_reached(cx, path, reason);
    return false;
  }
  const reached_path& place = root->place;
  opened_folder folder = open_folder_no_follow(cx, place.parent_fd(), place.last.c_str(), place.shown);
  struct stat st;
  if (folder.ok() && cx.os.fstat(folder.fd.get(), &st) != 0) folder.reason = std::strerror(errno);
  if (!folder.ok() || !folder.reason.empty()) {
    log_not_reached(cx, path, folder.reason);
    return false;
  }
  if (wanted && !is_file(st, *wanted)) {
    log_not_reached(cx, path, "it is no longer the folder that was planned");
    return false;
  }
  root->id = file_id_of(st);
  return true;
}

// True when the item `name` under `dirfd` is the planned one; logged when it is not.
bool is_planned_item(const context& cx, int dirfd, const char* name, const char* path, const file_id& wanted) {
  struct stat st;
  if (cx.os.stat_at(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    log_not_reached(cx, path, std::strerror(errno));
    return false;
  }
  if (is_file(st, wanted)) return true;
  log_not_reached(cx, path, "it is no longer the item that was planned");
  return false;
}

// One run of the helper over its options: the three phases in order, with what they share (the
// strict roots, reached once; the deletion workers while deletions are shared among them).
class helper_run {
 public:
  helper_run(const context& cx, const run_options& o)
      : cx_(cx),
        o_(o),
        strict_(o.roots.size()),
        action_(removal_action_for(o.trash, o.dry_run, o.whole_items, o.one_volume)) {}
  void run();

 private:
  bool root_for_walk(const context& cx, size_t i, walk_root* out);
  bool reach_listed(const context& cx, const char* path, const std::optional<file_id>& wanted, reached_path* place,
                    int* dirfd, const char** name);
  void remove_listed_items(const context& cx);
  void remove_named_directories(const context& cx);
  void thin_listed_files(const std::vector<arch_entry>* removals);
  void thin_roots();

  const context& cx_;
  const run_options& o_;
  // Reached at first use and kept to the end of the run (each holds the folder above its root).
  std::vector<strict_root> strict_;
  removal_action_fn action_;
  std::unique_ptr<deletion_workers> workers_;
};

// How the walks reach root `i`, through `cx` (the handing context while workers live, so that a
// refusal is said after what they were handed before). False when it is to be left alone.
bool helper_run::root_for_walk(const context& cx, size_t i, walk_root* out) {
  const char* path = o_.roots[i];
  const std::optional<file_id>& wanted = o_.root_ids[i];
  if (!o_.strict_paths) {
    *out = {AT_FDCWD, path, path, wanted ? &*wanted : nullptr, true, o_.one_volume};
    return true;
  }
  strict_root& root = strict_[i];
  if (!root.tried) {
    root.tried = true;
    root.usable = reach_strict_root(cx, path, wanted, &root);
  }
  if (!root.usable) return false;
  *out = {root.place.parent_fd(), root.place.last.c_str(), path, &root.id, false, o_.one_volume};
  return true;
}

// Where a listed item or a file to thin is found: under --strict-paths its folder is reached from "/"
// without following a link; with `wanted`, it must be that file. False when it is left alone (logged).
bool helper_run::reach_listed(const context& cx, const char* path, const std::optional<file_id>& wanted,
                              reached_path* place, int* dirfd, const char** name) {
  *dirfd = AT_FDCWD;
  *name = path;
  if (o_.strict_paths) {
    std::string reason;
    if (!reach_parent(cx, path, place, &reason)) {
      log_not_reached(cx, path, reason);
      return false;
    }
    *dirfd = place->parent_fd();
    *name = place->last.c_str();
  }
  return !wanted || is_planned_item(cx, *dirfd, *name, path, *wanted);
}

void helper_run::remove_listed_items(const context& cx) {
  for (size_t i = 0; i < o_.listed_items.size(); ++i) {
    if (cx.out.stop_requested()) return;
    const char* item = o_.listed_items[i];
    const std::optional<file_id>& wanted = o_.item_ids[i];
    if (workers_ != nullptr) workers_->before_listed(item);
    reached_path place;
    int dirfd;
    const char* name;
    if (!reach_listed(cx, item, wanted, &place, &dirfd, &name)) continue;
    // The action checks again as it works: the item could still be swapped after this look.
    action_(cx, dirfd, name, item, wanted ? &*wanted : nullptr);
  }
}

void helper_run::remove_named_directories(const context& cx) {
  if (o_.names.empty()) return;
  name_walk_settings settings{&o_.names, &o_.excludes, action_};
  if (workers_ != nullptr) settings.on_visit = [shared = workers_.get()] { shared->write_ready(); };
  for (size_t i = 0; i < o_.roots.size(); ++i) {
    // A root may lie in what was removed before it (a listed item, or a match under another root).
    if (workers_ != nullptr) workers_->wait();
    if (cx.out.stop_requested()) return;
    walk_root root;
    if (root_for_walk(cx, i, &root)) name_walk_at(cx, root, settings);
  }
}

// Thins (with `removals`) and strips (with -s) each file given with --thin-file, reached as the
// listed items are.
void helper_run::thin_listed_files(const std::vector<arch_entry>* removals) {
  for (size_t i = 0; i < o_.thin_files.size(); ++i) {
    if (cx_.out.stop_requested()) return;
    const char* file = o_.thin_files[i];
    reached_path place;
    int dirfd;
    const char* name;
    if (!reach_listed(cx_, file, o_.thin_file_ids[i], &place, &dirfd, &name)) continue;
    if (!o_.one_volume || is_on_holder_volume(cx_, dirfd, name, file))
      thin_file_at(cx_, dirfd, name, file, removals, o_.strip);
  }
}

void helper_run::thin_roots() {
  if (o_.thin_arch_names.empty()) {
    // Files given to strip alone, with -s and no --thin: the walks need a --thin name, these do not.
    if (o_.strip) thin_listed_files(nullptr);
    return;
  }
  // Resolved before the first check, so unknown or repeated names are logged even after a stop.
  std::vector<arch_entry> removals;
  if (!parse_removal_list(cx_, o_.thin_arch_names, &removals)) return;
  thin_listed_files(&removals);
  thin_walk_settings settings{&o_.excludes, &o_.blacklist, o_.strip, &removals};
  for (size_t i = 0; i < o_.roots.size(); ++i) {
    if (cx_.out.stop_requested()) break;
    walk_root root;
    if (root_for_walk(cx_, i, &root)) thin_walk_at(cx_, root, settings);
  }
}

void helper_run::run() {
  // With --jobs, deletions (not moves into the trash, which cost little) are shared among workers;
  // their output is written here, in order, before the thinning phase writes its own. While they
  // live, what this thread does goes through their handing context, so that its messages keep
  // their place after the output of what was handed over before them.
  if (o_.jobs > 0 && !o_.trash) {
    workers_ = std::make_unique<deletion_workers>(cx_, o_.jobs, o_.dry_run, o_.whole_items, o_.one_volume);
    action_ = [shared = workers_.get()](const context&, int dirfd, const char* name, const std::string& path,
                                        const file_id* expected) {
      shared->remove_listed(dirfd, name, path, expected);
    };
    remove_listed_items(workers_->handing_context());
    action_ = [shared = workers_.get()](const context&, int dirfd, const char* name, const std::string& path,
                                        const file_id* expected) { shared->remove(dirfd, name, path, expected); };
    remove_named_directories(workers_->handing_context());
    workers_->finish();
    action_ = removal_action_for(o_.trash, o_.dry_run, o_.whole_items, o_.one_volume);
    workers_ = nullptr;
  } else {
    remove_listed_items(cx_);
    remove_named_directories(cx_);
  }
  thin_roots();
}

}  // namespace

int run_tool(const context& cx, standard_channel* channel, int argc, char** argv) {
  if (channel != nullptr) channel->set_log_descriptor(-1);
  run_options options;
  std::string message;
  if (parse_command_line(cx.os, argc, argv, &options, &message) != 0) {
    std::fputs(message.c_str(), stderr);
    return 1;
  }
  if (channel != nullptr) channel->set_log_descriptor(options.log_fd);
  // Only existence is tested: a program that is there but cannot run shows up when it is started.
  struct stat st;
  if (options.strip && ::stat(strip_program, &st) != 0) options.strip = false;
  helper_run(cx, options).run();
  return 0;
}

}  // namespace pare
