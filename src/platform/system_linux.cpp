// Linux stand-ins for the macOS facilities the tool relies on.
#include "platform/host.h"
#include "platform/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace pare {

// Linux has no per-descriptor "don't cache". A page already cached is read from the cache and stays,
// as it does on a macOS descriptor that caches nothing, and then there is nothing to advise. Otherwise
// advising random access stops read-ahead from pulling in more than the page asked for, and dropping
// the pages afterwards keeps the cache as it was. The advice is taken back at once: it would stop
// read-ahead for the whole rewrite of a universal file too.
ssize_t read_head_uncached(const os_calls& os, int fd, void* buf, size_t len, bool* brought_in) {
  *brought_in = false;
  ssize_t n = os.read_cached_at(fd, buf, len, 0);
  if (n >= 0) return n;
  os.set_read_caching(fd, false);
  *brought_in = true;
  n = os.read_at(fd, buf, len, 0);
  int error = errno;
  os.set_read_caching(fd, true);
  errno = error;
  return n;
}

void system_set_read_caching(int fd, bool cached) {
  (void)::posix_fadvise(fd, 0, 0, cached ? POSIX_FADV_NORMAL : POSIX_FADV_RANDOM);
}

int system_prefetch(int fd, off_t offset, size_t len) {
  // The range only: no read-ahead beyond it (and none is started by reading it once it is in).
  int error = ::posix_fadvise(fd, offset, static_cast<off_t>(len), POSIX_FADV_WILLNEED);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

void advise_read_done(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

namespace {

// The kernel's cachestat (Linux 6.5): how many pages of a range the page cache holds, asked without
// reading anything. Not in this C library's headers; the number is the same on every architecture.
constexpr long cachestat_call = 451;
struct cachestat_range {
  uint64_t offset, length;
};
struct cachestat_counts {
  uint64_t cached, dirty, writeback, evicted, recently_evicted;
};

}  // namespace

// A range that starts at or past the end of the file (an empty file) holds nothing to wait for, and
// its read ends at once: it is not "none".
cache_hold system_cache_holds(int fd, off_t offset, size_t len) {
  cachestat_range range{static_cast<uint64_t>(offset), len};
  cachestat_counts counts;
  if (len == 0 || ::syscall(cachestat_call, fd, &range, &counts, 0) != 0) return cache_hold::unknown;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t first = range.offset / page, last = (range.offset + len - 1) / page;
  if (counts.cached >= last - first + 1) return cache_hold::all;
  if (counts.cached > 0) return cache_hold::some;
  struct stat st;
  return ::fstat(fd, &st) == 0 && offset >= st.st_size ? cache_hold::unknown : cache_hold::none;
}

ssize_t system_read_cached_at(int fd, void* buf, size_t len, off_t offset) {
#ifdef RWF_NOWAIT
  struct iovec part {
    buf, len
  };
  // Older kernels refuse the flag (EINVAL, EOPNOTSUPP) or the call (ENOSYS): no cache test then.
  ssize_t n = ::preadv2(fd, &part, 1, offset, RWF_NOWAIT);
  // A file system that cannot read without waiting (a tmpfs among them), where every page asked
  // for is known to be held: a plain read waits for nothing.
  if (n < 0 && errno == EOPNOTSUPP) {
    if (system_cache_holds(fd, offset, len) == cache_hold::all) return ::pread(fd, buf, len, offset);
    errno = EOPNOTSUPP;  // as refused, whatever the asking left in it
  }
  return n;
#else
  // A C library too old to know the flag.
  (void)fd, (void)buf, (void)len, (void)offset;
  errno = ENOTSUP;
  return -1;
#endif
}

void raise_open_file_limit(const os_calls& os) {
  struct rlimit limit;
  if (os.get_rlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)os.set_rlimit(RLIMIT_NOFILE, &limit);
}

int system_rename_exclusive_at(int from_dir, const char* from, int to_dir, const char* to) {
  // Called through syscall() because older C libraries lack the renameat2 wrapper.
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, RENAME_NOREPLACE));
}

int system_exchange_at(int dir_a, const char* a, int dir_b, const char* b) {
  return static_cast<int>(::syscall(SYS_renameat2, dir_a, a, dir_b, b, RENAME_EXCHANGE));
}

