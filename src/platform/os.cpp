#include "platform/os.h"

#include "platform/log.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

namespace pare {
namespace {

int default_open_at(int dirfd, const char* path, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(dirfd, path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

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

int default_spawn_and_wait(const char* program, char* const argv[]) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The tool ignores SIGPIPE for itself; the program gets the default disposition back.
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(program, argv);
    log_message(LOG_ERR, "execv(\"%s\") failed", program);
    ::_exit(127);
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

void default_log(int priority, const char* text) { ::syslog(priority, "%s", text); }

int default_poll_stdin() {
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

uid_t default_real_uid() { return ::getuid(); }
time_t default_now() { return ::time(nullptr); }

}  // namespace

os_calls os_defaults() {
  return os_calls{
      default_open_at,
      ::close,
      default_stat_at,
      ::fstat,
      ::unlinkat,
      ::mkdirat,
      default_rename_at,
      system_rename_exclusive_at,
      default_read_at,
      default_read,
      default_write,
      default_write_at,
      ::fsync,
      ::ftruncate,
      ::fchown,
      ::fchmod,
      default_spawn_and_wait,
      default_log,
      default_poll_stdin,
      default_home_directory,
      default_real_uid,
      default_now,
  };
}

os_calls os = os_defaults();

}  // namespace pare
