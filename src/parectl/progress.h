// The status line on a terminal, for the scan and for the run: redrawn in place at most ten times
// a second, never wider than the terminal, so that no redraw leaves a row behind.
#pragma once

#include "parectl/plan.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace pare::ctl {

// A path as the status line shows it: relative to the root it lies under, and where in that text
// the name of the outermost bundle holding it ends (its head, kept when the rest is cut).
struct shown_path {
  std::string text;
  size_t head = 0;  // bytes of `text` up to the end of the bundle's name; 0 when it is in none
};

// `path` relative to the longest of `roots` holding it (as it is when none does), headed by the
// one of `bundles` (outermost bundles, sorted) that holds it. Made safe for one line of text.
shown_path shown_relative(const std::string& path, const std::vector<std::string>& roots,
                          const std::vector<std::string>& bundles);

// `p` in at most `width` columns: whole when it fits; else its head, "…/" and as many of its last
// components as fit ("Cloud Chart 2.app/…/de.lproj"), the head's folders before the bundle's name
// going first ("…/Cloud Chart 2.app/…/de.lproj"); else the bundle's name, "/…" and the end of the
// rest ("Cloud Chart 2.app/…nu-300.nib"), the name cut to half the room when it is long; else "…/"
// and its last components; else the end of the last one. "" below 5 columns.
std::string fitted_path(const shown_path& p, size_t width);

// Bytes and items a second over the last ten seconds, from the samples taken as the line is drawn:
// what the time left is worked out from, so that a slow start does not make the end look far.
class moving_rate {
 public:
  static constexpr double window_seconds = 10;
  void add(double seconds, uint64_t bytes, uint64_t items);
  // Negative until the samples span a second.
  double bytes_per_second() const;
  double items_per_second() const;

 private:
  struct sample {
    double seconds;
    uint64_t bytes, items;
  };
  double span() const;
  std::deque<sample> samples_;
};

struct run_figures {
  uint64_t bytes_done = 0, total_bytes = 0, items_done = 0, total_items = 0;
  double bytes_rate = -1, items_rate = -1;  // a second, lately; unknown when negative
  shown_path current;
};

class progress_line {
 public:
  progress_line(FILE* out, bool enabled, bool color, uint64_t total_bytes, uint64_t total_items);
  // The roots and the outermost bundles the paths shown are relative to and headed by.
  void set_places(std::vector<std::string> roots, std::vector<std::string> bundles);
  // Notes progress of the run; draws when a tenth of a second has passed since the last drawing.
  void update(uint64_t bytes_done, uint64_t items_done, const std::string& current);
  // Notes progress of the scan, the same way.
  void update_scan(const scan_progress& figures);
  // Prints a line of its own above the status line.
  void say(const std::string& line);
  // Removes the status line.
  void clear();

  // The run's line for `width` columns, at most width - 1 of them (a line that reaches the last
  // column wraps on some terminals): bar, percentage, items, time left, rate, and the current path
  // in what is left. On a narrow terminal the rate goes first, then the time left, then the items.
  static std::string render(const run_figures& f, int width);
  // The scan's line: folders and bundles scanned, bytes found, strips measured, the bundle.
  static std::string render_scan(const scan_progress& f, const shown_path& bundle, int width);

 private:
  void note(bool scanning);
  void draw();
  FILE* out_;
  bool enabled_, color_;
  bool scanning_ = false;
  uint64_t total_bytes_, total_items_;
  uint64_t bytes_ = 0, items_ = 0;
  std::string current_;
  scan_progress scan_;
  std::vector<std::string> roots_, bundles_;
  moving_rate rate_;
  std::chrono::steady_clock::time_point start_, last_draw_;
  bool drawn_ = false;
};

// The width of the terminal on `fd`, or 80.
int terminal_width(int fd);

}  // namespace pare::ctl
