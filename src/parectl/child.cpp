#include "parectl/child.h"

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
#include <cstring>

extern char** environ;

namespace pare::ctl {

namespace {

// The roots and excludes every walk starts from, then what the thinning walk needs.
void add_walks(const ctl_options& o, const std::vector<std::string>& excludes, std::vector<std::string>* args) {
  for (const std::string& root : o.roots) args->insert(args->end(), {"-r", root});
  for (const std::string& x : excludes) args->insert(args->end(), {"-x", x});
}
void add_thinning(const plan& p, const ctl_options& o, std::vector<std::string>* args) {
  for (const std::string& id : o.skip_bundles) args->insert(args->end(), {"-b", id});
  for (const std::string& a : p.helper_archs) args->insert(args->end(), {"--thin", a});
  if (p.strip) args->push_back("-s");
}

}  // namespace

std::vector<std::string> helper_arguments(const plan& p, const ctl_options& o) {
  std::vector<std::string> args;
  if (!p.names.empty() || !p.helper_archs.empty()) {
    add_walks(o, p.helper_excludes(), &args);
  } else {
    for (const std::string& x : p.helper_excludes()) args.insert(args.end(), {"-x", x});
  }
  add_thinning(p, o, &args);
  if (o.trash) args.push_back("-t");
  for (const std::string& f : o.files) args.insert(args.end(), {"-f", f});
  // Every folder name ends in ".lproj", so none can be taken for an option.
  for (const std::string& name : p.names) args.push_back(name);
  return args;
}

namespace {

size_t argument_bytes(const std::vector<std::string>& args) {
  size_t n = 0;
  for (const std::string& a : args) n += a.size() + 1 + sizeof(char*);
  return n;
}

}  // namespace

std::vector<std::vector<std::string>> helper_runs(const plan& p, const ctl_options& o, size_t budget) {
  std::vector<std::string> whole = helper_arguments(p, o);
  if (argument_bytes(whole) <= budget) return {whole};

  // Every walk starts from the roots as given, through descriptors; only the names, and the kept
  // folders that bear them, are shared out among the runs.
  std::vector<std::string> common;
  add_walks(o, p.thin_excludes, &common);
  if (o.trash) common.push_back("-t");
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> run = common;
  for (const std::string& f : o.files) run.insert(run.end(), {"-f", f});
  bool has_work = !o.files.empty();
  for (const std::string& name : p.names) {
    std::vector<std::string> part;
    for (const std::string& kept : p.protected_paths) {
      if (kept.size() > name.size() && kept.compare(kept.size() - name.size(), name.size(), name) == 0 &&
          kept[kept.size() - name.size() - 1] == '/')
        part.insert(part.end(), {"-x", kept});
    }
    part.push_back(name);
    if (has_work && argument_bytes(run) + argument_bytes(part) > budget) {
      runs.push_back(run);
      run = common;
    }
    if (argument_bytes(common) + argument_bytes(part) > budget) return {};  // one name is too much
    // Excludes go before the bare names, which the helper takes wherever they stand.
    run.insert(run.begin() + static_cast<long>(common.size()), part.begin(), part.end() - 1);
    run.push_back(name);
    has_work = true;
  }
  if (has_work) runs.push_back(run);
  if (!p.helper_archs.empty()) {
    std::vector<std::string> thinning;
    add_walks(o, p.thin_excludes, &thinning);
    add_thinning(p, o, &thinning);
    if (argument_bytes(thinning) > budget) return {};
    runs.push_back(thinning);
  }
  return runs;
}

helper_process::~helper_process() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool helper_process::start(const std::string& program, const std::vector<std::string>& args, std::string* error) {
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) {
    *error = "can't run the helper " + program + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    *error = "can't run the helper " + program + ": not an executable file";
    return false;
  }
  int in[2], out[2];
  if (::pipe(in) != 0) {
    *error = std::string("can't make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (::pipe(out) != 0) {
    *error = std::string("can't make a pipe: ") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  // Our ends are not inherited.
  ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(out[0], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, in[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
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
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  if (failed != 0) {
    ::close(in[1]);
    ::close(out[0]);
    *error = "can't run the helper " + program + ": " + std::strerror(failed);
    return false;
  }
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
  return true;
}

void helper_process::ask_to_stop() {
  if (in_ < 0) return;
  char byte = 'q';
  while (::write(in_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void helper_process::end() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

int helper_process::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  pid_ = -1;
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  return status;
}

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
  if (char* real = self.empty() ? nullptr : ::realpath(self.c_str(), nullptr)) {
    self = real;
    std::free(real);
  }
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string("pare") : self.substr(0, slash + 1) + "pare";
}

}  // namespace pare::ctl
