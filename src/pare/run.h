// The run sequence: command line, then listed items, names, and thinning, in that order.
#pragma once

namespace pare {

// Runs the tool on `argv` and returns the exit status: 1 when the command line is unusable (too few
// arguments, or an option without its value, whose message goes to standard error), 0 otherwise,
// after cancellation too. Problems with single files are logged or skipped, never fatal.
int run_tool(int argc, char** argv);

}  // namespace pare
