#include "platform/os.h"

#include "platform/cleanup.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <ctime>

extern char** environ;

namespace pare {
namespace {

int default_open_at(int dirfd, const char* path, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(dirfd, path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

off_t default_seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

int default_poll(struct pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }

int default_stat_at(int dirfd, const char* path, struct stat* st, int flags) {
  return ::fstatat(dirfd, path, st, flags);
}

int default_rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}

ssize_t default_read(int fd, void* buf, size_t len) {
  ssize_t n;
  do n = ::read(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t default_read_at(int fd, void* buf, size_t len, off_t offset) {
  ssize_t n;
  do n = ::pread(fd, buf, len, offset);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t default_write(int fd, const void* buf, size_t len) {
  ssize_t n;
  do n = ::write(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t default_write_at(int fd, const void* buf, size_t len, off_t offset) {
  ssize_t n;
  do n = ::pwrite(fd, buf, len, offset);
  while (n < 0 && errno == EINTR);
  return n;
}

// Sleeps a little: the wait's steps where the system cannot tell when a child ends.
void pause_ms(int ms) {
  struct timespec step = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&step, &step) != 0 && errno == EINTR) {
  }
}

long long monotonic_ms() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The program runs as the leader of a process group of its own, so whatever it started itself (a
// launcher that runs the real program as its child) goes with it.
void kill_and_reap(pid_t pid, int* status) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// How long a wait with a stop to ask sleeps at most before it asks again: a stop is heard within
// this, while the child's end wakes the wait at once.
constexpr int stop_check_ms = 20;

// Waits for the child `pid` until `deadline` (monotonic_ms), asking `stop` (unless empty) between
// sleeps; what run_program returns. Sleeps on the descriptor `watch_child` gives, so that the end wakes it
// at once; where there is none, looks every 1, 2, 4 ... 50 ms (a strip takes milliseconds, a stuck
// one is looked at a few times a second).
int wait_for_child(int (*watch_child)(pid_t), pid_t pid, long long deadline, const std::function<bool()>& stop,
                   int* status) {
  int watch = watch_child(pid);
  int outcome = 0;
  for (int step = 1;; step = step < 50 ? step * 2 : 50) {
    pid_t done = ::waitpid(pid, status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    const long long now = monotonic_ms();
    const bool late = now >= deadline;
    if (late || (stop && stop())) {
      kill_and_reap(pid, status);
      outcome = late ? 1 : 2;
      break;
    }
    if (watch < 0) {
      pause_ms(step);
      continue;
    }
    long long left = deadline - now;
    if (stop && left > stop_check_ms) left = stop_check_ms;
    struct pollfd ended = {watch, POLLIN, 0};
    int ready = ::poll(&ended, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (ready > 0 && (ended.revents & POLLIN) != 0) {
      // It has ended (or is ending): the wait is for the moment it can be reaped.
      while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (ready != 0 && !(ready < 0 && errno == EINTR)) {
      // The descriptor cannot be slept on after all: look now and then, as without one.
      (void)::close(watch);
      watch = -1;
    }
  }
  if (watch >= 0) (void)::close(watch);
  return outcome;
}

}  // namespace

int system_run_program(int (*watch_child)(pid_t), const char* program, char* const argv[], int time_limit_ms,
                       const std::function<bool()>& stop, int* status) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if ((errno = posix_spawn_file_actions_init(&actions)) != 0) return -1;
  if ((errno = posix_spawnattr_init(&attributes)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // Standard output is the record stream: the program never writes into it, nor reads our input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The tool ignores SIGPIPE and handles the ending signals itself; the program gets the defaults,
  // and none of the signals we may be holding back.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  int failed = ::posix_spawn(&pid, program, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  cleanup_note_child(pid);
  int outcome = wait_for_child(watch_child, pid, monotonic_ms() + time_limit_ms, stop, status);
  cleanup_forget_child();
  return outcome;
}

namespace {

int default_run_program(const char* program, char* const argv[], int time_limit_ms, const std::function<bool()>& stop,
                        int* status) {
  return system_run_program(system_watch_child, program, argv, time_limit_ms, stop, status);
}

void default_log(int priority, const char* text) { ::syslog(priority, "%s", text); }

// select() with a zero timeout: how often it is asked is up to the channel (walk/records.h).
int poll_stdin_now() {
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(0, &read_set);
  struct timeval zero = {0, 0};
  return ::select(1, &read_set, nullptr, nullptr, &zero);
}

int default_home_directory(uid_t uid, std::string* home) {
  struct passwd* account = ::getpwuid(uid);
  if (account == nullptr || account->pw_dir == nullptr) return -1;
  *home = account->pw_dir;
  return 0;
}

int default_duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
uid_t default_real_uid() { return ::getuid(); }
time_t default_now() { return ::time(nullptr); }

}  // namespace

os_calls os_defaults() {
  return os_calls{
      .open_at = default_open_at,
      .close = ::close,
      .duplicate = default_duplicate,
      .stat_at = default_stat_at,
      .fstat = ::fstat,
      .unlink_at = ::unlinkat,
      .mkdir_at = ::mkdirat,
      .rename_at = default_rename_at,
      .rename_exclusive_at = system_rename_exclusive_at,
      .exchange_at = system_exchange_at,
      .open_unnamed_at = system_open_unnamed_at,
      .link_unnamed_at = system_link_unnamed_at,
      .read_at = default_read_at,
      .read_cached_at = system_read_cached_at,
      .cache_holds = system_cache_holds,
      .read = default_read,
      .write = default_write,
      .write_at = default_write_at,
      .seek = default_seek,
      .fsync = system_full_sync,
      .ftruncate = ::ftruncate,
      .fchown = ::fchown,
      .fchmod = ::fchmod,
      .run_program = default_run_program,
      .watch_child = system_watch_child,
      .poll = default_poll,
      .log = default_log,
      .poll_stdin = poll_stdin_now,
      .home_directory = default_home_directory,
      .real_uid = default_real_uid,
      .now = default_now,
      .set_read_caching = system_set_read_caching,
      .prefetch = system_prefetch,
      .free_space = system_free_space,
      .read_entries = system_read_entries,
      .list_xattrs = system_list_xattrs,
      .get_xattr = system_get_xattr,
      .set_xattr = system_set_xattr,
      .get_rlimit = ::getrlimit,
      .set_rlimit = ::setrlimit,
      .clone_into = system_clone_into,
      .clone_at = system_clone_at,
      .copy_file_range = system_copy_file_range,
      .is_dataless = system_is_dataless,
  };
}

}  // namespace pare
