// The helper's run: its command line parsed once, then the removal and thinning phases.
#pragma once

#include "walk/context.h"
#include "walk/records.h"

namespace pare {

// Runs the helper with the arguments argv[1..argc-1] through `cx`. `channel`, when given, is the
// standard channel behind cx.out, which gets the --log-fd descriptor. The exit status: 0, or 1 for
// an unusable command line (its message on standard error).
int run_tool(const context& cx, standard_channel* channel, int argc, char** argv);

}  // namespace pare
