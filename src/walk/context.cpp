/*
 * Works out how many directories the walks may hold open, keeps a worker's output until the
 * writing thread sends it on, and formats log messages. A held_channel appends each item to a
 * string as a tag and two NUL-ended fields; write_held reads them back in order and repeats the
 * calls on the channel that writes.
 */
#include "walk/context.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace pare {
namespace {

// Descriptors the jobs may hold at once besides the walks' directories (the file being rewritten,
// its new file and folder, the strip's folders, an Info.plist, the log socket, the standard three).
constexpr int reserved_descriptors = 64;
constexpr int smallest_budget = 8;

}  // namespace

int directory_budget::limit() {
  if (limit_ == 0) {
    struct rlimit limit;
    long soft = os_.get_rlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                    ? static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                    : 1024;
    // An unlimited or unreadable limit counts as 1024. A soft limit of 256 gives 192; one of 70
    // would leave 6, so it is raised to 8.
    limit_ = static_cast<int>(std::max<long>(smallest_budget, soft - reserved_descriptors));
  }
  return limit_;
}

void output_channel::write_held(const std::string& held) {
  for_each_held(held, [&](char tag, const char* first, const char* second, const char*) {
    if (tag == held_record_tag) {
      record(first, std::strtoull(second, nullptr, 10));
    } else if (tag == held_message_tag) {
      message(static_cast<int>(std::strtol(first, nullptr, 10)), second);
    } else {
      trash_move(first, second);
    }
  });
}

namespace {

// for_each_held finds the end of a field by its NUL, so a field must not contain one: it would
// shift everything read after it.
void hold(std::string* into, char tag, const std::string& first, const std::string& second) {
  into->push_back(tag);
  into->append(first);
  into->push_back('\0');
  into->append(second);
  into->push_back('\0');
}

}  // namespace

void held_channel::record(const std::string& path, uint64_t count) {
  hold(into_, held_record_tag, path, std::to_string(count));
}
void held_channel::message(int priority, const std::string& text) {
  hold(into_, held_message_tag, std::to_string(priority), text);
}
void held_channel::trash_move(const std::string& item, const std::string& destination) {
  hold(into_, held_trash_tag, item, destination);
}

void log_message(const context& cx, int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass needs its own copy, made beforehand.
  va_list again;
  va_copy(again, args);
  char small[512];
  int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  std::string text;
  // needed leaves out the closing NUL: 511 characters still fit, 512 take the second pass.
  if (static_cast<size_t>(needed) < sizeof small) {
    text.assign(small, static_cast<size_t>(needed));
  } else {
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.pop_back();
  }
  va_end(again);
  cx.out.message(priority, text);
}

}  // namespace pare
