// What every walk and every action is handed as its first argument: the calls it makes to the system,
// where its records and messages go and where a stop comes from, and the budget of open directories
// that all its walks share. Nothing below the programs keeps state of its own between calls, so a
// test builds a context with a fake seam and an in-memory channel, and a worker thread one whose
// output is held back for the thread that writes.
#pragma once

#include "platform/os.h"

#include <syslog.h>  // LOG_ERR and LOG_WARNING, the priorities of messages

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace pare {

// The streams shared with whoever runs the tool: progress records and log messages out, a stop in.
class output_channel {
 public:
  virtual ~output_channel() = default;
  // One progress record: the path and the count (walk/records.h says how it is written).
  virtual void record(const std::string& path, uint64_t count) = 0;
  // One log message at `priority` (LOG_ERR, LOG_WARNING), whole.
  virtual void message(int priority, const std::string& text) = 0;
  // Tells a controlling program (only it) that `item` was moved into the trash as `destination`.
  virtual void trash_move(const std::string& item, const std::string& destination) = 0;
  // True once a stop has been asked for. Asked before every entry, so it must be cheap.
  virtual bool stop_requested() = 0;
  // Sends on what a held_channel kept, in the order it was kept. By default record by record and
  // message by message; a channel that writes may batch the records between two messages.
  virtual void write_held(const std::string& held);
};

// A channel that writes nothing and never stops: for work whose records are not wanted (a front
// end's own use of the library, a benchmark, a fuzzer). Whoever wants the messages overrides message().
class quiet_channel : public output_channel {
 public:
  void record(const std::string&, uint64_t) override {}
  void message(int, const std::string&) override {}
  void trash_move(const std::string&, const std::string&) override {}
  bool stop_requested() override { return false; }
};

// The channel of a thread that works for another: its records and messages are kept, each as a tag
// byte and its fields, for the thread that writes to send on in order (output_channel::write_held);
// a stop is asked of the channel it works for.
class held_channel : public output_channel {
 public:
  held_channel(output_channel& writer, std::string* into) : writer_(writer), into_(into) {}
  void record(const std::string& path, uint64_t count) override;
  void message(int priority, const std::string& text) override;
  void trash_move(const std::string& item, const std::string& destination) override;
  bool stop_requested() override { return writer_.stop_requested(); }

 private:
  output_channel& writer_;
  std::string* into_;
};
// The tags of what a held_channel keeps: a record (path, NUL, count, NUL), a message (priority in
// decimal, NUL, text, NUL), a move into the trash (item, NUL, destination, NUL).
constexpr char held_record_tag = 'r';
constexpr char held_message_tag = 'l';
constexpr char held_trash_tag = 't';
// Calls `each(tag, first, second, end)` for every item of held output, in order (`end`: just past it).
template <class Each>
void for_each_held(const std::string& held, Each each) {
  const char* at = held.data();
  const char* end = at + held.size();
  while (at < end) {
    const char tag = *at++;
    const char* first = at;
    const char* second = first + std::strlen(first) + 1;
    at = second + std::strlen(second) + 1;
    each(tag, first, second, at);
  }
}

// How many directories the walks of one run hold open at most, all walks on all threads together,
// leaving room for the files the jobs open; and how many they hold now.
class directory_budget {
 public:
  // Taken from the soft open-file limit (through `os`) when first asked.
  explicit directory_budget(const os_calls& os) : os_(os) {}
  directory_budget(const directory_budget&) = delete;
  directory_budget& operator=(const directory_budget&) = delete;

  int limit();
  void set_limit(int limit) { limit_ = limit; }
  // Descriptors taken (positive) or given back (negative): the walks' directories, and those held
  // outside any walk for work handed to another thread. Any thread.
  void count(int delta) { open_ += delta; }
  int held() const { return open_; }

 private:
  const os_calls& os_;
  std::atomic<int> limit_{0};
  std::atomic<int> open_{0};
};

struct context {
  const os_calls& os;
  output_channel& out;
  directory_budget& budget;
};

// Formats like printf (no %m: pass strerror(errno) explicitly) and hands the message to the channel.
// Paths can be far longer than any fixed buffer; the message is never cut short.
void log_message(const context& cx, int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace pare
