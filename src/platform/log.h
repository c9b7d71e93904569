// System-log messages. Everything the tool logs goes through log_message, which formats the text and
// hands it to os.log, so tests can capture exactly what would reach syslog.
#pragma once

#include <syslog.h>

namespace pare {

// Formats like printf (no %m: pass strerror(errno) explicitly) and logs at `priority`
// (LOG_ERR, LOG_WARNING). No identity or facility is set, so the system's defaults apply.
void log_message(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace pare