int system_open_unnamed_at(int dirfd, mode_t mode) {
#ifdef O_TMPFILE
  int fd;
  do fd = ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
#else
  (void)dirfd;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int system_link_unnamed_at(int fd, int dirfd, const char* name) {
  // AT_EMPTY_PATH needs a privilege that ordinary users lack; the descriptor's /proc entry names the
  // same file for everyone (and is the kernel's, not a path anyone else can change).
  if (::linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != ENOENT && errno != EINVAL) return -1;
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dirfd, name, AT_SYMLINK_FOLLOW);
}

int system_full_sync(int fd) { return ::fsync(fd); }

const char* private_temp_base() { return "/tmp"; }

}  // namespace pare

namespace pare {

// ext4 keeps four extents in the inode; a longer map is a tree of blocks, each holding what fits
// after its 12-byte header, 12 bytes an entry, with the inode's four entries at its top.
uint64_t extent_map_bytes(int fd, uint64_t extents, uint64_t block) {
  struct statfs fs;
  constexpr unsigned long ext4_magic = 0xEF53;
  if (extents <= 4 || block < 24 || ::fstatfs(fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != ext4_magic)
    return 0;
  const uint64_t per_block = (block - 12) / 12;
  uint64_t blocks = 0;
  for (uint64_t level = extents; level > 4;) {
    level = (level + per_block - 1) / per_block;
    blocks += level;
  }
  return blocks * block;
}

bool host_is_apple_silicon() {
  struct utsname machine;
  return ::uname(&machine) == 0 && std::strcmp(machine.machine, "aarch64") == 0;
}

}  // namespace pare

namespace pare {

int system_watch_child(pid_t pid) {
#ifdef SYS_pidfd_open
  // Called through syscall() because older C libraries lack the wrapper; the descriptor is closed on
  // exec already, so the children other threads start do not keep it.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int system_free_space(const char* path, uint64_t* bytes) {
  struct statvfs fs;
  if (::statvfs(path, &fs) != 0) return -1;
  *bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
  return 0;
}

}  // namespace pare

// The listing and extended attributes.
namespace pare {

namespace {

// Rewrites the `n` bytes of struct linux_dirent64 records in `buf` as listing records, in place: each
// record only shrinks (a 19-byte header goes, one type byte comes), so none overtakes the next.
size_t compact_dirents(char* buf, size_t n) {
  size_t out = 0;
  for (size_t at = 0; at + 19 < n;) {
    // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
    unsigned short length;
    std::memcpy(&length, buf + at + 16, sizeof length);
    if (length <= 19 || length > n - at) break;
    const char* name = buf + at + 19;
    size_t name_length = strnlen(name, length - 19u);
    entry_type type = entry_type_of_mode(static_cast<mode_t>(DTTOIF(static_cast<unsigned char>(buf[at + 18]))));
    at += length;
    if (name_length == 0 || name_length == length - 19u || is_dot_entry(name)) continue;
    buf[out] = static_cast<char>(type);
    std::memmove(buf + out + 1, name, name_length + 1);
    out += name_length + 2;
  }
  return out;
}

}  // namespace

ssize_t system_read_entries(int fd, char* buf, size_t len) {
  // getdents64 is a plain system call, safe in a signal handler, unlike readdir.
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    size_t filled = compact_dirents(buf, static_cast<size_t>(n));
    if (filled > 0) return static_cast<ssize_t>(filled);
  }
}

// Access control lists are extended attributes here (system.posix_acl_access), so copying those
// copies them.
ssize_t system_list_xattrs(int fd, char* names, size_t len) { return ::flistxattr(fd, names, len); }
ssize_t system_get_xattr(int fd, const char* name, void* value, size_t len) {
  return ::fgetxattr(fd, name, value, len);
}
int system_set_xattr(int fd, const char* name, const void* value, size_t len) {
  return ::fsetxattr(fd, name, value, len, 0);
}
void copy_access_control_list(int, int) {}

}  // namespace pare

// Whole-file clones and copies made by the kernel.
namespace pare {

int system_clone_into(int src_fd, int dst_fd) {
#ifdef FICLONE
  return ::ioctl(dst_fd, FICLONE, src_fd);
#else
  (void)src_fd, (void)dst_fd;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Linux makes no clone by name: the caller makes the file and clones into it.
int system_clone_at(int, int, const char*) {
  errno = ENOTSUP;
  return -1;
}

ssize_t system_copy_file_range(int in_fd, off_t in_offset, int out_fd, off_t out_offset, size_t len) {
  ssize_t n;
  do n = ::copy_file_range(in_fd, &in_offset, out_fd, &out_offset, len, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace pare

namespace pare {

// No file system here leaves a file's data in a cloud store.
bool system_is_dataless(const struct stat&) { return false; }

}  // namespace pare
