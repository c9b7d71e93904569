// How much room text takes on a terminal, counted in columns as terminals count them, and text made
// fit for a single status line.
#pragma once

#include <cstddef>
#include <string>

namespace pare::ctl {

// Columns the code point takes: 2 for wide (East Asian wide and full-width, most emoji), 0 for
// combining marks and format characters, 1 otherwise. Our own table, generated from the Unicode
// data, so the answer does not depend on the locale the program runs in.
int code_point_columns(char32_t c);

// Columns a UTF-8 string takes once made safe by single_line_text.
size_t text_columns(const std::string& text);

// `text` with what would move the cursor or reorder what follows shown as '?': C0 and C1
// controls, DEL, bidirectional embeddings, overrides and isolates, and bytes that are not UTF-8.
std::string single_line_text(const std::string& text);

// `text` cut to at most `width` columns, keeping its beginning, at a character boundary (a
// combining mark stays with the character before it).
std::string first_columns(const std::string& text, size_t width);
// The same, keeping its end.
std::string last_columns(const std::string& text, size_t width);

}  // namespace pare::ctl
