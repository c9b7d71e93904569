#include "walk/records.h"

#include "platform/os.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pare {
namespace {

bool is_open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Waits until standard output can take more, or until a stop is asked for on standard input.
// True when it is worth writing again; false when a stop came first (`watch_stdin`) or the wait failed.
bool standard_channel::wait_writable(int fd, bool watch_stdin) {
  for (;;) {
    struct pollfd ends[2] = {{fd, POLLOUT, 0}, {0, POLLIN, 0}};
    int n = os_.poll(ends, watch_stdin && !stdin_was_closed_ ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (ends[0].revents != 0) return true;  // writable, or broken: the write tells which
    if (ends[1].revents != 0) {
      stop_seen_while_writing_ = true;
      return false;
    }
  }
}

// Writes all of `len` bytes, continuing after short writes and waiting out a full non-blocking pipe.
// A record is never cut: once part of it is out, the rest follows whatever happens on standard input.
// One that has not started when a stop is asked for, while the reader has stalled, is dropped whole,
// so that the stop takes effect at the next check.
void standard_channel::write_fully(int fd, const char* data, size_t len) {
  const size_t total = len;
  while (len > 0) {
    ssize_t n = os_.write(fd, data, len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable(fd, len == total)) return;
      continue;
    }
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Waits until standard output can take more, for output that must all go out: however long the
// reader takes, unless a stop has been asked for on standard input and the reader then takes nothing
// for `patience_ms` (it may be waiting for the tool to end before it reads again). False then, or
// when the wait failed.
bool standard_channel::wait_writable_patiently(int fd) {
  constexpr int patience_ms = 2000, step_ms = 100;
  int idle_after_stop = 0;
  for (;;) {
    struct pollfd out = {fd, POLLOUT, 0};
    int n = os_.poll(&out, 1, step_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n > 0) return true;  // writable, or broken: the write tells which
    if (!stdin_was_closed_ && (stop_seen_while_writing_ || os_.poll_stdin() == 1)) {
      stop_seen_while_writing_ = true;
      idle_after_stop += step_ms;
      if (idle_after_stop >= patience_ms) return false;
    }
  }
}

// Writes records laid end to end (the k-th ends at ends[k]) in as few writes as the reader takes, by
// write_fully's rule for each record: one begun is finished, and those not begun are dropped when a
// stop is asked for while the reader has stalled, unless `all`: then they are given up only when the
// reader, after a stop, takes nothing for a while (see write_held).
void standard_channel::write_records(int fd, const std::string& data, const std::vector<size_t>& ends, bool all) {
  size_t done = 0, next = 0;  // ends[next]: the first end not reached yet
  while (done < data.size()) {
    ssize_t n = os_.write(fd, data.data() + done, data.size() - done);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const bool between = done == 0 || (next > 0 && ends[next - 1] == done);
      if (!(all && between ? wait_writable_patiently(fd) : wait_writable(fd, between))) return;
      continue;
    }
    if (n <= 0) return;
    done += static_cast<size_t>(n);
    while (next < ends.size() && ends[next] <= done) ++next;
  }
}

void standard_channel::record(const std::string& path, uint64_t count) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do *--p = static_cast<char>('0' + count % 10);
  while ((count /= 10) != 0);
  const size_t digit_count = static_cast<size_t>(end - p);
  const size_t size = path.size() + digit_count + 2;

  // One write per record, from the stack for every path of ordinary length.
  char small[4096];
  std::string large;
  char* record = small;
  if (size > sizeof small) {
    large.resize(size);
    record = large.data();
  }
  std::memcpy(record, path.data(), path.size());
  record[path.size()] = '\0';
  std::memcpy(record + path.size() + 1, p, digit_count);
  record[size - 1] = '\0';
  write_fully(1, record, size);
}

void standard_channel::write_held(const std::string& held) {
  // The writing thread writes for every worker: a system call per batch rather than per record.
  std::string records;
  std::vector<size_t> ends;
  for_each_held(held, [&](char tag, const char* first, const char* second, const char* end) {
    if (tag == held_record_tag) {
      records.append(first, static_cast<size_t>(end - first));
      ends.push_back(records.size());
      return;
    }
    write_records(1, records, ends, true);
    records.clear();
    ends.clear();
    if (tag == held_message_tag) {
      message(static_cast<int>(std::strtol(first, nullptr, 10)), second);
    } else {
      trash_move(first, second);
    }
  });
  write_records(1, records, ends, true);
}

// Writes all of `data` to the log descriptor; on a failure other than an interruption or a full
// pipe, the descriptor is given up for the rest of the run.
void standard_channel::write_to_log_fd(const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (log_fd_ >= 0 && left > 0) {
    ssize_t n = os_.write(log_fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd end = {log_fd_, POLLOUT, 0};
      if (os_.poll(&end, 1, -1) >= 0 || errno == EINTR) continue;
    }
    log_fd_ = -1;
  }
}

void standard_channel::message(int priority, const std::string& text) {
  os_.log(priority, text.c_str());
  if (log_fd_ < 0) return;
  std::string line = std::to_string(priority);
  line.push_back('\0');
  line.append(text);
  line.push_back('\0');
  write_to_log_fd(line);
}

void standard_channel::trash_move(const std::string& item, const std::string& destination) {
  if (log_fd_ < 0) return;
  std::string line("trash", 6);
  line.append(item);
  line.push_back('\0');
  line.append(destination);
  line.push_back('\0');
  write_to_log_fd(line);
}

void standard_channel::set_log_descriptor(int fd) {
  // A number that is not open now is given up at once: a file the tool opens later (a rewrite's new
  // file) could get that number and must never receive messages.
  int flags = fd >= 0 ? ::fcntl(fd, F_GETFD) : -1;
  log_fd_ = flags >= 0 ? fd : -1;
  // The strip program must not hold a controlling program's log pipe open.
  if (log_fd_ >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void standard_channel::prepare_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (is_open_descriptor(fd)) continue;
    if (fd == 0) stdin_was_closed_ = true;
    // The lowest free descriptor is the one being filled, since those below it are open.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

bool standard_channel::stop_requested() {
  if (stdin_was_closed_) return false;
  if (stop_seen_while_writing_ || stdin_readable_) return true;
  // One poll serves every thread that asks within the interval after it; a stop seen by one is seen
  // by all at their next entry.
  const int64_t now = monotonic_ns(), last = last_poll_ns_;
  if (last >= 0 && now - last < poll_interval_ns_) return false;
  last_poll_ns_ = now;
  if (os_.poll_stdin() != 1) return false;
  stdin_readable_ = true;
  return true;
}

}  // namespace pare
