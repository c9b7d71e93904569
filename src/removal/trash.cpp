#include "platform/log.h"
#include "platform/os.h"
#include "removal/removal.h"
#include "run/options.h"
#include "run/records.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace pare {
namespace {

// Paths this long are left alone rather than cut: the trash keeps to the platform's path limit.
constexpr size_t path_limit = 1024;

// The trash folder for `path`, chosen from its text alone, with its parents created as needed.
// Returns false (silently) when there is none: no volume name, or no account for the user.
bool choose_trash_folder(const std::string& path, std::string* trash) {
  static const char volumes[] = "/Volumes/";
  const size_t volumes_len = sizeof volumes - 1;
  if (path.compare(0, volumes_len, volumes) == 0) {
    size_t end_of_volume = path.find('/', volumes_len);
    if (end_of_volume == std::string::npos) return false;
    *trash = path.substr(0, end_of_volume + 1) + ".Trashes";
    (void)os.mkdir_at(AT_FDCWD, trash->c_str(), 0700);
    // The user id is written as a signed 32-bit number, as the volume's trash folders are named.
    *trash += "/" + std::to_string(static_cast<int32_t>(os.real_uid()));
  } else {
    std::string home;
    if (os.home_directory(os.real_uid(), &home) != 0) return false;
    *trash = home + "/.Trash";
  }
  (void)os.mkdir_at(AT_FDCWD, trash->c_str(), 0700);
  return true;
}

// The names an item may take in the trash, in the order they are tried.
class trash_names {
 public:
  // `tail` is the item's last path component with the slash before it.
  trash_names(const std::string& trash, const std::string& tail) : trash_(trash), tail_(tail) {
    size_t dot = tail.rfind('.');
    if (dot != std::string::npos) {
      stem_ = tail.substr(0, dot);
      extension_ = tail.substr(dot);
    } else {
      stem_ = tail;
    }
  }

  // First the item's own name; then "{stem} {h}-{m}-{s}{.ext}" at the time of the first clash; then
  // the same with a counter, "{stem} {h}-{m}-{s} 2{.ext}", so a busy second never makes us wait.
  std::string next() {
    ++tries_;
    if (tries_ == 1) return trash_ + tail_;
    if (tries_ == 2) {
      time_t now = os.now();
      struct tm local;
      if (localtime_r(&now, &local) == nullptr) std::memset(&local, 0, sizeof local);
      stamp_ = " " + std::to_string(local.tm_hour) + "-" + std::to_string(local.tm_min) + "-" +
               std::to_string(local.tm_sec);
      return trash_ + stem_ + stamp_ + extension_;
    }
    return trash_ + stem_ + stamp_ + " " + std::to_string(tries_ - 1) + extension_;
  }

 private:
  std::string trash_, tail_, stem_, extension_, stamp_;
  unsigned long tries_ = 0;
};

}  // namespace

void trash_item_at(int dirfd, const char* name, const std::string& path) {
  if (options.dry_run) return;
  if (path.size() >= path_limit) return;
  // The item must exist, and so must a link's target: a dangling link is left where it is.
  struct stat target;
  if (os.stat_at(dirfd, name, &target, 0) != 0) return;

  std::string trash;
  if (!choose_trash_folder(path, &trash)) return;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;

  trash_names candidates(trash, path.substr(slash));
  for (;;) {
    std::string destination = candidates.next();
    if (destination.size() >= path_limit) return;
    struct stat taken;
    // lstat: a dangling link in the trash holds its name as much as anything else.
    if (os.stat_at(AT_FDCWD, destination.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (os.rename_exclusive_at(dirfd, name, AT_FDCWD, destination.c_str()) == 0) {
      emit_record(path, 0);
      return;
    }
    // Taken between the check and the move: never replace it, try the next name.
    if (errno == EEXIST) continue;
    log_message(LOG_WARNING, "Failed to rename %s to %s: %s", path.c_str(), destination.c_str(),
                std::strerror(errno));
    return;
  }
}

void trash_item(const char* path) { trash_item_at(AT_FDCWD, path, path); }

}  // namespace pare
