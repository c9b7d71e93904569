/*
 * Rewrites text so that a terminal shows its control bytes instead of obeying them, and settles
 * when to colour output and when to end a line broken by Ctrl-C. Both escaping functions run on
 * append_escaped, which decodes one UTF-8 sequence at a time and writes a backslash escape for
 * whatever fails to decode or is_hazard picks out.
 */
#include "parectl/terminal_text.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace pare::ctl {
namespace {

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when it is not one
// (a stray continuation byte, a truncated or overlong sequence, a surrogate, beyond U+10FFFF).
size_t utf8_sequence(std::string_view s, size_t at, char32_t* code) {
  // `at` must be inside `s`; only the bytes after the lead are checked against its end.
  unsigned char lead = static_cast<unsigned char>(s[at]);
  size_t length = lead < 0x80             ? 1
                  : (lead & 0xE0) == 0xC0 ? 2
                  : (lead & 0xF0) == 0xE0 ? 3
                  : (lead & 0xF8) == 0xF0 ? 4
                                          : 0;
  if (length == 0 || at + length > s.size()) return 0;
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(s[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  // Smallest code point that needs each length, indexed by length: C0 80 decodes to 0, under 0x80,
  // and is refused as overlong.
  static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return length;
}

// Takes decoded code points: a raw 0x9B has already failed to decode, while C2 9B arrives here as
// U+009B.
bool is_hazard(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

// Appends `s` to `out` with its hazards escaped; with `quoting`, backslashes and double quotes too.
// Returns whether anything was escaped.
bool append_escaped(std::string_view s, bool quoting, std::string* out) {
  bool changed = false;
  for (size_t at = 0; at < s.size();) {
    char32_t c = 0;
    size_t length = utf8_sequence(s, at, &c);
    // Left empty, it means the sequence is copied unchanged.
    char esc[12] = "";
    if (length == 0) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(s[at]));
      // Steps over one byte only, so that valid text right after a broken sequence is kept: E2 41
      // gives \xe2 and then A.
      length = 1;
    } else if (c == '\n' || c == '\t' || c == '\r') {
      std::snprintf(esc, sizeof esc, "\\%c", c == '\n' ? 'n' : c == '\t' ? 't' : 'r');
    } else if (c < 0x80 && is_hazard(c)) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(c));
    } else if (is_hazard(c)) {
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
    } else if (quoting && (c == '\\' || c == '"')) {
      std::snprintf(esc, sizeof esc, "\\%c", static_cast<char>(c));
    }
    if (esc[0] != '\0') {
      *out += esc;
      changed = true;
    } else {
      out->append(s, at, length);
    }
    at += length;
  }
  return changed;
}

}  // namespace

std::string escaped_text(std::string_view text) {
  std::string out;
  append_escaped(text, false, &out);
  return out;
}

std::string quoted_path(std::string_view path) {
  std::string plain;
  // A backslash alone does not call for quotes: a\b stays as it is, while a"b becomes "a\"b".
  if (!append_escaped(path, false, &plain) && path.find('"') == std::string_view::npos) return plain;
  std::string out = "\"";
  // Starts again from `path`, since escaping `plain` would double the backslashes of its own
  // escapes.
  append_escaped(path, true, &out);
  return out + "\"";
}

bool color_wanted(when w, bool is_terminal, const char* no_color, const char* term) {
  if (w != when::automatic) return w == when::always;
  bool declined = no_color != nullptr && no_color[0] != '\0';
  bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
  return is_terminal && !declined && !dumb;
}

void end_echoed_interrupt(FILE* out) {
  struct termios t {};
  int fd = ::fileno(out);
  if (fd < 0 || ::isatty(fd) == 0 || ::tcgetattr(fd, &t) != 0) return;
  // "^C" is shown only with both flags on; otherwise the newline would leave a blank line or split
  // one.
  if ((t.c_lflag & ECHO) == 0 || (t.c_lflag & ECHOCTL) == 0) return;
  std::fputc('\n', out);
  std::fflush(out);
}

std::string counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + plural(n, one, many);
}

}  // namespace pare::ctl
