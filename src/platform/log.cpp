#include "platform/log.h"

#include "platform/os.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace pare {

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
    os.log(priority, small);
    return;
  }
  // Paths can be far longer than any fixed buffer; the message is never cut short.
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.pop_back();
  os.log(priority, text.c_str());
}

}  // namespace pare
