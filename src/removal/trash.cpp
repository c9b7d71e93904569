#include "walk/context.h"
#include "platform/os.h"
#include "removal/removal.h"
#include "walk/descriptors.h"
#include "walk/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace pare {
namespace {

// Paths this long are left alone rather than cut: the trash keeps to the platform's path limit.
constexpr size_t path_limit = 1024;

// Why a trash folder is not used, or nullptr when it may be: a directory owned by the user running
// the tool or by root, not writable by anyone else. A volume's shared `.Trashes` may be writable by
// all when it is root's and sticky (as the system makes it): no one can then move another's folder.
const char* trash_folder_fault(const struct stat& st, bool may_be_shared) {
  if (!S_ISDIR(st.st_mode)) return "the trash folder is not a folder";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "the trash folder belongs to another user";
  bool shared_ok = may_be_shared && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & 022) != 0 && !shared_ok) return "the trash folder is writable by others";
  return nullptr;
}

// Opens the folder `name` in `parent` (made with mode 0700 when missing) without following a link,
// and checks it.
opened_folder open_trash_folder(const context& cx, int parent, const char* name, bool may_be_shared, bool make = true) {
  if (make) (void)cx.os.mkdir_at(parent, name, 0700);  // it may well exist already
  checked_file dir = open_checked(cx.os, parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, {S_IFDIR});
  if (dir.outcome == open_outcome::open_failed)
    return opened_folder::refused(errno == ELOOP || errno == ENOTDIR
                                      ? "the trash folder is a symbolic link or not a folder"
                                      : std::strerror(errno),
                                  errno);
  if (!dir.has_status) return opened_folder::refused(std::strerror(errno), errno);
  if (const char* fault = trash_folder_fault(dir.st, may_be_shared)) return opened_folder::refused(fault);
  opened_folder f;
  f.fd = std::move(dir.fd);
  return f;
}

// Where the trash folder for `path` is, chosen from its text alone: the folder that holds it, that
// folder's own path, and the trash folder's name(s) below it. False (silently) when there is none:
// no volume name, or no account for the user.
struct trash_place {
  std::string holder;  // opened as given: the volume or the home folder, the system's own
  std::string shared;  // ".Trashes" on a volume, else empty
  std::string folder;  // "{uid}" on a volume, ".Trash" at home
  std::string path() const { return holder + (shared.empty() ? "" : shared + "/") + folder; }
};

bool choose_trash_place(const context& cx, const std::string& path, trash_place* place) {
  static const char volumes[] = "/Volumes/";
  const size_t volumes_len = sizeof volumes - 1;
  if (path.compare(0, volumes_len, volumes) == 0) {
    size_t end_of_volume = path.find('/', volumes_len);
    if (end_of_volume == std::string::npos) return false;
    place->holder = path.substr(0, end_of_volume + 1);
    place->shared = ".Trashes";
    // The user id is written as a signed 32-bit number, as the volume's trash folders are named.
    place->folder = std::to_string(static_cast<int32_t>(cx.os.real_uid()));
    return true;
  }
  std::string home;
  if (cx.os.home_directory(cx.os.real_uid(), &home) != 0) return false;
  place->holder = home + "/";
  place->folder = ".Trash";
  return true;
}

