// Shared helpers for the tests: temporary trees, captured records and log messages, fixtures, and
// running the real binary.
#pragma once

#include "pare/options.h"
#include "platform/os.h"
#include "thinning/thinning.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pare_test {

// A fresh directory, removed with everything in it when the object goes.
class temp_dir {
 public:
  // `in_memory`: in a memory file system where there is one (for trees whose removal from a disk
  // would take long).
  explicit temp_dir(bool in_memory = false);
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Builds entries below `base`: "a/b/" is a directory, "a/f=text" a file holding text ("a/f" an
// empty one), "a/l->target" a symbolic link. Parents are created as needed.
void make_tree(const std::string& base, const std::vector<std::string>& entries);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
// Makes `depth` nested directories named `name` below `base` (through descriptors: the path may be
// longer than any path buffer), with a file "leaf" of 4 bytes at the bottom.
void make_deep_tree(const std::string& base, const std::string& name, int depth);
// A tree of some hundreds of folders below `root`, the same for the same seed: files, links, folders
// named de.lproj at several depths (some inside others), and files named "stuck" here and there.
void make_generated_tree(const std::string& root, unsigned seed);
std::string read_file(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds
void copy_file(const std::string& from, const std::string& to, mode_t mode = 0755);

// A record stream split into (path, count) pairs. Fails the test on a malformed stream.
using record_list = std::vector<std::pair<std::string, std::string>>;
record_list split_records(const std::string& stream);

struct log_line {
  int priority;
  std::string text;
  bool operator==(const log_line&) const = default;
};
std::ostream& operator<<(std::ostream& out, const log_line& line);

// The channel of a test: records kept as the bytes standard output would get, messages kept in
// order, and a stop whenever the seam's poll_stdin says standard input is readable (asked every
// time, so that a test can say at which check the stop comes).
class memory_channel : public pare::output_channel {
 public:
  explicit memory_channel(const pare::os_calls& os) : os_(os) {}
  void record(const std::string& path, uint64_t count) override;
  void message(int priority, const std::string& text) override;
  void trash_move(const std::string& item, const std::string& destination) override;
  bool stop_requested() override { return os_.poll_stdin() == 1; }
  // What trash_move was told, as "item\0destination\0" pairs.
  std::string moves;

 private:
  const pare::os_calls& os_;
};

// A context for the library's code: the system's calls (standard input never readable), a memory
// channel and a budget of its own. A test replaces calls in `os`, reads what was written with
// records() and logs(), and sets options with parse().
class captured_run {
 public:
  captured_run();
  ~captured_run();
  captured_run(const captured_run&) = delete;
  captured_run& operator=(const captured_run&) = delete;

  static std::string& output();  // the records' bytes
  static std::vector<log_line>& logs();
  record_list records() const { return split_records(output()); }
  // Puts the seam back as the constructor left it.
  void reset_seam();
  // Sets the run options as the command line would (argv[0] is supplied).
  void parse(std::vector<std::string> args);
  // Resolves the parsed --thin names into `removals`; false as parse_removal_list says.
  bool resolve_removals() { return pare::parse_removal_list(cx, options.thin_arch_names, &removals); }
  // The thinning walk's settings as the parsed options give them.
  pare::thin_walk_settings thin_settings() const {
    return {&options.excludes, &options.blacklist, options.strip, &removals};
  }

  pare::os_calls os;
  memory_channel channel;
  pare::directory_budget budget;
  const pare::context cx;
  pare::run_options options;
  std::vector<pare::arch_entry> removals;

 private:
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

// Paths of fixtures: the committed ones, and those built at test time by build_macho.sh.
std::string fixture(const std::string& name);
// The lipo and otool the build found (llvm-lipo-14, llvm-lipo or lipo; the same for otool), quoted
// for a shell command.
std::string lipo_tool();
std::string otool_tool();
// A pipe whose ends are closed on exec.
int make_pipe(int fds[2]);
std::string built_fixture(const std::string& name);
// True when the program is found on PATH.
bool have_program(const std::string& name);
// The calls counted in the "total" line of an `strace -c` summary (0 when there is none).
long strace_total_calls(const std::string& summary);

// One line of `strace -f -o FILE` output without its process-id prefix, which strace pads to a width
// of its own choosing ("812   openat(..." and "31337 openat(..." alike).
std::string strace_call_text(const std::string& line);
// Runs a shell command and returns its standard output; `status` gets its exit status.
std::string shell_output(const std::string& command, int* status = nullptr);

// How the real binary's standard input is set up.
enum class stdin_mode { silent_pipe, empty_file, data_file, closed };

struct run_result {
  int status = -1;
  std::string out;
  std::string err;
};

struct run_settings {
  stdin_mode input = stdin_mode::silent_pipe;
  // Called with everything read from standard output so far; returning true writes one byte into the
  // (pipe) standard input, once.
  std::function<bool(const std::string&)> cancel_when;
  long open_file_limit = 0;           // soft RLIMIT_NOFILE for the child, when non-zero
  bool hard_open_file_limit = false;  // the hard limit too
  long stack_limit_kb = 0;            // RLIMIT_STACK for the child, when non-zero
  std::string working_dir;
  long run_as_uid = -1;  // drop to this user id (and group id) in the child, when not -1
  bool close_stdout = false;
  // Standard output is a non-blocking pipe, read only after `read_delay_ms`.
  bool nonblocking_stdout = false;
  int read_delay_ms = 0;
  // The reader stalls: after `read_delay_ms` one byte goes into standard input, and the output is
  // read only once the tool has ended (or after 60 s, when it is killed and `status` is -2).
  bool stop_while_stalled = false;
  // With stop_while_stalled: the reader takes up reading this long after the stop instead, without
  // waiting for the tool to end.
  int read_after_stop_ms = 0;
  // A program (with its arguments) that runs the tool, such as a tracer; found on PATH.
  std::vector<std::string> wrapper;  // start the tool with descriptor 1 closed (output is then lost)
};

// Runs build/pare with `args` and collects its output.
run_result run_pare(const std::vector<std::string>& args, const run_settings& settings = {});

// Receives what the tool sends to the system log, by binding the log socket when none exists
// (possible as root). `available()` tells whether it could.
class syslog_listener {
 public:
  syslog_listener();
  ~syslog_listener();
  bool available() const { return fd_ >= 0; }
  // The messages received so far (waits briefly for stragglers).
  std::vector<log_line> messages();

 private:
  int fd_ = -1;
};

}  // namespace pare_test
