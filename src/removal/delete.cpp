#include "walk/context.h"
#include "platform/os.h"
#include "removal/deletion.h"
#include "removal/removal.h"
#include "walk/descriptors.h"
#include "walk/records.h"
#include "walk/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pare {

walk_step deletion::visit(const walk_entry& entry) {
  // A directory by its listing is examined once open: opening it without following a link is
  // the check, and saves a system call per directory.
  if (entry.type() == entry_type::directory) return walk_step::proceed;
  if (entry.status() == nullptr) return walk_step::prune;
  switch (entry.type()) {
    case entry_type::regular:
    case entry_type::symlink:
      if (dry_run_ || cx_.os.unlink_at(entry.dirfd, entry.name, 0) == 0) report(entry);
      return walk_step::prune;
    case entry_type::directory:
      return walk_step::proceed;  // removed in leave(), after its entries
    default:
      return walk_step::prune;  // devices, FIFOs and sockets stay
  }
}

void deletion::leave(const walk_entry& entry) {
  // One that was never examined (it could not be opened): still a directory (an unreadable one), or
  // no longer one? Its status, taken now, tells.
  const bool examined = entry.examined();
  const struct stat* st = entry.status();
  if (st == nullptr || (!examined && !S_ISDIR(st->st_mode))) return;
  remove_directory(entry);
}

void deletion::remove_directory(const walk_entry& entry) {
  if (dry_run_ || cx_.os.unlink_at(entry.dirfd, entry.name, AT_REMOVEDIR) == 0) report(entry);
}

void deletion::report(const walk_entry& entry) {
  cx_.out.record(*entry.path, static_cast<uint64_t>(entry.status()->st_size));
}

walk_args deletion_walk_args(int dirfd, const char* name, const std::string& path, const file_id* expected, bool whole,
                             bool one_volume, walk_visitor* visitor) {
  walk_args args{dirfd, name, path.c_str()};
  args.stat_directories = true;
  args.root_id = expected;
  args.check_cancel = !whole;
  args.one_volume = one_volume;
  args.visitor = visitor;
  return args;
}

void delete_item_at(const context& cx, int dirfd, const char* name, const std::string& path, bool dry_run,
                    const file_id* expected, bool whole, bool one_volume) {
  deletion visitor(cx, dry_run);
  walk(cx, deletion_walk_args(dirfd, name, path, expected, whole, one_volume, &visitor));
}

std::string holder_of(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// The status of the folder holding `item`, found as the path `name`. A directory's own ".." is that
// folder whatever the path's last component: by its text, "M/." or "M/sub/.." would be judged against
// M itself, and the volume mounted at M emptied. The text stands in only where ".." cannot be looked
// up (a directory that cannot be searched), or for what is not a directory.
bool path_holder_status(const context& cx, const char* name, const std::string& path, const struct stat& item,
                        struct stat* holder) {
  if (S_ISDIR(item.st_mode) && cx.os.stat_at(AT_FDCWD, (std::string(name) + "/..").c_str(), holder, 0) == 0)
    return true;
  return cx.os.stat_at(AT_FDCWD, holder_of(path).c_str(), holder, 0) == 0;
}

}  // namespace

bool is_on_holder_volume(const context& cx, int dirfd, const char* name, const std::string& path) {
  struct stat item, holder;
  if (cx.os.stat_at(dirfd, name, &item, AT_SYMLINK_NOFOLLOW) != 0) return true;
  bool known = dirfd == AT_FDCWD ? path_holder_status(cx, name, path, item, &holder) : cx.os.fstat(dirfd, &holder) == 0;
  if (!known) {
    log_message(cx, LOG_ERR, "%s: not reached: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  if (item.st_dev == holder.st_dev) return true;
  log_message(cx, LOG_ERR, "%s: not reached: it is on another volume than its folder", path.c_str());
  return false;
}

void delete_item(const context& cx, const char* path, bool dry_run) {
  delete_item_at(cx, AT_FDCWD, path, path, dry_run);
}

removal_action_fn removal_action_for(bool trash, bool dry_run, bool whole, bool one_volume) {
  if (trash)
    return [dry_run, one_volume](const context& cx, int dirfd, const char* name, const std::string& path,
                                 const file_id* expected) {
      if (!one_volume || is_on_holder_volume(cx, dirfd, name, path))
        trash_item_at(cx, dirfd, name, path, dry_run, expected);
    };
  return [dry_run, whole, one_volume](const context& cx, int dirfd, const char* name, const std::string& path,
                                      const file_id* expected) {
    if (!one_volume || is_on_holder_volume(cx, dirfd, name, path))
      delete_item_at(cx, dirfd, name, path, dry_run, expected, whole, one_volume);
  };
}

}  // namespace pare
