// What parectl writes for a program to read: with --json one document once the run is over, with
// --json-lines one event a line while it goes (docs/json.md), each line written whole and flushed,
// so that a front end can draw its own progress.
#pragma once

#include "parectl/command_line.h"
#include "parectl/json_fields.h"
#include "parectl/plan.h"
#include "parectl/report.h"
#include "parectl/result.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace pare::ctl {

enum class json_mode { none, document, lines };

class json_output {
 public:
  // Starts the clock; under `lines` writes the first event, `scan`, with the version and options.
  json_output(FILE* out, json_mode mode, const ctl_options& o);
  json_mode mode() const { return mode_; }

  // What the scan has seen so far (lines only; at most ten events a second).
  void scanning(uint64_t folders, uint64_t bundles, uint64_t bytes, const std::string& current);
  // The plan is made (lines: the `plan` event).
  void planned(const plan& p);
  // The helper is started; its records and messages follow (lines: `item` and `message` events).
  void running(bool trash);
  // How far the run is, against the plan's totals (lines only; at most ten events a second, each
  // with figures the last did not have). `current` is the path last reported, or empty.
  void progress(uint64_t bytes_done, uint64_t items_done, const std::string& current);
  void record(const std::string& path, uint64_t count);
  void message(int priority, const std::string& text);
  // The end, with the exit status, which it returns: the document, or the `result` event. `r` is the
  // result when the helper was run.
  int finish(const run_result* r, int status);

 private:
  void emit(nlohmann::ordered_json event);
  bool due();
  double seconds_since(std::chrono::steady_clock::time_point t) const;
  FILE* out_;
  json_mode mode_;
  const ctl_options& options_;
  const plan* plan_ = nullptr;
  std::unique_ptr<record_kinds> kinds_;
  std::chrono::steady_clock::time_point start_, run_start_, last_event_;
  bool ran_ = false, finished_ = false;
  uint64_t shown_bytes_ = 0, shown_items_ = 0;  // in the last progress event
  std::string current_;                         // the last path the helper reported
};

}  // namespace pare::ctl
