// macOS implementations of the facilities that the Linux build stands in for.
#include "platform/host.h"
#include "platform/os.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/attr.h>
#include <sys/vnode.h>
#include <sys/clonefile.h>
#include <sys/event.h>
#include <sys/syslimits.h>
#include <sys/sysctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace pare {

// A descriptor that caches nothing: what is already cached stays, and what is read is not kept. The
// setting belongs to the descriptor and stays until it is taken back, so it is taken back at once: a
// universal file is then read and rewritten whole through the same descriptor, and that must be cached.
ssize_t read_head_uncached(const os_calls& os, int fd, void* buf, size_t len, bool* brought_in) {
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

int system_prefetch(int fd, off_t offset, size_t len) {
  struct radvisory advice;
  advice.ra_offset = offset;
  advice.ra_count = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  return ::fcntl(fd, F_RDADVISE, &advice) == -1 ? -1 : 0;
}

// Whether a page is cached is not asked here: the no-cache descriptor above needs no answer.
ssize_t system_read_cached_at(int, void*, size_t, off_t) {
  errno = ENOTSUP;
  return -1;
}

cache_hold system_cache_holds(int, off_t, size_t) { return cache_hold::unknown; }

void raise_open_file_limit(const os_calls& os) {
  struct rlimit limit;
  if (os.get_rlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The kernel refuses a soft limit above OPEN_MAX even when the hard limit is "unlimited".
  rlim_t wanted = limit.rlim_max;
  if (wanted > static_cast<rlim_t>(OPEN_MAX)) wanted = OPEN_MAX;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)os.set_rlimit(RLIMIT_NOFILE, &limit);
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

// The per-user temporary folder (mode 0700, the user's own), not the shared /tmp.
const char* private_temp_base() {
  static char base[PATH_MAX];
  if (base[0] == '\0') {
    size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, base, sizeof base);
    if (n == 0 || n > sizeof base) std::strcpy(base, "/tmp");
  }
  return base;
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

// A queue of its own that holds one event, the child's exit: polled, it reads as readable once the
// child has ended. Queues are not handed to children, so those of other threads never hold it.
// ESRCH when the child has already ended (run_program then finds it ended at its first look).
int system_watch_child(pid_t pid) {
  int queue = ::kqueue();
  if (queue < 0) return -1;
  struct kevent exit_event;
  EV_SET(&exit_event, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &exit_event, 1, nullptr, 0, nullptr) != 0) {
    int error = errno;
    ::close(queue);
    errno = error;
    return -1;
  }
  return queue;
}

// statvfs here has 32-bit block counts (the C library cuts statfs's down), so a volume with more
// than 16 TiB free would wrap; statfs has 64-bit ones.
int system_free_space(const char* path, uint64_t* bytes) {
  struct statfs fs;
  if (::statfs(path, &fs) != 0) return -1;
  *bytes = fs.f_bavail * static_cast<uint64_t>(fs.f_bsize);
  return 0;
}

}  // namespace pare

