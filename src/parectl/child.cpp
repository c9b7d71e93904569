#include "parectl/child.h"

#include "walk/descriptors.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <type_traits>

extern char** environ;

namespace pare::ctl {

namespace {

// DEV:INO as the helper reads it: the numbers unsigned (dev_t is signed on some systems).
std::string identity(dev_t dev, ino_t ino) {
  // A 32-bit dev_t of -2 is written as 4294967294; with a minus sign the helper's digits-only
  // parse would refuse it.
  return std::to_string(static_cast<std::make_unsigned_t<dev_t>>(dev)) + ":" +
         std::to_string(static_cast<std::make_unsigned_t<ino_t>>(ino));
}

// A descriptor moved above the ones the child is given, so that placing them cannot clobber it.
int moved_up(int fd) {
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

bool make_pipe(int ends[2], std::string* error) {
  if (::pipe(ends) != 0) {
    *error = std::string("can't make a pipe: ") + std::strerror(errno);
    return false;
  }
  ends[0] = moved_up(ends[0]);
  ends[1] = moved_up(ends[1]);
  // moved_up has closed both originals by now, so only a duplicate that succeeded is left to
  // close.
  if (ends[0] < 0 || ends[1] < 0) {
    *error = std::string("can't make a pipe: ") + std::strerror(errno);
    if (ends[0] >= 0) ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
    return false;
  }
  return true;
}

// The NUL-ended strings in a file of their own, unnamed, read from its start: the helper reads it
// whatever it does meanwhile, and no pipe can fill up between us. -1 with `error` set on failure.
int stream_file(const std::vector<std::string>& strings, std::string* error) {
  FILE* file = std::tmpfile();
  bool written = file != nullptr;
  for (size_t i = 0; written && i < strings.size(); ++i)
    written = std::fwrite(strings[i].c_str(), 1, strings[i].size() + 1, file) == strings[i].size() + 1;
  written = written && std::fflush(file) == 0;
  // The duplicate keeps the unnamed file alive after fclose below. The flush must come first, or
  // buffered strings would not be in the file yet.
  int fd = written ? ::fcntl(fileno(file), F_DUPFD_CLOEXEC, 10) : -1;
  if (fd < 0) *error = std::string("can't hand the helper its arguments: ") + std::strerror(errno);
  if (file != nullptr) std::fclose(file);
  // The duplicate shares its offset with the stream, which stands at the end after writing;
  // without this the helper would read nothing.
  if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) != 0) {
    *error = std::string("can't hand the helper its arguments: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

helper_invocation helper_arguments(const plan& p, const ctl_options& o) {
  helper_invocation call;
  call.command_line = {"--strict-paths", "--whole-items",
                       "--log-fd",       std::to_string(helper_log_fd),
                       "--args-from",    std::to_string(helper_args_fd)};
  // A mount point the scan did not enter is never entered by the helper either.
  if (!o.cross_volumes) call.command_line.insert(call.command_line.begin() + 2, "--one-volume");
  // Deletions wait on the disk: several folders in flight give the space back sooner. Moves into the
  // trash cost little, and the helper keeps them on one thread.
  if (o.jobs > 0 && !o.trash) call.command_line.insert(call.command_line.end(), {"--jobs", std::to_string(o.jobs)});
  std::vector<std::string>& args = call.stream;
  if (o.trash) args.push_back("-t");
  for (size_t i : p.removals) {
    const plan_item& item = p.items[i];
    args.insert(args.end(), {"-f", item.path, "--item-id", identity(item.dev, item.ino)});
  }
  // The files to thin or strip, each once, in the plan's order; no walk, so nothing else is touched.
  std::vector<const plan_item*> rewrites;
  for (const plan_item& item : p.items) {
    if (item.what != kind::architectures && item.what != kind::stripping) continue;
    if (!rewrites.empty() && rewrites.back()->path == item.path) continue;  // thinned, then stripped
    rewrites.push_back(&item);
  }
  if (rewrites.empty()) return call;
  for (const std::string& a : p.helper_archs) args.insert(args.end(), {"--thin", a});
  if (p.strip) args.push_back("-s");
  for (const plan_item* item : rewrites)
    args.insert(args.end(), {"--thin-file", item->path, "--item-id", identity(item->dev, item->ino)});
  return call;
}

helper_process::~helper_process() {
  // Closed before the wait below, so a child blocked on a full pipe is released instead of being
  // waited for without end.
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (log_ >= 0) ::close(log_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

namespace {

bool is_runnable(const std::string& program, std::string* error) {
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) {
    *error = "can't run the helper " + program + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    *error = "can't run the helper " + program + ": not an executable file";
    return false;
  }
  return true;
}

// Starts `program` in a process group of its own with the default signal dispositions and no
// signal held, its descriptors in their places: the pipes' child ends (`child_ends`: standard input,
// standard output, the log) and the arguments' file. 0 with the child's pid, or the error number.
int spawn_helper(const std::string& program, const helper_invocation& call, const int child_ends[3], int args,
                 pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_ends[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, args, helper_args_fd);
  posix_spawn_file_actions_adddup2(&actions, child_ends[2], helper_log_fd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : call.command_line) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int failed = ::posix_spawn(pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return failed;
}

}  // namespace

bool helper_process::start(const std::string& program, const helper_invocation& call, std::string* error) {
  if (!is_runnable(program, error)) return false;
  // Every descriptor is close-on-exec and above the child's; the child gets its own by dup2.
  unique_fd args(stream_file(call.stream, error));
  if (!args.valid()) return false;
  int in[2], out[2], log[2];
  int* pipes[] = {in, out, log};
  size_t made = 0;
  for (; made < 3; ++made) {
    if (!make_pipe(pipes[made], error)) break;
  }
  auto close_all = [&](size_t count, bool ours_too) {
    for (size_t i = 0; i < count; ++i) {
      int child_end = i == 0 ? pipes[i][0] : pipes[i][1];
      int our_end = i == 0 ? pipes[i][1] : pipes[i][0];
      ::close(child_end);
      if (ours_too) ::close(our_end);
    }
  };
  if (made < 3) {
    close_all(made, true);
    return false;
  }
  const int child_ends[3] = {in[0], out[1], log[1]};
  pid_t pid = -1;
  int failed = spawn_helper(program, call, child_ends, args.get(), &pid);
  close_all(3, false);
  if (failed != 0) {
    for (int fd : {in[1], out[0], log[0]}) ::close(fd);
    *error = "can't run the helper " + program + ": " + std::strerror(failed);
    return false;
  }
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
  log_ = log[0];
  return true;
}

void helper_process::ask_to_stop() {
  if (in_ < 0) return;
  char byte = 'q';
  while (::write(in_, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Only sends the signal; the child must still be collected by wait or the destructor.
void helper_process::end() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

// Returns the raw waitpid status, or -1 on failure. Call it once for each successful start: with
// pid_ at -1, waitpid would take any child.
int helper_process::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Once reaped, the number may be given to another process, which end or the destructor must not
  // signal.
  pid_ = -1;
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  return status;
}

// "/a\0" followed by "4096\0" calls on_record with "/a" and 4096, however the bytes are cut into
// calls.
void record_parser::feed(const char* data, size_t size, const sink& on_record) {
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (!in_count_) {
      if (c == '\0')
        in_count_ = true;
      else
        path_.push_back(c);
      continue;
    }
    if (c != '\0') {
      count_.push_back(c);
      continue;
    }
    on_record(path_, std::strtoull(count_.c_str(), nullptr, 10));
    path_.clear();
    count_.clear();
    in_count_ = false;
  }
}

void log_parser::feed(const char* data, size_t size, const message_sink& on_message, const trash_sink& on_trash) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\0') {
      fields_.back().push_back(data[i]);
      continue;
    }
    const bool trash = fields_.front() == "trash";
    // The first field sets the length: "trash\0/a\0/b\0" is one record of three, "3\0text\0" one
    // of two.
    if (fields_.size() < (trash ? 3u : 2u)) {
      fields_.emplace_back();
      continue;
    }
    if (trash)
      on_trash(fields_[1], fields_[2]);
    else
      on_message(std::atoi(fields_[0].c_str()), fields_[1]);
    // One empty field must remain, since back() above needs a string to append to.
    fields_.assign(1, std::string());
  }
}

std::string default_helper_path() {
  std::string self;
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) == 0) self = buffer.data();
#else
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), PATH_MAX);
  if (n > 0) self.assign(buffer.data(), static_cast<size_t>(n));
#endif
  // With links resolved, the helper is looked for beside the real program; if that fails, the path
  // stays as found.
  if (char* real = self.empty() ? nullptr : ::realpath(self.c_str(), nullptr)) {
    self = real;
    std::free(real);
  }
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string("pare") : self.substr(0, slash + 1) + "pare";
}

}  // namespace pare::ctl
