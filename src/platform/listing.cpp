// Whole listings, written once for every system on the seam's batch primitive (os.read_entries).
#include "platform/os.h"

#include <unistd.h>

#include <cerrno>

namespace pare {

int read_directory(const os_calls& os, int fd, std::vector<char>* out) {
  // One large buffer on the stack: two system calls for most directories, and no stream. The walk
  // that calls this is a loop, never a recursion, so the stack holds one such buffer at a time.
  alignas(8) char buffer[32768];
  for (;;) {
    ssize_t n = os.read_entries(fd, buffer, sizeof buffer);
    if (n <= 0) return n == 0 ? 0 : -1;
    out->insert(out->end(), buffer, buffer + n);
  }
}

namespace {

// One pass over the listing from its start; true when it removed anything.
bool remove_listed_entries(const os_calls& os, int dirfd, char* buffer, size_t size) {
  if (os.seek(dirfd, 0, SEEK_SET) != 0) return false;
  bool removed = false;
  for (ssize_t n; (n = os.read_entries(dirfd, buffer, size)) > 0;) {
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      entry_type type;
      const char* name;
      at = listing_record(buffer, at, &type, &name);
      removed |= os.unlink_at(dirfd, name, 0) == 0;
    }
  }
  return removed;
}

}  // namespace

void remove_directory_entries(const os_calls& os, int dirfd) {
  // Runs in the signal handler: the buffer is on the stack, and errno is the interrupted code's.
  // Removing entries while listing may make a file system skip some, hence the passes.
  int saved = errno;
  alignas(8) char buffer[4096];
  for (int pass = 0; pass < 64 && remove_listed_entries(os, dirfd, buffer, sizeof buffer); ++pass) {
  }
  errno = saved;
}

}  // namespace pare
