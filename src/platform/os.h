// The narrow seam between the tool and the operating system.
//
// Every system call whose failure changes what the tool does goes through `os`, one plain struct of
// function pointers. The defaults call the system; unit tests install their own to make a chosen call
// fail with a chosen errno, or to record what was asked. Only primitives live here: path joining,
// trash naming, full-write loops and the listing of a whole directory are ordinary code above the
// seam, on its primitives.
//
// Every function follows the C library's contract: -1 (or a negative count) with errno set on failure.
#pragma once

#include "platform/entry_type.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace pare {

// What the page cache holds of a range of a file: none of it, some, all (a range past the end of
// the file never counts as held whole), or the system cannot tell.
enum class cache_hold { none, some, all, unknown };

struct os_calls {
  int (*open_at)(int dirfd, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  // Another descriptor for the open file `fd`, closed on exec (F_DUPFD_CLOEXEC).
  int (*duplicate)(int fd);
  int (*stat_at)(int dirfd, const char* path, struct stat* st, int flags);  // fstatat
  int (*fstat)(int fd, struct stat* st);
  int (*unlink_at)(int dirfd, const char* path, int flags);
  int (*mkdir_at)(int dirfd, const char* path, mode_t mode);
  // Replaces `to` if it exists (used to put a finished rewrite in place).
  int (*rename_at)(int from_dir, const char* from, int to_dir, const char* to);
  // Never replaces anything: fails with EEXIST when `to` exists, whatever its type.
  int (*rename_exclusive_at)(int from_dir, const char* from, int to_dir, const char* to);
  // Swaps the two entries atomically; both must exist. Fails with EINVAL, ENOSYS or ENOTSUP where the
  // file system or the system cannot.
  int (*exchange_at)(int dir_a, const char* a, int dir_b, const char* b);
  // A new regular file in the directory `dirfd` that has no name yet, open for writing, or -1 (EOPNOTSUPP,
  // EISDIR or EINVAL where the file system has no such files).
  int (*open_unnamed_at)(int dirfd, mode_t mode);
  // Gives the unnamed file `fd` the name `name` in `dirfd`; EEXIST when the name is taken.
  int (*link_unnamed_at)(int fd, int dirfd, const char* name);
  ssize_t (*read_at)(int fd, void* buf, size_t len, off_t offset);  // pread
  // pread of only what the page cache already holds: fails with EAGAIN rather than wait for the disk,
  // and with ENOTSUP where the system cannot tell. Refused for want of the pages, it may still have
  // started reading them in.
  ssize_t (*read_cached_at)(int fd, void* buf, size_t len, off_t offset);
  // How much of the `len` bytes at `offset` the page cache holds, asked without reading anything.
  cache_hold (*cache_holds)(int fd, off_t offset, size_t len);
  ssize_t (*read)(int fd, void* buf, size_t len);
  ssize_t (*write)(int fd, const void* buf, size_t len);
  ssize_t (*write_at)(int fd, const void* buf, size_t len, off_t offset);  // pwrite
  off_t (*seek)(int fd, off_t offset, int whence);                         // lseek, SEEK_DATA included
  // Makes the file's data and size durable (F_FULLFSYNC where plain fsync stops at the drive's cache).
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*fchmod)(int fd, mode_t mode);
  // Starts `program` with `argv` (posix_spawn: standard input and output on /dev/null, standard error
  // shared, our environment, default signal dispositions) and waits for it at most `time_limit_ms`,
  // asking `stop` (unless empty) each time it looks: a stop must not wait for the time limit. Returns 0
  // once it has ended (its wait status in `*status`), 1 when it ran out of time, 2 when `stop` said
  // so (killed and waited for in both cases), -1 with errno when it could not be started.
  int (*run_program)(const char* program, char* const argv[], int time_limit_ms, const std::function<bool()>& stop,
                     int* status);
  // A descriptor that polls readable once our child `pid` has ended (not yet waited for), for
  // run_program to sleep on: a process descriptor (Linux), a queue watching for its exit (macOS).
  // -1 with errno where the system cannot (ENOSYS on a kernel without process descriptors, ESRCH
  // when it has already ended); run_program then looks at it now and then instead.
  int (*watch_child)(pid_t pid);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
  // Writes one message to the system log.
  void (*log)(int priority, const char* text);
  // select() on descriptor 0 with a zero timeout: 1 when readable, 0 when not, -1 on error.
  int (*poll_stdin)();
  // Home directory of the account `uid` from the account database; 0 on success, -1 when none.
  int (*home_directory)(uid_t uid, std::string* home);
  uid_t (*real_uid)();
  time_t (*now)();
  // Reads of `fd` bypass the page cache from now on (`cached` false), or use it again (true). A hint:
  // where the system cannot, nothing changes and the reads are the same.
  void (*set_read_caching)(int fd, bool cached);
  // Asks for the `len` bytes of `fd` at `offset` to be read in from the disk now, without waiting for
  // them, so that reads of several files overlap. A hint: 0, or -1 with errno where the system
  // cannot, and the reads that follow are the same either way.
  int (*prefetch)(int fd, off_t offset, size_t len);
  // The bytes an ordinary user may still write on the volume holding `path`, in 64 bits whatever the
  // volume's size. 0 on success, -1 with errno.
  int (*free_space)(const char* path, uint64_t* bytes);

