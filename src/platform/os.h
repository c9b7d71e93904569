// The narrow seam between the tool and the operating system.
//
// Every system call whose failure changes what the tool does goes through `os`, one plain struct of
// function pointers. The defaults call the system; unit tests install their own to make a chosen call
// fail with a chosen errno, or to record what was asked. Only primitives live here: path joining,
// trash naming and full-write loops are ordinary code above the seam. Directory listing (readdir)
// stays outside: walks run on real trees.
//
// Every function follows the C library's contract: -1 (or a negative count) with errno set on failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

namespace pare {

struct os_calls {
  int (*open_at)(int dirfd, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*stat_at)(int dirfd, const char* path, struct stat* st, int flags);  // fstatat
  int (*fstat)(int fd, struct stat* st);
  int (*unlink_at)(int dirfd, const char* path, int flags);
  int (*mkdir_at)(int dirfd, const char* path, mode_t mode);
  // Replaces `to` if it exists (used to put a finished rewrite in place).
  int (*rename_at)(int from_dir, const char* from, int to_dir, const char* to);
  // Never replaces anything: fails with EEXIST when `to` exists, whatever its type.
  int (*rename_exclusive_at)(int from_dir, const char* from, int to_dir, const char* to);
  ssize_t (*read_at)(int fd, void* buf, size_t len, off_t offset);         // pread
  ssize_t (*read)(int fd, void* buf, size_t len);
  ssize_t (*write)(int fd, const void* buf, size_t len);
  ssize_t (*write_at)(int fd, const void* buf, size_t len, off_t offset);  // pwrite
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*fchmod)(int fd, mode_t mode);
  // Runs `program` with `argv` in a child process sharing our standard streams and environment, and
  // waits for it to end. Returns 0 once the child has ended (whatever its status, and also when the
  // program could not be started: the child logs that itself), -1 with errno when no child was made.
  int (*spawn_and_wait)(const char* program, char* const argv[]);
  // Writes one message to the system log.
  void (*log)(int priority, const char* text);
  // select() on descriptor 0 with a zero timeout: 1 when readable, 0 when not, -1 on error.
  int (*poll_stdin)();
  // Home directory of the account `uid` from the account database; 0 on success, -1 when none.
  int (*home_directory)(uid_t uid, std::string* home);
  uid_t (*real_uid)();
  time_t (*now)();
};

// The calls in force. Tests may assign to it; `os_defaults()` gives the system's.
extern os_calls os;
os_calls os_defaults();

// Stand-ins for facilities that differ between systems (one implementation file per system).

// Reads about to happen on `fd` should not fill the page cache (the first bytes of many files are read
// once and never again).
void advise_uncached(int fd);
// The reads on `fd` are over; drop whatever they cached.
void advise_read_done(int fd);
// Raises the soft limit of open files to the hard limit, so that deep trees (one descriptor per
// level) can be walked whole.
void raise_open_file_limit();
// Renames without ever replacing an existing entry (the `rename_exclusive_at` default).
int system_rename_exclusive_at(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace pare
