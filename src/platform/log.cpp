#include "platform/log.h"

#include "platform/os.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace pare {
namespace {

int log_fd = -1;
thread_local std::string* held_output = nullptr;

void hold_message(int priority, const char* text) {
  held_output->push_back(held_message_tag);
  held_output->append(std::to_string(priority));
  held_output->push_back('\0');
  held_output->append(text);
  held_output->push_back('\0');
}

// Writes all of `data` to the log descriptor; on a failure other than an interruption or a full
// pipe, the descriptor is given up for the rest of the run.
void write_to_log_fd(const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (log_fd >= 0 && left > 0) {
    ssize_t n = os.write(log_fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd end = {log_fd, POLLOUT, 0};
      if (os.poll(&end, 1, -1) >= 0 || errno == EINTR) continue;
    }
    log_fd = -1;
  }
}

void copy_to_log_fd(int priority, const char* text) {
  if (log_fd < 0) return;
  std::string line = std::to_string(priority);
  line.push_back('\0');
  line.append(text);
  line.push_back('\0');
  write_to_log_fd(line);
}

}  // namespace

void set_log_descriptor(int fd) {
  // A number that is not open now is given up at once: a file the tool opens later (a rewrite's new
  // file) could get that number and must never receive messages.
  int flags = fd >= 0 ? ::fcntl(fd, F_GETFD) : -1;
  log_fd = flags >= 0 ? fd : -1;
  // The strip program must not hold a controlling program's log pipe open.
  if (log_fd >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void log_trash_move(const std::string& item, const std::string& destination) {
  if (log_fd < 0) return;
  std::string line("trash", 6);
  line.append(item);
  line.push_back('\0');
  line.append(destination);
  line.push_back('\0');
  write_to_log_fd(line);
}

void hold_thread_output(std::string* into) { held_output = into; }
std::string* held_thread_output() { return held_output; }

void log_message(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char small[512];
  int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(needed) < sizeof small) {
    va_end(again);
    if (held_output != nullptr) return hold_message(priority, small);
    os.log(priority, small);
    copy_to_log_fd(priority, small);
    return;
  }
  // Paths can be far longer than any fixed buffer; the message is never cut short.
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.pop_back();
  if (held_output != nullptr) return hold_message(priority, text.c_str());
  os.log(priority, text.c_str());
  copy_to_log_fd(priority, text.c_str());
}

}  // namespace pare
