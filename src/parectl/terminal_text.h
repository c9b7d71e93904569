// Text meant for a person's terminal. Names come from anywhere (a download, an archive, another
// user) and a terminal obeys what is in them: a C0 or C1 control moves the cursor or starts an
// escape sequence, a bidirectional override shows what follows reversed, bytes that are not UTF-8
// are shown as one replacement character whatever they were. Every name, message and word from the
// command line that parectl prints goes through one of these first.
#pragma once

#include "parectl/command_line.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pare::ctl {

// `text` with every hazard spelled out as an escape, the rest as it is: \n, \t, \r, \xHH for the
// other C0 controls, DEL and each byte that is not part of valid UTF-8 (so a raw 0x9B is \x9b), and
// \uHHHH for the C1 controls written as UTF-8 (U+0080-U+009F), the bidirectional embeddings,
// overrides and isolates (U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators
// (U+2028, U+2029). Backslashes and quotes are kept: for whole messages, whose shape is ours.
std::string escaped_text(std::string_view text);

// A name as one line of text: as it is when it holds no hazard (see escaped_text) and no double
// quote; otherwise in double quotes, with backslashes and double quotes escaped too, so that the
// quoted form cannot be mistaken for a plain name nor a name forge lines or hide its bytes.
std::string quoted_path(std::string_view path);

// Whether to colour output: `always` and `never` as said; `automatic` only on a terminal, when
// NO_COLOR is unset or empty and TERM is not "dumb". `no_color` and `term` may be null (unset).
bool color_wanted(when w, bool is_terminal, const char* no_color, const char* term);

// After Ctrl-C a terminal that echoes control characters has written "^C" where its cursor was,
// perhaps at the end of the status line: this ends that line on `out` when `out` is such a
// terminal, so that what is printed next starts a line of its own.
void end_echoed_interrupt(FILE* out);

// "1 folder", "2 folders", "0 folders".
std::string counted(uint64_t n, const char* one, const char* many);
inline const char* plural(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace pare::ctl
