// What the run did, read from the helper's records against the plan.
#pragma once

#include "parectl/plan.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pare::ctl {

struct volume_space {
  std::string path;                // a root or listed item on it
  uint64_t before = 0, after = 0;  // bytes available to the user
};

// A message of the helper's, as it was sent to the system log.
struct helper_message {
  int priority;  // LOG_ERR, LOG_WARNING
  std::string text;
};

struct run_result {
  figures done[kind_count];
  std::vector<figures> bundles;                           // by plan::bundles index, all kinds
  std::vector<std::pair<std::string, uint64_t>> records;  // as the helper wrote them
  std::vector<bool> item_done;                            // by plan::items index
  uint64_t items_done = 0;
  uint64_t unplanned_records = 0, unplanned_bytes = 0;
  std::vector<std::string> unplanned;  // the paths of the first of them
  std::vector<size_t> not_done;        // plan::items indexes, still to be done after the run
  std::vector<std::string> reasons;    // why, for each of not_done
  std::vector<helper_message> messages;
  uint64_t errors = 0;                                       // messages at error priority
  std::vector<std::pair<std::string, std::string>> trashed;  // item, where it went
  std::string journal_id;                                    // the run's journal, once one was written
  std::string journal_error;                                 // why the run is not (wholly) recorded
  std::vector<volume_space> volumes;
  bool trash = false;
  bool interrupted = false;
  bool helper_failed = false;
  std::string helper_failure;
};

// Accounts every record as it comes.
class record_accounting {
 public:
  record_accounting(const plan& p, bool trash, run_result* result);
  // Returns the bytes this record brings the progress (toward the plan's total).
  uint64_t add(const std::string& path, uint64_t count);
  void add_message(int priority, const std::string& text);
  // Told of each planned item once its record says it is done: its index and the record's count.
  void on_item_done(std::function<void(size_t item, uint64_t count)> told) { on_done_ = std::move(told); }
  // Once the helper has ended: the disk space each rewritten file gave back, measured, and the
  // planned items not done, each with why. An item is done only when its record came.
  void finish();

 private:
  void credit(int index, kind k, uint64_t bytes, uint64_t disk, bool finished);
  // The last message that names each item not done, by the item's path.
  std::unordered_map<std::string, size_t> messages_by_item() const;
  std::string reason_not_done(const plan_item& item, const std::unordered_map<std::string, size_t>& said) const;
  struct file_records {
    bool thinned = false, stripped = false;
  };
  const plan& p_;
  run_result& r_;
  std::unordered_map<std::string, file_records> records_seen_;  // thinned or stripped files
  std::vector<uint32_t> links_left_;                            // by plan::inodes index
  std::function<void(size_t, uint64_t)> on_done_;
};

// The free space of the volumes holding `paths`, one entry per volume.
std::vector<volume_space> measure_volumes(const std::vector<std::string>& paths);
void measure_volumes_after(std::vector<volume_space>* volumes);

}  // namespace pare::ctl
