// System-log messages. Everything the tool logs goes through log_message, which formats the text and
// hands it to os.log, so tests can capture exactly what would reach syslog.
#pragma once

#include <syslog.h>

#include <string>

namespace pare {

// Formats like printf (no %m: pass strerror(errno) explicitly) and logs at `priority`
// (LOG_ERR, LOG_WARNING). No identity or facility is set, so the system's defaults apply.
// With a log descriptor set, the message is also written there as "{priority}\0{text}\0".
void log_message(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sets the descriptor that receives a copy of every message (-1: none), for a controlling program
// that cannot read the system log. One that is not open when this is called is not used at all. Writes to it are whole
// (short writes continued, a full non-blocking pipe waited out); once one fails, nothing more is written there and the
// run goes on. It is not passed on to programs the tool starts.
void set_log_descriptor(int fd);

// Tells the log descriptor (only it; nothing goes to the system log) that `item` was moved into the
// trash as `destination`: "trash\0{item}\0{destination}\0".
void log_trash_move(const std::string& item, const std::string& destination);

// Output held back by a thread that works for another: while `into` is set for the calling thread,
// its messages (and its progress records, walk/records.h) are appended there, each as a tag byte and
// its fields, instead of going out; the thread that writes the output sends them on in order
// (write_held_output, walk/records.h). Null sends this thread's output out again.
void hold_thread_output(std::string* into);
std::string* held_thread_output();
// The tag of a message held back: 'l', then the priority in decimal, a NUL, the text and a NUL.
constexpr char held_message_tag = 'l';

}  // namespace pare
