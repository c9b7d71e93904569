#include "parectl/progress.h"

#include "parectl/report.h"
#include "parectl/terminal_text.h"
#include "parectl/text_width.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <vector>

namespace pare::ctl {
namespace {

constexpr char ellipsis[] = "\xe2\x80\xa6";

bool is_inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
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

// Where the longest run of whole components at the end of `text` (beginning at `from` or later)
// that fits in `room` columns begins; npos when not even the last one fits.
size_t tail_begin(const std::string& text, size_t from, size_t room) {
  size_t best = std::string::npos;
  for (size_t end = text.size();;) {
    const size_t slash = end == 0 ? std::string::npos : text.rfind('/', end - 1);
    const size_t begin = slash == std::string::npos || slash < from ? from : slash + 1;
    if (text_columns(text.substr(begin)) > room) break;
    best = begin;
    if (begin == from) break;
    end = slash;
  }
  return best;
}

// What a status line holds, most wanted first: the parts that come before the path (`first`), and
// the ones (`then`) that come only when the path still has `path_room` columns, or all it needs.
struct line_parts {
  std::vector<std::string> first, then;
};
constexpr size_t path_room = 20;
// Columns a status line leaves free at the end of its row: two for the terminal's own echo of a
// Ctrl-C ("^C"), which then stays on the row it interrupts, and one so the cursor never wraps.
constexpr int free_columns = 3;
size_t line_limit(int width) { return width > free_columns ? static_cast<size_t>(width - free_columns) : 0; }

// The parts that fit in the line's limit (the first always), then as much of `path` as fits.
std::string fitted_line(const line_parts& parts, const shown_path& path, int width) {
  const size_t limit = line_limit(width);
  const size_t wanted = path.text.empty() ? 0 : 2 + std::min(text_columns(path.text), path_room);
  std::string line = parts.first.front();
  size_t used = text_columns(line);
  for (size_t i = 1; i < parts.first.size(); ++i) {
    const size_t more = text_columns(parts.first[i]);
    if (used + more > limit) break;
    line += parts.first[i];
    used += more;
  }
  for (const std::string& part : parts.then) {
    const size_t more = text_columns(part);
    if (used + more + wanted > limit) break;
    line += part;
    used += more;
  }
  if (path.text.empty() || used + 2 + 5 > limit) return line;
  return line + "  " + fitted_path(path, limit - used - 2);
}

}  // namespace

shown_path shown_relative(const std::string& path, const std::vector<std::string>& roots,
                          const std::vector<std::string>& bundles) {
  const std::string* root = nullptr;
  for (const std::string& r : roots) {
    if (is_inside(path, r) && (root == nullptr || r.size() > root->size())) root = &r;
  }
  size_t from = 0;  // where the text shown begins in `path`
  if (root != nullptr && path.size() > root->size()) from = *root == "/" ? 1 : root->size() + 1;
  if (root != nullptr && path.size() == root->size()) from = path.size() > 1 ? path.rfind('/') + 1 : 0;
  shown_path out;
  auto holder = std::upper_bound(bundles.begin(), bundles.end(), path);
  if (holder != bundles.begin() && is_inside(path, *(holder - 1)) && (holder - 1)->size() > from)
    out.head = (holder - 1)->size() - from;
  // Made safe part by part: a '?' stands for one byte or one character, so the head moves with it.
  out.text = single_line_text(path.substr(from, out.head)) + single_line_text(path.substr(from + out.head));
  out.head = single_line_text(path.substr(from, out.head)).size();
  return out;
}

std::string fitted_path(const shown_path& p, size_t width) {
  if (text_columns(p.text) <= width) return p.text;
  if (width < 5) return "";
  const std::string dots = std::string(ellipsis) + "/";  // 2 columns
  if (p.head > 0 && p.head < p.text.size()) {
    const std::string head = p.text.substr(0, p.head);
    const size_t name = head.rfind('/') == std::string::npos ? 0 : head.rfind('/') + 1;
    for (const std::string& h : {head, dots + head.substr(name)}) {
      const size_t used = text_columns(h) + 1;  // and the slash after it
      if (used >= width) continue;
      const size_t whole = tail_begin(p.text, p.head + 1, width - used);
      if (whole == p.head + 1) return h + p.text.substr(p.head);
      if (used + 2 >= width) continue;
      const size_t begin = tail_begin(p.text, p.head + 1, width - used - 2);
      if (begin != std::string::npos) return h + "/" + dots + p.text.substr(begin);
    }
    // The bundle's name still, and the end of what follows it, when that end says something.
    for (const std::string& h : {head, dots + head.substr(name)}) {
      const size_t used = text_columns(h) + 2;  // "/…"
      if (used + 8 <= width) return h + "/" + ellipsis + last_columns(p.text.substr(p.head + 1), width - used);
    }
    // A long name: its beginning, in half the room.
    if (width >= 16) {
      const std::string h = first_columns(head.substr(name), (width - 3) / 2) + ellipsis;
      return h + "/" + ellipsis + last_columns(p.text.substr(p.head + 1), width - text_columns(h) - 2);
    }
  }
  const size_t begin = tail_begin(p.text, 0, width - 2);
  if (begin != std::string::npos) return dots + p.text.substr(begin);
  return ellipsis + last_columns(p.text, width - 1);
}

void moving_rate::add(double seconds, uint64_t bytes, uint64_t items) {
  samples_.push_back(sample{seconds, bytes, items});
  // One sample at or before the window's start stays, so that the window is always spanned.
  while (samples_.size() > 2 && samples_[1].seconds <= seconds - window_seconds) samples_.pop_front();
}

double moving_rate::span() const {
  return samples_.size() < 2 ? 0 : samples_.back().seconds - samples_.front().seconds;
}

double moving_rate::bytes_per_second() const {
  if (span() < 1) return -1;
  return static_cast<double>(samples_.back().bytes - samples_.front().bytes) / span();
}

double moving_rate::items_per_second() const {
  if (span() < 1) return -1;
  return static_cast<double>(samples_.back().items - samples_.front().items) / span();
}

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

void progress_line::set_places(std::vector<std::string> roots, std::vector<std::string> bundles) {
  roots_ = std::move(roots);
  bundles_ = std::move(bundles);
  std::sort(bundles_.begin(), bundles_.end());
}

std::string progress_line::render(const run_figures& f, int width) {
  const bool by_bytes = f.total_bytes != 0;
  double fraction = by_bytes             ? static_cast<double>(f.bytes_done) / static_cast<double>(f.total_bytes)
                    : f.total_items == 0 ? 1.0
                                         : static_cast<double>(f.items_done) / static_cast<double>(f.total_items);
  fraction = std::min(fraction, 1.0);
  const int bar_width = width >= 100 ? 20 : 10;
  const int filled = static_cast<int>(fraction * bar_width + 0.5);
  std::string bar = "[";
  for (int i = 0; i < bar_width; ++i) bar += i < filled ? "#" : "-";
  char percent[16];
  std::snprintf(percent, sizeof percent, "] %3d%%", static_cast<int>(fraction * 100));
  // Items differ: a folder of many bytes goes in a moment, a file to strip frees little and takes
  // long. What is left takes the longer of the two times its bytes and its items take lately.
  double seconds_left = -1;
  if (f.total_bytes > f.bytes_done && f.bytes_rate > 0)
    seconds_left = static_cast<double>(f.total_bytes - f.bytes_done) / f.bytes_rate;
  if (f.total_items > f.items_done && f.items_rate > 0)
    seconds_left = std::max(seconds_left, static_cast<double>(f.total_items - f.items_done) / f.items_rate);
  const std::string left_text = fraction < 1 && seconds_left >= 0 ? clock_text(seconds_left) : "--:--";
  line_parts parts{
      {bar + percent, "  " + with_thousands(f.items_done) + "/" + with_thousands(f.total_items) + " items"},
      {"  " + left_text + " left"}};
  if (f.bytes_rate >= 0) parts.then.push_back("  " + human_bytes(static_cast<uint64_t>(f.bytes_rate)) + "/s");
  const size_t limit = line_limit(width);
  if (text_columns(parts.first.front()) > limit) return percent + 2;  // "NN%" alone
  return fitted_line(parts, f.current, width);
}

std::string progress_line::render_scan(const scan_progress& f, const shown_path& bundle, int width) {
  line_parts parts{{"Scanning: " + with_thousands(f.folders) + " " + plural(f.folders, "folder", "folders"),
                    ", " + with_thousands(f.bundles) + " " + plural(f.bundles, "bundle", "bundles"),
                    ", " + human_bytes(f.bytes_found) + " found"},
                   {}};
  if (f.strips_to_measure > 0)
    parts.then.push_back(", strips measured " + with_thousands(f.strips_measured) + "/" +
                         with_thousands(f.strips_to_measure));
  const size_t limit = line_limit(width);
  if (text_columns(parts.first.front()) > limit) return first_columns(parts.first.front(), limit);
  return fitted_line(parts, bundle, width);
}

void progress_line::update(uint64_t bytes_done, uint64_t items_done, const std::string& current) {
  bytes_ = bytes_done;
  items_ = items_done;
  if (!current.empty()) current_ = current;  // an idle redraw keeps the last item shown
  note(false);
}

void progress_line::update_scan(const scan_progress& figures) {
  scan_ = figures;
  note(true);
}

void progress_line::note(bool scanning) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && scanning == scanning_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  scanning_ = scanning;
  last_draw_ = now;
  draw();
}

void progress_line::draw() {
  const int width = terminal_width(::fileno(out_));
  std::string line;
  if (scanning_) {
    line = render_scan(scan_, shown_relative(scan_.bundle, roots_, bundles_), width);
  } else {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    rate_.add(seconds, bytes_, items_);
    run_figures f{bytes_,
                  total_bytes_,
                  items_,
                  total_items_,
                  rate_.bytes_per_second(),
                  rate_.items_per_second(),
                  shown_relative(current_, roots_, bundles_)};
    line = render(f, width);
  }
  // The new text first, then what is left of the old line cleared: no moment shows an empty row.
  std::fprintf(out_, "\r%s%s%s\033[K", color_ ? "\033[36m" : "", line.c_str(), color_ ? "\033[0m" : "");
  std::fflush(out_);
  drawn_ = true;
}

void progress_line::say(const std::string& line) {
  if (enabled_ && drawn_) std::fputs("\r", out_);
  std::fprintf(out_, "%s%s\n", line.c_str(), enabled_ && drawn_ ? "\033[K" : "");
  if (enabled_ && drawn_) draw();
  std::fflush(out_);
}

void progress_line::clear() {
  if (enabled_ && drawn_) std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace pare::ctl
