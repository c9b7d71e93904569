/*
 * Opens directories relative to a parent descriptor, lists their entries and classifies them by
 * type. A dir_stream holds the new descriptor in a unique_fd until fdopendir succeeds; from then
 * on the DIR owns it. Where readdir gives no type, the stat filled in by stat_entry can go to the
 * other entry_type_of instead.
 */
#include "run/dir_walk.h"

#include "platform/os.h"
#include "run/records.h"

#include <fcntl.h>
#include <unistd.h>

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
  // errno is kept across the close so that a failure in the constructor below, ESTALE included,
  // still reaches the caller after the local descriptor is closed on return.
  if (fd_ >= 0) {
    int saved = errno;
    os.close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

dir_stream::dir_stream(int dirfd, const char* name, bool follow_link, const struct stat* expected) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  unique_fd fd(os.open_at(dirfd, name, flags, 0));
  if (!fd.valid()) return;
  if (expected != nullptr) {
    struct stat st;
    if (os.fstat(fd.get(), &st) != 0) return;
    if (!is_same_file(st, *expected)) {
      errno = ESTALE;
      return;
    }
  }
  dir_ = ::fdopendir(fd.get());
  // closedir will close the descriptor from here on; keeping it in fd too would close it twice.
  if (dir_ != nullptr) fd.release();
}

dir_stream::~dir_stream() {
  if (dir_ != nullptr) ::closedir(dir_);
}

int dir_stream::fd() const { return dir_ != nullptr ? ::dirfd(dir_) : -1; }

const struct dirent* dir_stream::next() {
  if (dir_ == nullptr) return nullptr;
  for (;;) {
    // readdir leaves errno alone at the end, so a caller must zero it first to tell the end from
    // an error.
    const struct dirent* entry = ::readdir(dir_);
    if (entry == nullptr || !is_dot_entry(entry->d_name)) return entry;
  }
}

entry_type entry_type_of(const struct dirent* entry) {
#ifdef DT_UNKNOWN
  switch (entry->d_type) {
    case DT_DIR: return entry_type::directory;
    case DT_REG: return entry_type::regular;
    case DT_LNK: return entry_type::symlink;
    case DT_UNKNOWN: return entry_type::unknown;
    default: return entry_type::other;
  }
#else
  (void)entry;
  return entry_type::unknown;
#endif
}

entry_type entry_type_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return entry_type::directory;
  if (S_ISREG(st.st_mode)) return entry_type::regular;
  if (S_ISLNK(st.st_mode)) return entry_type::symlink;
  return entry_type::other;
}

int stat_entry(int dirfd, const char* name, struct stat* st) {
  return os.stat_at(dirfd, name, st, AT_SYMLINK_NOFOLLOW);
}

}  // namespace pare
