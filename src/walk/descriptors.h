// Descriptor primitives shared by the walks, the trash and the rewrites.
#pragma once

#include <sys/stat.h>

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

// What an entry is, as far as the listing or a stat call tells.
enum class entry_type : unsigned char { unknown, directory, regular, symlink, other };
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

}  // namespace pare
