/*
 * Gives the tests scratch folders and file trees, an in-process run recorded in memory, and a way
 * to start the built binary as a child and collect what it prints. Trees are described by short
 * strings that make_tree turns into files, links and folders. captured_run keeps output and log
 * lines in statics that memory_channel fills, so building a new run wipes what the last one
 * recorded. run_pare prepares pipes and arguments, forks, may send one byte on stdin as the stop
 * signal, and reads both streams until they close. Helpers that use ASSERT return only from
 * themselves on failure; the calling test carries on.
 */
#include "test_support.h"

#include "pare/options.h"
#include "walk/records.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace pare_test {

temp_dir::temp_dir(bool in_memory) {
  const char* base = std::getenv("TMPDIR");
  std::string folder = base && *base ? base : "/tmp";
  // Falls back to the ordinary folder without a word when /dev/shm is missing or not writable, as
  // on macOS.
  if (in_memory && ::access("/dev/shm", W_OK) == 0) folder = "/dev/shm";
  std::string pattern = folder + "/pare-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a zero
  // byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Links in the path are resolved, for instance /tmp on macOS, so that paths built from it match
  // resolved ones.
  path_ = fs::canonical(buf.data()).string();
}

temp_dir::~temp_dir() {
  // Give back search and write permission that a test took away, then remove everything.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The walk enters a folder only at the next increment, so the mode set here is in force before
    // its contents are listed. Links are left alone because chmod follows them and would change
    // something outside the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

// The mode given to open is cut by the umask and ignored for an existing file, so chmod sets it
// exactly afterwards. A mode without write permission works for a new file, since the descriptor
// is already open for writing.
void write_file(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// lstat does not follow links, so a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void copy_file(const std::string& from, const std::string& to, mode_t mode) { write_file(to, read_file(from), mode); }

// Entries are "name=content" for a file, "name/" for a folder and "name->target" for a link; a
// bare name makes an empty file. An arrow anywhere makes the entry a link, so content must not
// hold one: "f=a->b" becomes a link f to b.
void make_tree(const std::string& base, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    size_t arrow = entry.find("->");
    size_t equals = entry.find('=');
    // npos is the largest size_t, so the minimum is the first marker present, or the whole entry
    // when there is none.
    std::string name = entry.substr(0, std::min(arrow, equals));
    fs::path full = fs::path(base) / name;
    fs::create_directories(full.parent_path());
    if (arrow != std::string::npos) {
      fs::create_symlink(entry.substr(arrow + 2), full);
    } else if (!name.empty() && name.back() == '/') {
      fs::create_directories(full);
    } else {
      write_file(full.string(), equals == std::string::npos ? "" : entry.substr(equals + 1));
    }
  }
}

// Reads the stream that memory_channel::record writes: path, zero byte, count, zero byte. For
// "x\0" "5\0" the zeros are at 1 and 3, which gives the pair ("x", "5") and moves on to 4. A
// cut-off record fails the test, but the complete ones before it are still returned.
record_list split_records(const std::string& stream) {
  record_list out;
  size_t at = 0;
  while (at < stream.size()) {
    size_t a = stream.find('\0', at);
    // A missing first zero is passed on as npos, so the one check below covers both.
    size_t b = a == std::string::npos ? a : stream.find('\0', a + 1);
    if (b == std::string::npos) {
      ADD_FAILURE() << "record stream ends inside a record";
      break;
    }
    out.emplace_back(stream.substr(at, a - at), stream.substr(a + 1, b - a - 1));
    at = b + 1;
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const log_line& line) {
  return out << "<" << line.priority << "> " << line.text;
}

// ---- captured_run -------------------------------------------------------------------------------

std::string& captured_run::output() {
  static std::string bytes;
  return bytes;
}

std::vector<log_line>& captured_run::logs() {
  static std::vector<log_line> lines;
  return lines;
}

void memory_channel::record(const std::string& path, uint64_t count) {
  std::string& out = captured_run::output();
  out.append(path);
  out.push_back('\0');
  out.append(std::to_string(count));
  out.push_back('\0');
}

void memory_channel::message(int priority, const std::string& text) {
  captured_run::logs().push_back({priority, text});
}

// Same layout of zero-ended pairs as the record stream, but kept apart from it in `moves`.
void memory_channel::trash_move(const std::string& item, const std::string& destination) {
  moves.append(item);
  moves.push_back('\0');
  moves.append(destination);
  moves.push_back('\0');
}

namespace {

// Answers 0 at once, so an in-process run does not look at the test program's own stdin through
// this hook.
int never_cancelled() { return 0; }

}  // namespace

captured_run::captured_run() : channel(os), budget(os), cx{os, channel, budget} {
  output().clear();
  logs().clear();
  reset_seam();
}

// Also undoes hooks a test has replaced. The assignment overwrites the whole table, so poll_stdin
// has to be set again after it.
void captured_run::reset_seam() {
  os = pare::os_defaults();
  os.poll_stdin = never_cancelled;
}

captured_run::~captured_run() = default;

// argv_ points into the strings of args_, so the program name must be inserted before the pointers
// are taken: a later insertion would move the strings. Both are members, which keeps the pointers
// good until the next parse.
void captured_run::parse(std::vector<std::string> args) {
  args_ = std::move(args);
  args_.insert(args_.begin(), "pare");
  argv_.clear();
  for (std::string& arg : args_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  std::string message;
  options = pare::run_options{};
  ASSERT_EQ(pare::parse_command_line(os, static_cast<int>(args_.size()), argv_.data(), &options, &message), 0)
      << message;
}

// ---- fixtures and programs ----------------------------------------------------------------------

std::string fixture(const std::string& name) { return std::string(PARE_FIXTURES_DIR) + "/" + name; }
// Quoted for use in a shell command line, so the path may hold spaces but no single quote.
std::string lipo_tool() { return std::string("'") + PARE_LIPO + "'"; }
std::string otool_tool() { return std::string("'") + PARE_OTOOL + "'"; }

std::string built_fixture(const std::string& name) { return std::string(PARE_BUILT_FIXTURES_DIR) + "/" + name; }

// Collects stdout only; stderr goes wherever the test's own goes unless the command redirects it.
// A shell that did not exit normally is reported as -1.
std::string shell_output(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

long strace_total_calls(const std::string& summary) {
  std::istringstream lines(summary);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // In "100.00 0.001234 5 240 3 total" the fourth word, 240, is the number of calls. The error
    // count after it may be absent, hence five words as the least.
    if (w.size() >= 5 && w.back() == "total") return std::stol(w[3]);
  }
  return 0;
}

// Drops a leading process id: "1234  openat(...)" becomes "openat(...)".
std::string strace_call_text(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  while (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

bool have_program(const std::string& name) {
  int status;
  shell_output("command -v '" + name + "' >/dev/null 2>&1", &status);
  return status == 0;
}

// ---- running the binary -------------------------------------------------------------------------

namespace {

// Does a single read, which may block, so it is called only after poll has reported the
// descriptor. An interrupted read leaves the stream open for another try.
void drain(int fd, std::string* into, bool* open) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into->append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    *open = false;
  }
}

}  // namespace

int make_pipe(int fds[2]) {
  // pipe2 is not on macOS; nothing else runs in a test while the flags are set.
  if (::pipe(fds) != 0) return -1;
  // exec closes both ends in the child, while the copies dup2 makes on 0, 1 and 2 lose the flag
  // and stay.
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return 0;
}

// The status is the exit code, 128 plus the signal number (137 for SIGKILL), or -2 when the
// program had to be killed for not stopping. Codes 125, 126 and 127 also come from the child when
// changing user, changing folder or exec fails.
run_result run_pare(const std::vector<std::string>& args, const run_settings& settings) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (make_pipe(out_pipe) != 0 || make_pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  std::string input_file;
  if (settings.input == stdin_mode::silent_pipe) {
    if (make_pipe(in_pipe) != 0) throw std::runtime_error("pipe");
  } else if (settings.input != stdin_mode::closed) {
    // One folder serves all calls and goes away when the test program exits.
    static temp_dir inputs;
    input_file = inputs / (settings.input == stdin_mode::empty_file ? "empty" : "data");
    write_file(input_file, settings.input == stdin_mode::empty_file ? "" : "stop\n");
  }

  std::vector<std::string> full_args = args;
  full_args.insert(full_args.begin(), PARE_BINARY);
  // The wrapper goes in last and so ends up first: {"strace", "-f"} gives strace -f BINARY ARGS.
  // The pointers are taken only after this, and before the fork, so the child has nothing to
  // allocate.
  full_args.insert(full_args.begin(), settings.wrapper.begin(), settings.wrapper.end());
  std::vector<char*> argv;
  for (std::string& a : full_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The flag belongs to the open pipe end, which the child shares, so it also holds for the
  // child's stdout. The reading end is not affected.
  if (settings.nonblocking_stdout) ::fcntl(out_pipe[1], F_SETFL, ::fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (settings.input == stdin_mode::silent_pipe) {
      ::dup2(in_pipe[0], 0);
    } else if (settings.input == stdin_mode::closed) {
      ::close(0);
    } else {
      int fd = ::open(input_file.c_str(), O_RDONLY);
      ::dup2(fd, 0);
      ::close(fd);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (settings.open_file_limit > 0) {
      struct rlimit limit;
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(settings.open_file_limit);
      // With the hard limit left higher, the program could raise its own soft limit again.
      if (settings.hard_open_file_limit) limit.rlim_max = limit.rlim_cur;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (settings.stack_limit_kb > 0) {
      struct rlimit limit;
      ::getrlimit(RLIMIT_STACK, &limit);
      limit.rlim_cur = static_cast<rlim_t>(settings.stack_limit_kb) * 1024;
      ::setrlimit(RLIMIT_STACK, &limit);
    }
    if (!settings.working_dir.empty() && ::chdir(settings.working_dir.c_str()) != 0) ::_exit(126);
    if (settings.run_as_uid >= 0) {
      gid_t gid = static_cast<gid_t>(settings.run_as_uid);
      // setuid comes last because dropping the groups and setting the group need the privileges it
      // gives up. The uid's number serves as the group id too.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(settings.run_as_uid)) != 0)
        ::_exit(125);
    }
    if (settings.close_stdout) ::close(1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With the parent's copies of the write ends closed, the loop below can see the end of each
  // stream.
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);

  run_result result;
  if (settings.read_delay_ms > 0) ::usleep(static_cast<useconds_t>(settings.read_delay_ms) * 1000);
  int stalled_status = 0;
  // Two ways to stop a program whose output nobody reads: with no delay given it must end before
  // anything is read, otherwise reading starts that long after the stop byte. Both need the silent
  // pipe, since the stop is a byte written to it.
  const bool waits_for_the_end = settings.stop_while_stalled && settings.read_after_stop_ms == 0;
  if (settings.stop_while_stalled && in_pipe[1] >= 0 && !waits_for_the_end) {
    (void)!::write(in_pipe[1], "x", 1);
    ::usleep(static_cast<useconds_t>(settings.read_after_stop_ms) * 1000);
  }
  if (waits_for_the_end && in_pipe[1] >= 0) {
    (void)!::write(in_pipe[1], "x", 1);
    bool ended = false;
    // waitpid has no timeout, so the child is polled every 10 ms for about a minute.
    for (int waited = 0; waited < 60000 && !ended; waited += 10) {
      ended = ::waitpid(pid, &stalled_status, WNOHANG) == pid;
      if (!ended) ::usleep(10000);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &stalled_status, 0);
      // Replaces the wait status, so that this kill is not reported as an ordinary 137.
      stalled_status = -2;
    }
  }
  bool out_open = true, err_open = true, cancelled = false;
  while (out_open || err_open) {
    // Both pipes are watched together: reading one to its end first could leave the program
    // blocked on the other when that is full.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The end of a stream may come as POLLHUP alone; the read then returns 0 and marks it closed.
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) drain(out_pipe[0], &result.out, &out_open);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) drain(err_pipe[0], &result.err, &err_open);
    // The condition is asked after each round with all output so far, and the byte is sent at most
    // once.
    if (!cancelled && settings.cancel_when && in_pipe[1] >= 0 && settings.cancel_when(result.out)) {
      cancelled = true;
      (void)!::write(in_pipe[1], "x", 1);
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = stalled_status;
  // In the other case the child has already been waited for, and its status is in stalled_status.
  if (!waits_for_the_end) ::waitpid(pid, &status, 0);
  if (in_pipe[1] >= 0) ::close(in_pipe[1]);  // held open and silent until the tool has ended
  if (status == -2)
    result.status = -2;
  else
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The same seed gives the same tree with any standard library: the sequence of mt19937 is fixed by
// the standard, while that of the library's distributions is not, hence the plain remainder.
// Adding or reordering a draw changes every tree after it.
void make_generated_tree(const std::string& root, unsigned seed) {
  std::mt19937 random(seed);
  auto below = [&random](unsigned n) { return static_cast<int>(random() % n); };
  std::vector<std::string> entries;
  // `at` is empty for the root, else ends in a slash.
  std::function<void(const std::string&, int)> fill = [&](const std::string& at, int depth) {
    // Without its own entry, a folder that gets no files or subfolders would not be made.
    if (!at.empty()) entries.push_back(at);
    for (int i = below(5); i > 0; --i)
      entries.push_back(at + "f" + std::to_string(i) + "=" + std::string(below(90), 'x'));
    if (below(8) == 0) entries.push_back(at + "stuck=s");
    // Files are numbered down to 1, so the link dangles exactly when the folder got no numbered
    // files.
    if (below(10) == 0) entries.push_back(at + "link->f1");
    if (depth == 0) return;
    bool matched = false;
    // Gives 2 to 4 subfolders while depth is above 2, then 1 to 3, and none at 0.
    for (int j = below(3) + 1 + (depth > 2); j > 0; --j) {
      // At most one de.lproj in a folder, as a second would merge into the first.
      bool match = !matched && below(4) == 0;
      matched = matched || match;
      fill(at + (match ? std::string("de.lproj") : "sub" + std::to_string(j)) + "/", depth - 1);
    }
  };
  fill("", 6);
  make_tree(root, entries);
}

// Works one level at a time from an open folder, so the finished path may be longer than the
// system accepts in one call. Only the current level stays open, whatever the depth.
void make_deep_tree(const std::string& base, const std::string& name, int depth) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "leaf", 4), 4);
  ::close(file);
  ::close(fd);
}

// ---- system log ---------------------------------------------------------------------------------

syslog_listener::syslog_listener() {
  // Only where /dev is this run's own (see private_mounts.cpp): a socket made in the machine's /dev
  // would outlive a killed run and swallow the system log.
  if (std::getenv("PARE_TEST_PRIVATE_DEV") == nullptr) return;
  ::unlink("/dev/log");
  // bind fails on a path that already exists, which is why the old socket is unlinked first.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/dev/log");
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  // Taken over only once bind has succeeded; the destructor goes by it to decide whether there is
  // a socket to remove.
  fd_ = fd;
}

syslog_listener::~syslog_listener() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink("/dev/log");
}

// Returns after 200 ms without a new message, so the messages must be sent before or soon after
// the call. A negative descriptor is ignored by poll, which then times out and gives an empty
// list.
std::vector<log_line> syslog_listener::messages() {
  std::vector<log_line> lines;
  for (;;) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) break;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::string msg(buf, static_cast<size_t>(n));
    // "<PRI>Mmm dd hh:mm:ss ident: text"
    // Anything else (bytes that were never a log message) is kept whole, with priority -1.
    size_t close = msg.find('>');
    // The search starts behind the 15-character timestamp. In "<14>Jan  2 03:04:05 pare: hi" the
    // bracket is at 3, the search starts at 19, the colon is at 24 and the text begins at 26.
    size_t colon = close == std::string::npos ? close : msg.find(": ", close + 16);
    if (msg.empty() || msg[0] != '<' || colon == std::string::npos) {
      lines.push_back({-1, msg});
      continue;
    }
    int pri = std::atoi(msg.c_str() + 1);
    // The number is the facility times 8 plus the severity, so the low three bits are the
    // severity: 14 gives 6.
    lines.push_back({pri & 7, msg.substr(colon + 2)});
  }
  return lines;
}

}  // namespace pare_test
