// The two streams shared with the controlling process: progress records out, cancellation in.
#pragma once

#include "walk/context.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace pare {

// The channel of a run of the helper: records on descriptor 1, messages to the system log (os.log)
// and a copy on the log descriptor, a stop once descriptor 0 has become readable. Records and
// messages are written by one thread at a time; stop_requested may be asked by any.
class standard_channel : public output_channel {
 public:
  // `poll_interval_ns`: how long one poll of standard input serves (tests may ask for every check).
  explicit standard_channel(const os_calls& os, int64_t poll_interval_ns = 1000000)
      : os_(os), poll_interval_ns_(poll_interval_ns) {}
  standard_channel(const standard_channel&) = delete;
  standard_channel& operator=(const standard_channel&) = delete;

  // Makes descriptors 0, 1 and 2 safe to rely on. A closed 1 or 2 is pointed at /dev/null, so no file
  // the tool opens later can receive records. A closed 0 is remembered (a stop is then never
  // reported) and pointed at /dev/null too, so no file opened later becomes standard input.
  void prepare_standard_descriptors();
  // Sets the descriptor that receives a copy of every message (-1: none), for a controlling program
  // that cannot read the system log: "{priority}\0{text}\0". One that is not open when this is called
  // is not used at all. Writes to it are whole (short writes continued, a full non-blocking pipe
  // waited out); once one fails, nothing more is written there and the run goes on. It is not passed
  // on to programs the tool starts.
  void set_log_descriptor(int fd);

  // One record: the path, a NUL, the count in unsigned decimal, a NUL. It leaves the process before
  // this returns (nothing is buffered between records), so a child process started next holds no
  // pending output. Write failures are not reported.
  void record(const std::string& path, uint64_t count) override;
  void message(int priority, const std::string& text) override;
  // "trash\0{item}\0{destination}\0" on the log descriptor only; nothing goes to the system log.
  void trash_move(const std::string& item, const std::string& destination) override;
  // True once standard input has become readable (data written into it, or its writer gone). Polled
  // at most about once a millisecond (a walk asks before every entry, and a system call per entry
  // would cost more than the entry); the first check always polls, and once readable it is not
  // asked again. A failed poll, or standard input closed at start, counts as not stopped.
  bool stop_requested() override;
  // The records between two messages go out in as few writes as the reader takes, each record by
  // record()'s rule (never cut). Held output is of what is done already: every record of it is
  // written, a stop or not, unless the reader takes nothing for seconds after a stop, when it may be
  // waiting for the tool to end before it reads.
  void write_held(const std::string& held) override;

 private:
  bool wait_writable(int fd, bool watch_stdin);
  bool wait_writable_patiently(int fd);
  void write_fully(int fd, const char* data, size_t len);
  void write_records(int fd, const std::string& data, const std::vector<size_t>& ends, bool all);
  void write_to_log_fd(const std::string& data);

  const os_calls& os_;
  const int64_t poll_interval_ns_;
  bool stdin_was_closed_ = false;
  // A stop seen while waiting to write a record: the next check reports it at once, so no further
  // entry is handled (and left unreported) meanwhile.
  std::atomic<bool> stop_seen_while_writing_ = false;
  std::atomic<bool> stdin_readable_ = false;
  std::atomic<int64_t> last_poll_ns_ = -1;
  int log_fd_ = -1;
};

}  // namespace pare
