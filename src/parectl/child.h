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

// What the helper is given to carry out exactly `p` in one run: a short command line, and every
// path through a descriptor (so no plan is too long for one run). Every item to remove, a listed item
// or a localization folder, is given as a listed item with the identity the scan saw, and every file
// to thin or strip as a file to thin, so that no walk runs and nothing else is changed, whatever was
// renamed or created since; each is reached without following any link; messages come back on a
// descriptor of their own.
struct helper_invocation {
  std::vector<std::string> command_line;  // after the program's name
  std::vector<std::string> stream;        // the further arguments, read from helper_args_fd
};
constexpr int helper_args_fd = 3;
constexpr int helper_log_fd = 4;
helper_invocation helper_arguments(const plan& p, const ctl_options& o);

class helper_process {
 public:
  helper_process() = default;
  ~helper_process();
  helper_process(const helper_process&) = delete;
  helper_process& operator=(const helper_process&) = delete;

  // Starts `program` with `args` in a process group of its own (so that the terminal's Ctrl-C reaches
  // only us, and we decide what the helper is told), and hands it the stream. False with `error` set
  // when it cannot be started.
  bool start(const std::string& program, const helper_invocation& args, std::string* error);
  int output() const { return out_; }  // the read end of its standard output
  int log() const { return log_; }     // the read end of its messages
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
  int log_ = -1;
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

// Splits the helper's messages: "{priority}\0{text}\0", and "trash\0{item}\0{destination}\0" for an
// item moved to the trash.
class log_parser {
 public:
  using message_sink = std::function<void(int priority, const std::string& text)>;
  using trash_sink = std::function<void(const std::string& item, const std::string& destination)>;
  void feed(const char* data, size_t size, const message_sink& on_message, const trash_sink& on_trash);

 private:
  std::vector<std::string> fields_{1};
};

// The pare installed beside the running parectl.
std::string default_helper_path();

}  // namespace pare::ctl