// Opens the trash folder of `place` through descriptors, or says why it cannot be used.
opened_folder open_trash(const context& cx, const trash_place& place, bool make = true) {
  unique_fd holder(cx.os.open_at(AT_FDCWD, place.holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!holder.valid()) return opened_folder::refused(std::strerror(errno), errno);
  if (place.shared.empty()) return open_trash_folder(cx, holder.get(), place.folder.c_str(), false, make);
  opened_folder shared = open_trash_folder(cx, holder.get(), place.shared.c_str(), true, make);
  if (!shared.ok()) return shared;
  return open_trash_folder(cx, shared.fd.get(), place.folder.c_str(), false, make);
}

// The names an item may take in the trash, in the order they are tried.
// The stem and the extension (from the last dot, the dot included) of an item's last component.
void split_name(const std::string& tail, std::string* stem, std::string* extension) {
  const size_t dot = tail.rfind('.');
  *stem = tail.substr(0, dot);
  *extension = dot == std::string::npos ? "" : tail.substr(dot);
}

class trash_names {
 public:
  // `tail` is the item's last path component.
  trash_names(const context& cx, const std::string& tail) : cx_(cx), tail_(tail) {
    split_name(tail, &stem_, &extension_);
  }

  // First the item's own name; then "{stem} {h}-{m}-{s}{.ext}" at the time of the first clash; then
  // the same with a counter, "{stem} {h}-{m}-{s} 2{.ext}", so a busy second never makes us wait.
  std::string next() {
    ++tries_;
    if (tries_ == 1) return tail_;
    if (tries_ == 2) {
      time_t now = cx_.os.now();
      struct tm local;
      if (localtime_r(&now, &local) == nullptr) std::memset(&local, 0, sizeof local);
      stamp_ =
          " " + std::to_string(local.tm_hour) + "-" + std::to_string(local.tm_min) + "-" + std::to_string(local.tm_sec);
      return stem_ + stamp_ + extension_;
    }
    return stem_ + stamp_ + " " + std::to_string(tries_ - 1) + extension_;
  }

 private:
  const context& cx_;
  std::string tail_, stem_, extension_, stamp_;
  unsigned long tries_ = 0;
};

}  // namespace

