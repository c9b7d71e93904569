// Linux stand-ins for the macOS facilities the tool relies on.
#include "platform/host.h"
#include "platform/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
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
ssize_t read_head_uncached(int fd, void* buf, size_t len, bool* brought_in) {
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

void advise_read_done(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

ssize_t system_read_cached_at(int fd, void* buf, size_t len, off_t offset) {
#ifdef RWF_NOWAIT
  struct iovec part {
    buf, len
  };
  // Older kernels refuse the flag (EINVAL, EOPNOTSUPP) or the call (ENOSYS): no cache test then.
  return ::preadv2(fd, &part, 1, offset, RWF_NOWAIT);
#else
  // A C library too old to know the flag.
  (void)fd, (void)buf, (void)len, (void)offset;
  errno = ENOTSUP;
  return -1;
#endif
}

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

void copy_extended_attributes(int from, int to) {
  // Access control lists are extended attributes here (system.posix_acl_access), so this copies them.
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<size_t>(size));
  size = ::flistxattr(from, names.data(), names.size());
  if (size <= 0) return;
  std::vector<char> value;
  for (size_t at = 0; at < static_cast<size_t>(size); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) continue;
    value.resize(static_cast<size_t>(length) + 1);
    length = ::fgetxattr(from, name, value.data(), value.size());
    if (length < 0) continue;
    (void)::fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0);
  }
}

const char* private_temp_base() { return "/tmp"; }

namespace {

// The entry types of walk/descriptors.h, in the order that enum gives them.
enum : char { type_unknown, type_directory, type_regular, type_symlink, type_other };

char entry_type_from(unsigned char d_type) {
  switch (d_type) {
    case DT_UNKNOWN:
      return type_unknown;
    case DT_DIR:
      return type_directory;
    case DT_REG:
      return type_regular;
    case DT_LNK:
      return type_symlink;
    default:
      return type_other;
  }
}

}  // namespace

int read_directory(int fd, std::vector<char>* out) {
  // getdents64 into one buffer of our own: two system calls for most directories, and no stream.
  alignas(8) static char buffer[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? 0 : -1;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      at += length;
      if (is_dot_entry(name)) continue;
      out->push_back(entry_type_from(static_cast<unsigned char>(buffer[at - length + 18])));
      out->insert(out->end(), name, name + std::strlen(name) + 1);
    }
  }
}

void remove_directory_entries(int dirfd) {
  // getdents64 is a plain system call, safe in a signal handler, unlike readdir.
  alignas(8) char buffer[4096];
  for (int pass = 0; pass < 64; ++pass) {
    if (::lseek(dirfd, 0, SEEK_SET) != 0) return;
    bool removed = false;
    for (;;) {
      long n = ::syscall(SYS_getdents64, dirfd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
        unsigned short length;
        std::memcpy(&length, buffer + at + 16, sizeof length);
        const char* name = buffer + at + 19;
        if (!is_dot_entry(name)) removed |= ::unlinkat(dirfd, name, 0) == 0;
        at += length;
      }
    }
    if (!removed) return;
  }
}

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

int system_free_space(const char* path, uint64_t* bytes) {
  struct statvfs fs;
  if (::statvfs(path, &fs) != 0) return -1;
  *bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
  return 0;
}

}  // namespace pare

namespace pare {

// No file system here leaves a file's data in a cloud store.
bool system_is_dataless(const struct stat&) { return false; }

}  // namespace pare
