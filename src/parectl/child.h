// The helper as a child process: started with exactly the plan's arguments, its standard input a pipe
// that only we hold (a byte written into it stops it after the current item), its records read back.
#pragma once

#include "parectl/plan.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pare::ctl {

// The helper's arguments that carry out exactly `p` in one run: the folder names, -x for every
// protected, excluded or skipped folder, --thin, -s, -t, -f.
std::vector<std::string> helper_arguments(const plan& p, const ctl_options& o);

// The runs of the helper that carry out `p`, each with at most about `budget` bytes of arguments
// (a system takes only so many; macOS 1 MiB with the environment). One run in the form above when
// it fits. Otherwise the names are shared out among runs, each with only the kept folders of its
// names, and a last run does the thinning. Empty when even that does not fit (thousands of kept
// folders of one name).
std::vector<std::vector<std::string>> helper_runs(const plan& p, const ctl_options& o, size_t budget);
constexpr size_t default_argument_budget = 256 * 1024;

class helper_process {
 public:
  helper_process() = default;
  ~helper_process();
  helper_process(const helper_process&) = delete;
  helper_process& operator=(const helper_process&) = delete;

  // Starts `program` with `args` in a process group of its own (so that the terminal's Ctrl-C reaches
  // only us, and we decide what the helper is told). False with `error` set when it cannot be started.
  bool start(const std::string& program, const std::vector<std::string>& args, std::string* error);
  int output() const { return out_; }  // the read end of its standard output
  // Asks it to stop after the current item: one byte into its standard input.
  void ask_to_stop();
  // Ends it now (SIGTERM: it removes what it was making first).
  void end();
  // Waits for it; the raw wait status.
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Splits the helper's output into records: path, NUL, decimal count, NUL.
class record_parser {
 public:
  using sink = std::function<void(const std::string& path, uint64_t count)>;
  void feed(const char* data, size_t size, const sink& on_record);
  // True when bytes of an unfinished record are left over.
  bool pending() const { return !path_.empty() || !count_.empty() || in_count_; }

 private:
  std::string path_, count_;
  bool in_count_ = false;
};

// The pare installed beside the running parectl.
std::string default_helper_path();

}  // namespace pare::ctl
