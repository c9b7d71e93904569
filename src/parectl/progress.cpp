#include "parectl/progress.h"

#include "parectl/report.h"
#include "parectl/terminal_text.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cinttypes>
#include <vector>

namespace pare::ctl {
namespace {

// Bytes a UTF-8 string would take on the screen, one column a character.
size_t columns(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The path cut in the middle to at most `width` columns, at character boundaries.
std::string shortened(const std::string& path, size_t width) {
  if (columns(path) <= width) return path;
  if (width < 5) return "";
  size_t keep = width - 1;  // one for the ellipsis
  size_t head = keep / 3, tail = keep - head;
  std::string first, last;
  size_t seen = 0;
  for (size_t i = 0; i < path.size() && seen <= head; ++i) {
    if ((static_cast<unsigned char>(path[i]) & 0xC0) != 0x80 && ++seen > head) break;
    first.push_back(path[i]);
  }
  seen = 0;
  size_t i = path.size();
  while (i > 0) {
    size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(path[start]) & 0xC0) == 0x80) --start;
    if (++seen > tail) break;
    last.insert(0, path, start, i - start);
    i = start;
  }
  return first + "\xe2\x80\xa6" + last;
}

std::string clock_text(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// Controls in a name would move the cursor, overrides would reverse it: shown escaped.
std::string printable(const std::string& path) { return escaped_text(path); }

}  // namespace

int terminal_width(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

progress_line::progress_line(FILE* out, bool enabled, bool color, uint64_t total_bytes, uint64_t total_items)
    : out_(out),
      enabled_(enabled),
      color_(color),
      total_bytes_(total_bytes),
      total_items_(total_items),
      start_(std::chrono::steady_clock::now()) {}

std::string progress_line::render(uint64_t bytes_done, uint64_t total_bytes, uint64_t items_done, uint64_t total_items,
                                  double seconds, const std::string& current, int width) {
  double fraction = total_bytes == 0
                        ? (total_items == 0 ? 1.0 : static_cast<double>(items_done) / static_cast<double>(total_items))
                        : static_cast<double>(bytes_done) / static_cast<double>(total_bytes);
  if (fraction > 1) fraction = 1;
  const int bar_width = 20;
  int filled = static_cast<int>(fraction * bar_width + 0.5);
  std::string line = "[";
  for (int i = 0; i < bar_width; ++i) line += i < filled ? "#" : "-";
  double rate = seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0;
  std::string left =
      fraction > 0 && fraction < 1 && seconds > 0.5 ? clock_text(seconds * (1 - fraction) / fraction) : "--:--";
  char percent[16], items[64];
  std::snprintf(percent, sizeof percent, "] %3d%%", static_cast<int>(fraction * 100));
  std::snprintf(items, sizeof items, "  %" PRIu64 "/%" PRIu64 " items", items_done, total_items);
  // On a narrow terminal the least useful parts go first: the rate, the time left, the items.
  std::vector<std::string> parts = {percent, items, "  " + left + " left",
                                    "  " + human_bytes(static_cast<uint64_t>(rate)) + "/s"};
  const size_t limit = width > 1 ? static_cast<size_t>(width - 1) : 0;
  auto length = [&] {
    size_t n = columns(line);
    for (const std::string& p : parts) n += columns(p);
    return n;
  };
  while (parts.size() > 1 && length() > limit) parts.pop_back();
  if (length() > limit) return percent + 2;  // "NN%" alone
  for (const std::string& p : parts) line += p;
  if (columns(line) + 2 > limit) return line;
  line += "  ";
  size_t used = columns(line);
  size_t room = limit > used ? limit - used : 0;
  return line + shortened(printable(current), room);
}

void progress_line::update(uint64_t bytes_done, uint64_t items_done, const std::string& current) {
  bytes_ = bytes_done;
  items_ = items_done;
  if (!current.empty()) current_ = current;  // an idle redraw keeps the last item shown
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  draw();
}

void progress_line::draw() {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line =
      render(bytes_, total_bytes_, items_, total_items_, seconds, current_, terminal_width(::fileno(out_)));
  std::fprintf(out_, "\r\033[K%s%s%s", color_ ? "\033[36m" : "", line.c_str(), color_ ? "\033[0m" : "");
  std::fflush(out_);
  drawn_ = true;
}

void progress_line::say(const std::string& line) {
  if (enabled_ && drawn_) std::fputs("\r\033[K", out_);
  std::fprintf(out_, "%s\n", line.c_str());
  if (enabled_ && drawn_) draw();
  std::fflush(out_);
}

void progress_line::clear() {
  if (enabled_ && drawn_) std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace pare::ctl