  // Directory listing, extended attributes and resource limits.
  //
  // The next batch of entries of the open directory `fd`, written into `buf` (aligned to 8 bytes,
  // room for at least one entry of the longest name) as records of one entry_type byte, the name
  // and a NUL; "." and ".." are left out. Bytes filled; 0 at the end of the directory, never for a
  // batch that held only "." and ".."; -1 with errno. A plain system call: safe in a signal handler,
  // and it allocates nothing. os.seek(fd, 0, SEEK_SET) starts the listing again.
  ssize_t (*read_entries)(int fd, char* buf, size_t len);
  // flistxattr, fgetxattr and fsetxattr (no flags: create or replace) of the open file `fd`.
  ssize_t (*list_xattrs)(int fd, char* names, size_t len);
  ssize_t (*get_xattr)(int fd, const char* name, void* value, size_t len);
  int (*set_xattr)(int fd, const char* name, const void* value, size_t len);
  int (*get_rlimit)(int resource, struct rlimit* limit);
  int (*set_rlimit)(int resource, const struct rlimit* limit);

  // Whole-file copies that share blocks where the file system can, taken in this order by
  // copy_file_data (thinning/replace.h); each fails alone so that tests can see the next one taken.
  // Makes the new, empty file `dst_fd` a clone of all of `src_fd` (Linux FICLONE); fails with
  // EOPNOTSUPP, EXDEV, EINVAL or ENOTTY where the file system or the system cannot.
  int (*clone_into)(int src_fd, int dst_fd);
  // Makes `name` in `dirfd` a new clone of `src_fd`, owned by us, never following a link there (macOS
  // fclonefileat); ENOTSUP or EXDEV where it cannot, EEXIST when the name is taken.
  int (*clone_at)(int src_fd, int dirfd, const char* name);
  // copy_file_range: up to `len` bytes of `in_fd` at `in_offset` to `out_fd` at `out_offset`, copied
  // by the kernel; the count copied (0 at the input's end), or -1 (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP
  // where it cannot).
  ssize_t (*copy_file_range)(int in_fd, off_t in_offset, int out_fd, off_t out_offset, size_t len);
  // Files that are only placeholders for what a cloud store keeps: reading one makes the system
  // fetch it, which takes space instead of giving it back. True for such a file's status.
  bool (*is_dataless)(const struct stat& st);
};

// The entries "." and ".." are never visited; every other name is, dot files and "..." included.
inline bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// True when `a` and `b` describe the same file with the same contents as far as its status tells:
// same device and inode, size and modification time. A file written in place or replaced since `a`
// was taken no longer matches. (The status-change time is no help: renaming a file changes it.)
inline bool is_same_version(const struct stat& a, const struct stat& b) {
#ifdef __APPLE__
  const struct timespec &am = a.st_mtimespec, &bm = b.st_mtimespec;
#else
  const struct timespec &am = a.st_mtim, &bm = b.st_mtim;
#endif
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && am.tv_sec == bm.tv_sec &&
         am.tv_nsec == bm.tv_nsec;
}

// The system's calls. A program keeps one set and hands it down (walk/context.h); tests make their
// own and replace some.
os_calls os_defaults();

// Stand-ins for facilities that differ between systems (one implementation file per system).