// The listing and extended attributes.
namespace pare {

namespace {

// The file-type bits of an object type, for the one mapping to entry types.
mode_t type_bits_of(fsobj_type_t type) {
  switch (type) {
    case VDIR:
      return S_IFDIR;
    case VREG:
      return S_IFREG;
    case VLNK:
      return S_IFLNK;
    default:
      return S_IFIFO;  // a device, a FIFO or a socket: other
  }
}

// Writes the getattrlistbulk entry at `entry` (`length` bytes) as one listing record at `to`, which
// is at or before it, and returns the record's size: 0 for an entry without a usable name, or "."
// or "..". The record ends within the entry (its header alone is larger than the type byte and the
// NUL), so the entries after it are untouched. Each entry holds its length, the attributes returned,
// then those of them asked for in the order of their bits, ATTR_CMN_ERROR first.
size_t compact_bulk_entry(const char* entry, size_t length, char* to) {
  attribute_set_t returned;
  size_t at = sizeof(u_int32_t);
  if (at + sizeof returned > length) return 0;
  std::memcpy(&returned, entry + at, sizeof returned);
  at += sizeof returned;
  if (returned.commonattr & ATTR_CMN_ERROR) at += sizeof(u_int32_t);
  attrreference_t reference;
  if (!(returned.commonattr & ATTR_CMN_NAME) || at + sizeof reference > length) return 0;
  std::memcpy(&reference, entry + at, sizeof reference);
  // The name's offset counts from its reference; its length includes the NUL.
  long name_at = static_cast<long>(at) + reference.attr_dataoffset;
  at += sizeof reference;
  entry_type type = entry_type::unknown;
  fsobj_type_t object_type;
  if ((returned.commonattr & ATTR_CMN_OBJTYPE) && at + sizeof object_type <= length) {
    std::memcpy(&object_type, entry + at, sizeof object_type);
    type = entry_type_of_mode(type_bits_of(object_type));
  }
  if (name_at < static_cast<long>(at) || static_cast<size_t>(name_at) >= length) return 0;
  const char* name = entry + name_at;
  size_t name_length = strnlen(name, std::min<size_t>(reference.attr_length, length - static_cast<size_t>(name_at)));
  bool dots = name[0] == '.' && (name_length == 1 || (name_length == 2 && name[1] == '.'));
  if (name_length == 0 || dots) return 0;
  to[0] = static_cast<char>(type);
  std::memmove(to + 1, name, name_length);
  to[1 + name_length] = '\0';
  return name_length + 2;
}

// Rewrites the `count` entries in `buf` (`len` bytes) as listing records, in place.
size_t compact_bulk_entries(char* buf, size_t len, int count) {
  size_t in = 0, out = 0;
  for (int k = 0; k < count && in + sizeof(u_int32_t) <= len; ++k) {
    u_int32_t length;
    std::memcpy(&length, buf + in, sizeof length);
    if (length <= sizeof length || length > len - in) break;
    out += compact_bulk_entry(buf + in, length, buf + out);
    in += length;
  }
  return out;
}

}  // namespace

ssize_t system_read_entries(int fd, char* buf, size_t len) {
  // getattrlistbulk is a plain system call into the caller's buffer, safe in a signal handler;
  // readdir and its stream allocate. ATTR_CMN_ERROR keeps one entry whose attributes cannot be read
  // from failing the whole batch: it comes with its name (and no type) instead.
  struct attrlist wanted;
  std::memset(&wanted, 0, sizeof wanted);
  wanted.bitmapcount = ATTR_BIT_MAP_COUNT;
  wanted.commonattr = ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_ERROR | ATTR_CMN_NAME | ATTR_CMN_OBJTYPE;
  for (;;) {
    int count = ::getattrlistbulk(fd, &wanted, buf, len, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return count;
    size_t filled = compact_bulk_entries(buf, len, count);
    if (filled > 0) return static_cast<ssize_t>(filled);
  }
}

ssize_t system_list_xattrs(int fd, char* names, size_t len) { return ::flistxattr(fd, names, len, 0); }
ssize_t system_get_xattr(int fd, const char* name, void* value, size_t len) {
  return ::fgetxattr(fd, name, value, len, 0, 0);
}
int system_set_xattr(int fd, const char* name, const void* value, size_t len) {
  return ::fsetxattr(fd, name, value, len, 0, 0);
}

// Access control lists are not extended attributes on this system.
void copy_access_control_list(int from, int to) {
  acl_t acl = ::acl_get_fd_np(from, ACL_TYPE_EXTENDED);
  if (acl != nullptr) {
    (void)::acl_set_fd_np(to, acl, ACL_TYPE_EXTENDED);
    ::acl_free(acl);
  }
}

}  // namespace pare

// Whole-file clones and copies made by the kernel.
namespace pare {

// macOS clones only into a new name; the caller makes the clone that way instead.
int system_clone_into(int, int) {
  errno = ENOTSUP;
  return -1;
}

// The clone is ours (not the source's owner's). It is only ever a new name: the call fails when
// anything, a link included, is at `name`. It carries the source's mode (less set-user-id and
// set-group-id), flags, extended attributes and access control list.
int system_clone_at(int src_fd, int dirfd, const char* name) {
  int done;
  do done = ::fclonefileat(src_fd, dirfd, name, CLONE_NOFOLLOW | CLONE_NOOWNERCOPY);
  while (done != 0 && errno == EINTR);
  return done;
}

// No copy_file_range here: bytes are copied through a buffer instead.
ssize_t system_copy_file_range(int, off_t, int, off_t, size_t) {
  errno = ENOSYS;
  return -1;
}

}  // namespace pare

namespace pare {

// iCloud Drive and File Provider volumes mark a file whose data is not on this Mac.
bool system_is_dataless(const struct stat& st) { return (st.st_flags & SF_DATALESS) != 0; }

}  // namespace pare
