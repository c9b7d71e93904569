#include "walk/records.h"

#include "platform/log.h"
#include "platform/os.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pare {
namespace {

bool stdin_was_closed = false;
// A stop seen while waiting to write a record: the next check reports it at once, so no further
// entry is handled (and left unreported) meanwhile. Read by every thread that removes.
std::atomic<bool> stop_seen_while_writing = false;

constexpr char held_record_tag = 'r';

bool is_open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Waits until standard output can take more, or until a stop is asked for on standard input.
// True when it is worth writing again; false when a stop came first (`watch_stdin`) or the wait failed.
bool wait_writable(int fd, bool watch_stdin) {
  for (;;) {
    struct pollfd ends[2] = {{fd, POLLOUT, 0}, {0, POLLIN, 0}};
    int n = os.poll(ends, watch_stdin && !stdin_was_closed ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (ends[0].revents != 0) return true;  // writable, or broken: the write tells which
    if (ends[1].revents != 0) {
      stop_seen_while_writing = true;
      return false;
    }
  }
}

// Writes all of `len` bytes, continuing after short writes and waiting out a full non-blocking pipe.
// A record is never cut: once part of it is out, the rest follows whatever happens on standard input.
// One that has not started when a stop is asked for, while the reader has stalled, is dropped whole,
// so that the stop takes effect at the next check.
void write_fully(int fd, const char* data, size_t len) {
  const size_t total = len;
  while (len > 0) {
    ssize_t n = os.write(fd, data, len);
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
bool wait_writable_patiently(int fd) {
  constexpr int patience_ms = 2000, step_ms = 100;
  int idle_after_stop = 0;
  for (;;) {
    struct pollfd out = {fd, POLLOUT, 0};
    int n = os.poll(&out, 1, step_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n > 0) return true;  // writable, or broken: the write tells which
    if (!stdin_was_closed && (stop_seen_while_writing || os.poll_stdin() == 1)) {
      stop_seen_while_writing = true;
      idle_after_stop += step_ms;
      if (idle_after_stop >= patience_ms) return false;
    }
  }
}

// Writes records laid end to end (the k-th ends at ends[k]) in as few writes as the reader takes, by
// write_fully's rule for each record: one begun is finished, and those not begun are dropped when a
// stop is asked for while the reader has stalled, unless `all`: then they are given up only when the
// reader, after a stop, takes nothing for a while (see write_held_output).
void write_records(int fd, const std::string& data, const std::vector<size_t>& ends, bool all = false) {
  size_t done = 0, next = 0;  // ends[next]: the first end not reached yet
  while (done < data.size()) {
    ssize_t n = os.write(fd, data.data() + done, data.size() - done);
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

}  // namespace

void emit_record(const std::string& path, uint64_t count) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do *--p = static_cast<char>('0' + count % 10);
  while ((count /= 10) != 0);
  const size_t digit_count = static_cast<size_t>(end - p);
  const size_t size = path.size() + digit_count + 2;
  if (std::string* held = held_thread_output(); held != nullptr) {
    held->push_back(held_record_tag);
    held->append(path);
    held->push_back('\0');
    held->append(p, digit_count);
    held->push_back('\0');
    return;
  }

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

void write_held_output(const std::string& held) {
  // The records between two messages go out together: the bytes are the same, and the writing
  // thread, which writes for every worker, makes a system call per batch rather than per record.
  // Held output is of what is done already: every record of it is written, a stop or not (the
  // workers hear the stop themselves, and what they removed is reported), unless the reader takes
  // nothing for seconds after a stop, when it may be waiting for the tool to end before it reads.
  std::string records;
  std::vector<size_t> ends;
  const char* at = held.data();
  const char* end = at + held.size();
  while (at < end) {
    const char tag = *at++;
    const char* first = at;
    const char* second = first + std::strlen(first) + 1;
    at = second + std::strlen(second) + 1;
    if (tag == held_record_tag) {
      records.append(first, static_cast<size_t>(at - first));
      ends.push_back(records.size());
      continue;
    }
    write_records(1, records, ends, true);
    records.clear();
    ends.clear();
    log_message(static_cast<int>(std::strtol(first, nullptr, 10)), "%s", second);
  }
  write_records(1, records, ends, true);
}

void prepare_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (is_open_descriptor(fd)) continue;
    if (fd == 0) stdin_was_closed = true;
    // The lowest free descriptor is the one being filled, since those below it are open.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

void reset_standard_descriptor_state() {
  stdin_was_closed = false;
  stop_seen_while_writing = false;
}

bool is_cancelled() {
  if (stdin_was_closed) return false;
  if (stop_seen_while_writing) return true;
  return os.poll_stdin() == 1;
}

std::string join_child_path(const std::string& parent, const char* name) {
  std::string child;
  child.reserve(parent.size() + std::strlen(name) + 1);
  child.append(parent);
  if (parent.empty() || parent.back() != '/') child.push_back('/');
  child.append(name);
  return child;
}

}  // namespace pare