// Reads the first `len` bytes of `fd` (fewer at its end) without filling the page cache: the first
// bytes of many files are read once and never again. Bytes read or -1 with errno. Later reads of `fd`
// are cached as usual (a universal file is read whole at once). `*brought_in` tells whether the read
// left pages in the cache that `advise_read_done` should drop once the caller is done.
ssize_t read_head_uncached(const os_calls& os, int fd, void* buf, size_t len, bool* brought_in);
// The reads on `fd` are over; drop whatever they cached.
void advise_read_done(int fd);
// Raises the soft limit of open files to the hard limit (as far as the system lets a soft limit
// go), so that deep trees (one descriptor per level) can be walked whole. Through os.get_rlimit and
// os.set_rlimit; a refusal leaves the limit as it was.
void raise_open_file_limit(const os_calls& os);
// Renames without ever replacing an existing entry (the `rename_exclusive_at` default).
int system_rename_exclusive_at(int from_dir, const char* from, int to_dir, const char* to);
// The `read_cached_at`, `cache_holds` and `set_read_caching` defaults.
ssize_t system_read_cached_at(int fd, void* buf, size_t len, off_t offset);
cache_hold system_cache_holds(int fd, off_t offset, size_t len);
void system_set_read_caching(int fd, bool cached);
// The `prefetch` default.
int system_prefetch(int fd, off_t offset, size_t len);
// The `free_space` default.
int system_free_space(const char* path, uint64_t* bytes);
// The `watch_child` default.
int system_watch_child(pid_t pid);
// The `run_program` default, sleeping on the descriptors that `watch_child` gives.
int system_run_program(int (*watch_child)(pid_t), const char* program, char* const argv[], int time_limit_ms,
                       const std::function<bool()>& stop, int* status);
// The defaults of `exchange_at`, `open_unnamed_at`, `link_unnamed_at` and `fsync`.
int system_exchange_at(int dir_a, const char* a, int dir_b, const char* b);
int system_open_unnamed_at(int dirfd, mode_t mode);
int system_link_unnamed_at(int fd, int dirfd, const char* name);
int system_full_sync(int fd);
// The defaults of `read_entries`, `list_xattrs`, `get_xattr` and `set_xattr`.
ssize_t system_read_entries(int fd, char* buf, size_t len);
ssize_t system_list_xattrs(int fd, char* names, size_t len);
ssize_t system_get_xattr(int fd, const char* name, void* value, size_t len);
int system_set_xattr(int fd, const char* name, const void* value, size_t len);
// The `is_dataless` default.
bool system_is_dataless(const struct stat& st);
// Copies every extended attribute, and the access control list, of `from` onto `to`. Attributes the
// file system or our privileges refuse are passed over: the owner, group and mode are what is kept
// without fail.
void copy_extended_attributes(const os_calls& os, int from, int to);
// Copies the access control list of `from` onto `to` where it is not an extended attribute (macOS);
// nothing where it is one (Linux), since copy_extended_attributes has copied it then.
void copy_access_control_list(int from, int to);
// Where private working folders are made: a folder writable only by its owner (or sticky), owned by
// this user or by root.
const char* private_temp_base();
// Appends every entry of the open directory `fd` (just opened, or rewound) but "." and ".." to `out`,
// each as one byte of entry_type (unknown when the listing does not tell), the name, and a NUL: the
// records of os.read_entries, read straight into `out` in large batches. 0 at the end of the
// directory, -1 with errno on an error (what was read stays).
int read_directory(const os_calls& os, int fd, std::vector<char>* out);
// The record of a listing that begins at `at`: its type and name. Returns where the next one begins.
inline size_t listing_record(const char* listing, size_t at, entry_type* type, const char** name) {
  *type = static_cast<entry_type>(listing[at]);
  *name = listing + at + 1;
  return at + std::strlen(*name) + 2;
}
// Removes every entry of the open directory `dirfd` that can be unlinked (not recursively), listing
// it again until a pass removes nothing; a failed listing ends the pass. Allocates nothing and makes
// only calls that are safe in a signal handler (os.seek, os.read_entries, os.unlink_at).
void remove_directory_entries(const os_calls& os, int dirfd);

// The defaults of `clone_into`, `clone_at` and `copy_file_range`.
int system_clone_into(int src_fd, int dst_fd);
int system_clone_at(int src_fd, int dirfd, const char* name);
ssize_t system_copy_file_range(int in_fd, off_t in_offset, int out_fd, off_t out_offset, size_t len);

}  // namespace pare
