/*
 * Hands descriptors from owner to owner and opens files by name, judging each by the status of the
 * open descriptor rather than by a second look at its name.
 */
#include "platform/descriptor.h"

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

// `fd` must not be the descriptor already held, which is closed first.
void unique_fd::reset(int fd) {
  // A failed close changes nothing the tool does next, so it is the system's own, not the seam's.
  if (fd_ >= 0) {
    // An owner often goes out of scope on an error path, where errno must still describe the
    // failed call.
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

checked_file open_checked(const os_calls& os, int dirfd, const char* name, int flags, const file_check& want) {
  checked_file f;
  f.fd.reset(os.open_at(dirfd, name, flags, 0));
  if (!f.fd.valid()) return f;
  if (want.type == 0 && want.same_as == nullptr && want.id == nullptr) {
    f.outcome = open_outcome::opened;
    return f;
  }
  if (os.fstat(f.fd.get(), &f.st) != 0) {
    f.outcome = open_outcome::stat_failed;
    return f;
  }
  f.has_status = true;
  // A condition left at its default passes; those given must all hold.
  const bool sound = (want.type == 0 || (f.st.st_mode & S_IFMT) == want.type) &&
                     (want.same_as == nullptr || is_same_file(f.st, *want.same_as)) &&
                     (want.id == nullptr || is_file(f.st, *want.id));
  f.outcome = sound ? open_outcome::opened : open_outcome::other_file;
  return f;
}

}  // namespace pare
