#include "walk/descriptors.h"

#include "platform/os.h"

#include <fcntl.h>

#include <cerrno>

namespace pare {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int unique_fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void unique_fd::reset(int fd) {
  if (fd_ >= 0) {
    int saved = errno;
    os.close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

entry_type entry_type_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return entry_type::directory;
  if (S_ISREG(st.st_mode)) return entry_type::regular;
  if (S_ISLNK(st.st_mode)) return entry_type::symlink;
  return entry_type::other;
}

examined_open open_examined_file(int dirfd, const char* name, const struct stat* expected, unique_fd* fd,
                                 struct stat* st) {
  fd->reset(os.open_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd->valid()) return examined_open::open_failed;
  if (os.fstat(fd->get(), st) != 0) return examined_open::stat_failed;
  bool examined = S_ISREG(st->st_mode) && (expected == nullptr || is_same_file(*st, *expected));
  return examined ? examined_open::opened : examined_open::other_file;
}

int lstat_at(int dirfd, const char* name, struct stat* st) { return os.stat_at(dirfd, name, st, AT_SYMLINK_NOFOLLOW); }

}  // namespace pare
