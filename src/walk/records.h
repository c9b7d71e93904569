// The two streams shared with the controlling process: progress records out, cancellation in.
#pragma once

#include "platform/os.h"  // is_dot_entry

#include <cstdint>
#include <string>

namespace pare {

// Writes one progress record to standard output: the path, a NUL, the count in unsigned decimal, a NUL.
// The record leaves the process before this returns (nothing is buffered between records), so a
// child process started next holds no pending output. Write failures are not reported.
// On a thread whose output is held back (platform/log.h), the record is appended to that output
// instead, tagged 'r'.
void emit_record(const std::string& path, uint64_t count);

// Sends on output held back by another thread (hold_thread_output), in the order it was held: each
// message logged as log_message logs it, and the records between two messages in as few writes as
// the reader takes, each record by emit_record's rule (never cut; dropped whole, not begun, when a
// stop comes while the reader has stalled).
void write_held_output(const std::string& held);

// Makes descriptors 0, 1 and 2 safe to rely on. A closed 1 or 2 is pointed at /dev/null, so no file
// the tool opens later can receive records. A closed 0 is remembered (cancellation is then never
// reported) and pointed at /dev/null too, so no file opened later becomes standard input.
void prepare_standard_descriptors();

// True once standard input has become readable (data written into it, or its writer gone): a
// zero-timeout poll. A failed poll, or standard input closed at start, counts as not cancelled.
bool is_cancelled();

// Forgets what prepare_standard_descriptors learnt (for tests).
void reset_standard_descriptor_state();

// The child path of every walk: parent and name with exactly one slash between them
// ("/" + "x" gives "/x", "/a/" + "b" gives "/a/b"). Any length is handled.
std::string join_child_path(const std::string& parent, const char* name);

}  // namespace pare
