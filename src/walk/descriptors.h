// Descriptor primitives shared by the walks, the trash and the rewrites.
#pragma once

#include "platform/entry_type.h"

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

// What `st` describes (never unknown).
entry_type entry_type_of(const struct stat& st);

// lstat of `name` under `dirfd` (never follows a final link). 0 on success, -1 with errno.
int lstat_at(int dirfd, const char* name, struct stat* st);

enum class examined_open { opened, open_failed, stat_failed, other_file };

// Opens `name` under `dirfd` for reading, never following a final link nor blocking on a FIFO, and
// takes its status into `*st`. `other_file` unless it is a regular file and, when `expected` is
// given, that very file (same device and inode). On `open_failed` errno is set.
examined_open open_examined_file(int dirfd, const char* name, const struct stat* expected, unique_fd* fd,
                                 struct stat* st);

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

// Opens the folder `name` under `dirfd` without following a link. On failure returns -1 and sets
// `*reason` to why: "{shown} is a symbolic link", "{shown} is not a folder", or the system's text.
int open_folder_no_follow(int dirfd, const char* name, const std::string& shown, std::string* reason);

// The folder that holds an absolute path's last component, reached from "/" one component at a
// time without following any link: the last component itself may be anything.
struct reached_path {
  unique_fd parent;   // invalid for "/" itself, which is then looked up as "/" (it cannot be a link)
  std::string last;   // the last component ("/" for "/" itself); trailing slashes are not part of it
  std::string shown;  // the path up to the end of the last component, for messages
  int parent_fd() const;
};
// False, with `*reason` set, when `path` is not absolute, holds a "." or ".." component, or a folder
// above its last component cannot be opened that way (a link among them included).
bool reach_parent(const char* path, reached_path* out, std::string* reason);

}  // namespace pare
