// The status line on a terminal: redrawn in place at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pare::ctl {

class progress_line {
 public:
  progress_line(FILE* out, bool enabled, bool color, uint64_t total_bytes, uint64_t total_items);
  // Notes progress; draws when a tenth of a second has passed since the last drawing.
  void update(uint64_t bytes_done, uint64_t items_done, const std::string& current);
  // Prints a line of its own above the status line.
  void say(const std::string& line);
  // Removes the status line.
  void clear();

  // The line for the given figures and width (for tests): bar, percentage, items, rate, time left,
  // and the current path shortened in its middle to what is left of the width.
  static std::string render(uint64_t bytes_done, uint64_t total_bytes, uint64_t items_done, uint64_t total_items,
                            double seconds, const std::string& current, int width);

 private:
  void draw();
  FILE* out_;
  bool enabled_, color_;
  uint64_t total_bytes_, total_items_;
  uint64_t bytes_ = 0, items_ = 0;
  std::string current_;
  std::chrono::steady_clock::time_point start_, last_draw_;
  bool drawn_ = false;
};

// The width of the terminal on `fd`, or 80.
int terminal_width(int fd);

}  // namespace pare::ctl
