/*
 * Builds the help text by measuring in columns instead of bytes and breaking lines at spaces.
 * fitted_help puts the sections in order and passes nearly all of its text through wrapped, which
 * does the line breaking; add_option_line chooses between a two-column layout and names above
 * their description. The text is returned as one string, and nothing is printed here.
 */
#include "parectl/help_text.h"

#include <algorithm>

namespace pare::ctl {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long, takes
// one column.
size_t columns(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The byte length of the first `n` columns of `s`.
size_t bytes_of_columns(std::string_view s, size_t n) {
  // Stops at the lead byte of character n + 1, so a cut does not split a character: for "aéb" and
  // n = 2 it returns 3.
  size_t at = 0;
  for (size_t seen = 0; at < s.size(); ++at) {
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80 && seen++ == n) break;
  }
  return at;
}

// "-l, --remove-language LANG[,LANG...]"
std::string option_names(const CLI::Option& o) {
  if (o.get_positional()) return o.get_name(true) + "...";
  std::string out;
  for (const std::string& s : o.get_snames()) out += (out.empty() ? "-" : ", -") + s;
  for (const std::string& l : o.get_lnames()) out += (out.empty() ? "--" : ", --") + l;
  // A flag expects no value, so its type name is left out.
  if (o.get_expected_max() > 0 && !o.get_type_name().empty()) out += " " + o.get_type_name();
  return out;
}

void add_option_line(const CLI::Option& o, size_t width, std::string* out) {
  // Wide enough, names and descriptions side by side; narrower, each description under its names.
  const size_t column = width >= 60 ? 26 : 8;
  std::string names = option_names(o);
  std::string head = "  " + names;
  // Keeps at least two spaces before the description: with column 26, names and their indent may
  // take up to 24 columns.
  if (columns(head) + 2 <= column) {
    head.append(column - columns(head), ' ');
    // The description is wrapped as if its first line began at `column`; those leading spaces are
    // then cut off because the padded head takes their place.
    std::string line = wrapped(o.get_description(), width, column, column);
    *out += head + line.substr(column);
  } else {
    *out += wrapped(names, width, 2, 6);
    *out += wrapped(o.get_description(), width, column, column);
  }
}

}  // namespace

// Fills each line greedily. A word that does not fit is tried again on a fresh line, and it is cut
// only if it is too long for that one too. Empty text gives the indent and a newline.
std::string wrapped(std::string_view text, size_t width, size_t indent, size_t hanging) {
  std::string out(indent, ' ');
  size_t used = indent;
  bool line_empty = true;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ' || text[at] == '\n') {  // a paragraph's own line breaks are spaces here
      ++at;
      continue;
    }
    size_t end = std::min(text.find_first_of(" \n", at), text.size());
    std::string_view word = text.substr(at, end - at);
    at = end;
    while (!word.empty()) {
      size_t need = columns(word) + (line_empty ? 0 : 1);
      // The second condition covers an indent that already uses up the width: the word then goes
      // in whole instead of being cut to single characters.
      if (used + need <= width || (line_empty && used >= width)) {
        out += (line_empty ? "" : " ") + std::string(word);
        used += need;
        line_empty = false;
        break;
      }
      if (!line_empty) {
        out += "\n" + std::string(hanging, ' ');
        used = hanging;
        line_empty = true;
        continue;
      }
      // A word longer than a line: as much of it as fits, the rest on the next one.
      size_t room = width > used ? width - used : 1;
      // With width 10 and both indents 2, a word of 12 columns is cut after 8, and the other 4 go
      // on the next line.
      size_t cut = bytes_of_columns(word, room);
      out += std::string(word.substr(0, cut)) + "\n" + std::string(hanging, ' ');
      used = hanging;
      word.remove_prefix(cut);
    }
  }
  return out + "\n";
}

std::string fitted_help(const CLI::App& app, const std::vector<help_example>& examples,
                        const std::vector<std::string>& paragraphs, int width) {
  // The minimum is applied before the cast, so a zero or negative width cannot turn into a huge
  // unsigned one.
  const size_t limit = static_cast<size_t>(std::max(width, 40));
  // A hanging indent of 7 lines up continuation lines behind "Usage: ".
  std::string out = wrapped("Usage: parectl [OPTIONS] [ROOT...]", limit, 0, 7) + "\n";
  out += wrapped(app.get_description(), limit, 0, 0) + "\n";
  out += "Arguments:\n";
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_positional()) add_option_line(*o, limit, &out);
  }
  out += "\nOptions:\n";
  for (const CLI::Option* o : app.get_options()) {
    if (!o->get_positional()) add_option_line(*o, limit, &out);
  }
  out += "\nExamples:\n";
  for (const help_example& e : examples) {
    out += wrapped(e.command, limit, 2, 6);
    out += wrapped(e.says, limit, 6, 6);
  }
  for (const std::string& p : paragraphs) out += "\n" + wrapped(p, limit, 0, 0);
  return out;
}

}  // namespace pare::ctl
