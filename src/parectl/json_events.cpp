/*
 * Writes a run's progress and outcome as JSON, either as one event a line or as a single document
 * at the end. The caller moves it through the stages of a run: planned must come before running,
 * since running builds from the plan the object that record needs to name each item. The plan and
 * the options are kept by address, not copied, so both must live until finish returns. Every event
 * goes through emit, whose time stamp also limits how often scan and progress events appear.
 */
#include "parectl/json_events.h"

namespace pare::ctl {

json_output::json_output(FILE* out, json_mode mode, const ctl_options& o)
    : out_(out), mode_(mode), options_(o), start_(std::chrono::steady_clock::now()) {
  run_start_ = start_;
  if (mode_ != json_mode::lines) return;
  emit({{"event", "scan"}, {"version", json_version}, {"dry_run", o.dry_run}, {"options", options_json(o)}});
}

// Dumped without indentation, and JSON escapes line breaks inside strings, so an event stays on
// one line.
void json_output::emit(nlohmann::ordered_json event) {
  // Every string is already UTF-8 (json_fields.h); replacing is only a guard for the line's sake.
  std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  last_event_ = std::chrono::steady_clock::now();
}

// Any event restarts the 100 ms, so a burst of items or messages holds back the next progress
// event.
bool json_output::due() {
  return mode_ == json_mode::lines && std::chrono::steady_clock::now() - last_event_ >= std::chrono::milliseconds(100);
}

double json_output::seconds_since(std::chrono::steady_clock::time_point t) const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void json_output::scanning(uint64_t folders, uint64_t bundles, uint64_t bytes, const std::string& current) {
  if (!due()) return;
  nlohmann::ordered_json event = {{"event", "scan"}, {"folders", folders}, {"bundles", bundles}, {"bytes", bytes}};
  if (!current.empty()) put_text(event, "current", current);
  emit(std::move(event));
}

void json_output::planned(const plan& p) {
  plan_ = &p;
  if (mode_ == json_mode::lines) emit({{"event", "plan"}, {"plan", plan_json(p)}});
}

void json_output::running(bool trash) {
  ran_ = true;
  run_start_ = std::chrono::steady_clock::now();
  // Without a plan `kinds_` stays null, and record then writes nothing.
  if (plan_ != nullptr) kinds_ = std::make_unique<record_kinds>(*plan_, trash);
}

void json_output::progress(uint64_t bytes_done, uint64_t items_done, const std::string& current) {
  // Remembered even when no event is due, so the next one written names the latest path.
  if (!current.empty()) current_ = current;
  // Only news: a reader redraws on each one.
  if (!due() || plan_ == nullptr || (bytes_done == shown_bytes_ && items_done == shown_items_)) return;
  // Updated only when an event is written, so figures held back by the rate limit still count as
  // news on the next call.
  shown_bytes_ = bytes_done;
  shown_items_ = items_done;
  uint64_t bytes_total = 0;
  for (const figures& f : plan_->totals) bytes_total += f.bytes;
  nlohmann::ordered_json event = {{"event", "progress"},
                                  {"bytes_done", bytes_done},
                                  {"bytes_total", bytes_total},
                                  {"items_done", items_done},
                                  {"items_total", plan_->items.size()}};
  if (!current_.empty()) put_text(event, "current", current_);
  emit(std::move(event));
}

void json_output::record(const std::string& path, uint64_t count) {
  if (mode_ != json_mode::lines || kinds_ == nullptr) return;
  nlohmann::ordered_json event = {{"event", "item"}};
  // next keeps state per path, so it must be called once for each record, in the order they
  // arrive. Items are not rate-limited.
  event.update(record_json(kinds_->next(path, count), path, count));
  emit(std::move(event));
}

void json_output::message(int priority, const std::string& text) {
  if (mode_ != json_mode::lines) return;
  nlohmann::ordered_json event = {{"event", "message"}};
  event.update(message_json(priority, text));
  emit(std::move(event));
}

int json_output::finish(const run_result* r, int status) {
  // A second call writes nothing and only hands back its status.
  if (mode_ == json_mode::none || finished_) return status;
  finished_ = true;
  json_outcome outcome{status, seconds_since(start_), ran_ ? seconds_since(run_start_) : 0};
  // Unless running was called, a result passed in is ignored and the run's seconds are 0.
  const run_result* result = ran_ ? r : nullptr;
  if (mode_ == json_mode::document) {
    std::string doc = to_json(options_, plan_, result, outcome)
                          .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                      "\n";
    std::fwrite(doc.data(), 1, doc.size(), out_);
    std::fflush(out_);
    return status;
  }
  nlohmann::ordered_json event = {{"event", "result"}};
  // Left out when there was no plan or no run; the status and the seconds are written in either
  // case.
  if (plan_ != nullptr && result != nullptr) event["result"] = result_json(*plan_, *result, outcome);
  event["status"] = status;
  event["seconds"] = outcome.seconds;
  emit(std::move(event));
  return status;
}

}  // namespace pare::ctl
