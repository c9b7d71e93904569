// macOS implementations of the facilities that the Linux build stands in for.
#include "platform/os.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syslimits.h>
#include <unistd.h>

#include <cerrno>

namespace pare {

void advise_uncached(int fd) { (void)::fcntl(fd, F_NOCACHE, 1); }
void advise_read_done(int) {}

void raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The kernel refuses a soft limit above OPEN_MAX even when the hard limit is "unlimited".
  rlim_t wanted = limit.rlim_max;
  if (wanted > static_cast<rlim_t>(OPEN_MAX)) wanted = OPEN_MAX;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

int system_rename_exclusive_at(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL);
}

}  // namespace pare
