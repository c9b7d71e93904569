// macOS implementations of the facilities that the Linux build stands in for.
#include "platform/host.h"
#include "platform/os.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/syslimits.h>
#include <sys/sysctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pare {

// A descriptor that caches nothing: what is already cached stays, and what is read is not kept. The
// setting belongs to the descriptor and stays until it is taken back, so it is taken back at once: a
// universal file is then read and rewritten whole through the same descriptor, and that must be cached.
ssize_t read_head_uncached(int fd, void* buf, size_t len, bool* brought_in) {
  *brought_in = false;
  os.set_read_caching(fd, false);
  ssize_t n = os.read_at(fd, buf, len, 0);
  int error = errno;
  os.set_read_caching(fd, true);
  errno = error;
  return n;
}

void system_set_read_caching(int fd, bool cached) { (void)::fcntl(fd, F_NOCACHE, cached ? 0 : 1); }

void advise_read_done(int) {}

// Whether a page is cached is not asked here: the no-cache descriptor above needs no answer.
ssize_t system_read_cached_at(int, void*, size_t, off_t) {
  errno = ENOTSUP;
  return -1;
}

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

int system_exchange_at(int dir_a, const char* a, int dir_b, const char* b) {
  return ::renameatx_np(dir_a, a, dir_b, b, RENAME_SWAP);
}

// macOS has no files without a name: the caller falls back to an exclusive name of its own.
int system_open_unnamed_at(int, mode_t) {
  errno = EOPNOTSUPP;
  return -1;
}

int system_link_unnamed_at(int, int, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

// fsync hands the data to the drive, whose own cache may still lose it; F_FULLFSYNC asks the drive
// to write it out. Some file systems (network ones) refuse it, and then fsync is the best there is.
int system_full_sync(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return ::fsync(fd);
}

void copy_extended_attributes(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0, 0);
  if (size > 0) {
    std::vector<char> names(static_cast<size_t>(size));
    size = ::flistxattr(from, names.data(), names.size(), 0);
    std::vector<char> value;
    for (size_t at = 0; size > 0 && at < static_cast<size_t>(size); at += std::strlen(names.data() + at) + 1) {
      const char* name = names.data() + at;
      ssize_t length = ::fgetxattr(from, name, nullptr, 0, 0, 0);
      if (length < 0) continue;
      value.resize(static_cast<size_t>(length) + 1);
      length = ::fgetxattr(from, name, value.data(), value.size(), 0, 0);
      if (length < 0) continue;
      (void)::fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0, 0);
    }
  }
  // Access control lists are not extended attributes on this system.
  acl_t acl = ::acl_get_fd_np(from, ACL_TYPE_EXTENDED);
  if (acl != nullptr) {
    (void)::acl_set_fd_np(to, acl, ACL_TYPE_EXTENDED);
    ::acl_free(acl);
  }
}

// The per-user temporary folder (mode 0700, the user's own), not the shared /tmp.
const char* private_temp_base() {
  static char base[PATH_MAX];
  if (base[0] == '\0') {
    size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, base, sizeof base);
    if (n == 0 || n > sizeof base) std::strcpy(base, "/tmp");
  }
  return base;
}

int read_directory(int fd, std::vector<char>* out) {
  // A stream over a duplicate, so that closing the stream leaves the caller's descriptor open.
  int copy = ::dup(fd);
  if (copy < 0) return -1;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return -1;
  }
  ::rewinddir(dir);
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (is_dot_entry(name)) continue;
    char type = 4;  // other
    switch (entry->d_type) {
      case DT_UNKNOWN:
        type = 0;
        break;
      case DT_DIR:
        type = 1;
        break;
      case DT_REG:
        type = 2;
        break;
      case DT_LNK:
        type = 3;
        break;
    }
    out->push_back(type);
    out->insert(out->end(), name, name + std::strlen(name) + 1);
  }
  int failed = errno != 0 ? -1 : 0;
  ::closedir(dir);
  return failed;
}

void remove_directory_entries(int dirfd) {
  // There is no public raw directory call here; a stream over a duplicate of the descriptor is the
  // closest, and the process is about to end whatever it costs.
  int copy = ::dup(dirfd);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return;
  }
  ::rewinddir(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (is_dot_entry(name)) continue;
    ::unlinkat(dirfd, name, 0);
  }
  ::closedir(dir);
}

}  // namespace pare

namespace pare {

// APFS keeps extents in its own trees, not in blocks counted against the file.
uint64_t extent_map_bytes(int, uint64_t, uint64_t) { return 0; }

// The system answers for the machine, not for the process: a translated x86-64 process is told too.
bool host_is_apple_silicon() {
  int arm64 = 0;
  size_t size = sizeof arm64;
  return ::sysctlbyname("hw.optional.arm64", &arm64, &size, nullptr, 0) == 0 && arm64 == 1;
}

}  // namespace pare

namespace pare {

// statvfs here has 32-bit block counts (the C library cuts statfs's down), so a volume with more
// than 16 TiB free would wrap; statfs has 64-bit ones.
int system_free_space(const char* path, uint64_t* bytes) {
  struct statfs fs;
  if (::statfs(path, &fs) != 0) return -1;
  *bytes = fs.f_bavail * static_cast<uint64_t>(fs.f_bsize);
  return 0;
}

}  // namespace pare

namespace pare {

// iCloud Drive and File Provider volumes mark a file whose data is not on this Mac.
bool system_is_dataless(const struct stat& st) { return (st.st_flags & SF_DATALESS) != 0; }

}  // namespace pare