namespace {

// True when a rename failed only because the file system (or the system) cannot refuse to replace:
// macOS answers ENOTSUP where a volume lacks exclusive renames, Linux EINVAL, and an old kernel ENOSYS.
bool cannot_rename_exclusively(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// Puts a placeholder of our own at `to`: an empty folder for a folder, an empty file for anything
// else. Made exclusively, so it exists only if nothing else did. Its status goes to `*made`.
bool make_placeholder(const context& cx, int to_dir, const char* to, bool folder, struct stat* made) {
  if (folder) {
    if (cx.os.mkdir_at(to_dir, to, 0700) != 0) return false;
    return cx.os.stat_at(to_dir, to, made, AT_SYMLINK_NOFOLLOW) == 0;
  }
  unique_fd fd(cx.os.open_at(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd.valid() && cx.os.fstat(fd.get(), made) == 0;
}

// Removes the placeholder if it is still the one made.
void remove_placeholder(const context& cx, int to_dir, const char* to, const struct stat& made) {
  struct stat now;
  if (cx.os.stat_at(to_dir, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && is_same_file(now, made))
    (void)cx.os.unlink_at(to_dir, to, S_ISDIR(made.st_mode) ? AT_REMOVEDIR : 0);
}

// A rename that never replaces anything that was not ours, where the file system cannot refuse to
// replace: the name is first taken with a placeholder, which only the rename then replaces (a folder
// over an empty folder, anything else over an empty file). Fails with EEXIST when the name is taken,
// also when the placeholder was swapped for something else before the move.
int rename_over_placeholder(const context& cx, int from_dir, const char* from, int to_dir, const char* to) {
  struct stat item, made, now;
  if (cx.os.stat_at(from_dir, from, &item, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!make_placeholder(cx, to_dir, to, S_ISDIR(item.st_mode), &made)) return -1;
  if (cx.os.stat_at(to_dir, to, &now, AT_SYMLINK_NOFOLLOW) != 0 || !is_same_file(now, made)) {
    errno = EEXIST;
    return -1;
  }
  if (cx.os.rename_at(from_dir, from, to_dir, to) == 0) return 0;
  int error = errno;
  remove_placeholder(cx, to_dir, to, made);
  errno = error;
  return -1;
}

}  // namespace

// Exclusively where the file system can, over a placeholder of our own where it cannot.
int rename_never_replacing(const context& cx, int from_dir, const char* from, int to_dir, const char* to) {
  if (cx.os.rename_exclusive_at(from_dir, from, to_dir, to) == 0) return 0;
  if (!cannot_rename_exclusively(errno)) return -1;
  return rename_over_placeholder(cx, from_dir, from, to_dir, to);
}

namespace {

// After a move checked against `expected`: true when what was moved is that item. Otherwise it is
// put back where it was (never over anything) and that is logged.
bool moved_the_planned_item(const context& cx, int dirfd, const char* name, const std::string& path, int folder,
                            const std::string& candidate, const std::string& destination, const file_id& expected) {
  struct stat moved;
  if (cx.os.stat_at(folder, candidate.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && is_file(moved, expected))
    return true;
  if (rename_never_replacing(cx, folder, candidate.c_str(), dirfd, name) == 0)
    log_message(cx, LOG_ERR, "%s: not reached: it is no longer the item that was planned", path.c_str());
  else
    log_message(cx, LOG_ERR, "%s changed while it was being moved to the trash; what took its place is now %s",
                path.c_str(), destination.c_str());
  return false;
}

}  // namespace

bool could_be_trash_name(const std::string& tail, const std::string& name) {
  if (name == tail) return true;
  std::string stem, extension;
  split_name(tail, &stem, &extension);
  return name.size() > stem.size() + 1 + extension.size() && name.compare(0, stem.size() + 1, stem + " ") == 0 &&
         name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

std::string trash_folder_for(const context& cx, const std::string& path) {
  trash_place place;
  return choose_trash_place(cx, path, &place) ? place.path() : std::string();
}

opened_folder open_trash_folder_for(const context& cx, const std::string& path) {
  trash_place place;
  if (!choose_trash_place(cx, path, &place)) return opened_folder::refused("there is no trash for it");
  return open_trash(cx, place, false);
}

void trash_item_at(const context& cx, int dirfd, const char* name, const std::string& path, bool dry_run,
                   const file_id* expected) {
  if (dry_run) return;
  if (path.size() >= path_limit) return;
  // The item must exist, and so must a link's target: a dangling link is left where it is.
  struct stat target;
  if (cx.os.stat_at(dirfd, name, &target, 0) != 0) return;
  struct stat item;
  if (expected != nullptr &&
      (cx.os.stat_at(dirfd, name, &item, AT_SYMLINK_NOFOLLOW) != 0 || !is_file(item, *expected))) {
    log_message(cx, LOG_ERR, "%s: not reached: it is no longer the item that was planned", path.c_str());
    return;
  }

  trash_place place;
  if (!choose_trash_place(cx, path, &place)) return;
  const std::string trash = place.path();
  opened_folder trash_folder = open_trash(cx, place);
  unique_fd folder = std::move(trash_folder.fd);
  // Checked after the trash folder is made, as it always was: a bare name still gets one.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  if (!folder.valid()) {
    log_message(cx, LOG_WARNING, "Failed to rename %s to %s%s: %s", path.c_str(), trash.c_str(), path.c_str() + slash,
                trash_folder.reason.c_str());
    return;
  }

  trash_names candidates(cx, path.substr(slash + 1));
  for (;;) {
    std::string candidate = candidates.next();
    if (candidate.empty()) continue;  // a path that ends in a slash has no name of its own
    std::string destination = trash + "/" + candidate;
    if (destination.size() >= path_limit) return;
    struct stat taken;
    // lstat: a dangling link in the trash holds its name as much as anything else.
    if (cx.os.stat_at(folder.get(), candidate.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (rename_never_replacing(cx, dirfd, name, folder.get(), candidate.c_str()) == 0) {
      // A rename goes by name: what it moved is checked to be the item.
      if (expected != nullptr &&
          !moved_the_planned_item(cx, dirfd, name, path, folder.get(), candidate, destination, *expected))
        return;
      cx.out.trash_move(path, destination);
      cx.out.record(path, 0);
      return;
    }
    // Taken between the check and the move: never replace it, try the next name.
    if (errno == EEXIST) continue;
    log_message(cx, LOG_WARNING, "Failed to rename %s to %s: %s", path.c_str(), destination.c_str(),
                std::strerror(errno));
    return;
  }
}

void trash_item(const context& cx, const char* path, bool dry_run) { trash_item_at(cx, AT_FDCWD, path, path, dry_run); }

}  // namespace pare
