// Owning a descriptor, naming a file by its identity, and the one way a file named in a folder is
// opened and checked, through its descriptor, to be the file that was examined.
#pragma once

#include "platform/os.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace pare {

// Move-only owner of a file descriptor; closes it quietly on destruction.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// True when `a` and `b` describe the same file.
inline bool is_same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file as a controlling program names it: device and inode, each as an unsigned number (the
// device read at the width of dev_t, so a system with a signed dev_t still compares exactly).
struct file_id {
  uint64_t dev = 0;
  uint64_t ino = 0;
};
inline file_id file_id_of(const struct stat& st) {
  return {static_cast<uint64_t>(static_cast<std::make_unsigned_t<dev_t>>(st.st_dev)), static_cast<uint64_t>(st.st_ino)};
}
inline bool is_file(const struct stat& st, const file_id& id) {
  file_id seen = file_id_of(st);
  return seen.dev == id.dev && seen.ino == id.ino;
}

// A folder opened, or why not: its descriptor (closed with the object), else the reason as a
// message says it and the system's error number (0 for a refusal of ours).
struct opened_folder {
  unique_fd fd;
  std::string reason;
  int error = 0;
  bool ok() const { return fd.valid(); }
  static opened_folder refused(std::string why, int error = 0) {
    opened_folder f;
    f.reason = std::move(why);
    f.error = error;
    return f;
  }
};

// What a file opened by name must be to be the one examined.
struct file_check {
  mode_t type = 0;                       // its file-type bits (S_IFREG, S_IFDIR), or 0 for any
  const struct stat* same_as = nullptr;  // that very file (device and inode), when given
  const file_id* id = nullptr;           // the file of that identity, when given
};

enum class open_outcome {
  opened,       // open, and the file checked
  open_failed,  // errno says why
  stat_failed,  // open, but its status could not be taken (errno says why)
  other_file,   // open, but not the file it must be: another type, or another file put in its place
};

// A file opened and checked: its descriptor (closed with the object) and its status.
struct checked_file {
  open_outcome outcome = open_outcome::open_failed;
  unique_fd fd;       // open unless the open failed (also for another file: the caller may look at it)
  struct stat st {};  // its fstat, when taken
  bool has_status = false;
  bool ok() const { return outcome == open_outcome::opened; }
};

// Opens `name` under `dirfd` with `flags` (the caller's: O_NOFOLLOW, O_DIRECTORY, O_NONBLOCK, and
// O_CLOEXEC as it needs), takes its status through the descriptor and checks it against `want`. So
// what is then done through the descriptor is done to the file examined, whatever the name holds by
// then. With nothing to check, no status is taken (a walk opens most folders so: the open without
// following a link is the check). errno is kept from the failed call.
checked_file open_checked(const os_calls& os, int dirfd, const char* name, int flags, const file_check& want);

}  // namespace pare
