// Directory-descriptor primitives shared by every walk (deletion, name matching, thinning).
//
// A walk holds one open directory per level and reaches each entry as a name relative to its parent's
// descriptor, never by re-resolving a full path. A directory swapped for a symbolic link between the
// moment it was examined and the moment it is opened is therefore never followed, and paths of any
// length work. Full paths are still built alongside, for the progress records and the exclusion rule.
#pragma once

#include <dirent.h>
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

// One directory being listed, opened from its parent's descriptor.
class dir_stream {
 public:
  // Opens `name` (relative to `dirfd`, or a path with AT_FDCWD) as a directory. A symbolic link is
  // followed only when `follow_link` is set (a root the user named). When `expected` is given, the
  // opened directory must be that same file (device and inode), or the stream is left closed.
  // Failures leave the stream closed, with errno set.
  dir_stream(int dirfd, const char* name, bool follow_link, const struct stat* expected = nullptr);
  dir_stream(const dir_stream&) = delete;
  dir_stream& operator=(const dir_stream&) = delete;
  ~dir_stream();

  bool is_open() const { return dir_ != nullptr; }
  int fd() const;
  // The next entry, skipping "." and ".."; nullptr at the end of the directory or on an error.
  const struct dirent* next();

 private:
  DIR* dir_ = nullptr;
};

// What an entry is, as far as the directory stream tells without a stat call.
enum class entry_type { directory, regular, symlink, other, unknown };
entry_type entry_type_of(const struct dirent* entry);
entry_type entry_type_of(const struct stat& st);

// lstat of `name` under `dirfd` (never follows a final link). 0 on success, -1 with errno.
int stat_entry(int dirfd, const char* name, struct stat* st);

// True when `a` and `b` describe the same file.
inline bool is_same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace pare
