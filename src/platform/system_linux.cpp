// Linux stand-ins for the macOS facilities the tool relies on.
#include "platform/os.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace pare {

// Linux has no per-descriptor "don't cache"; advising random access stops read-ahead from pulling in
// more than the few bytes asked for, and dropping the pages afterwards keeps the cache clean.
void advise_uncached(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM); }
void advise_read_done(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

void raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

int system_rename_exclusive_at(int from_dir, const char* from, int to_dir, const char* to) {
  // Called through syscall() because older C libraries lack the renameat2 wrapper.
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, RENAME_NOREPLACE));
}

}  // namespace pare
