// The plan's own parts, shared by the files that make it and by no one else: what a removal is
// while it is scanned, what one stretch of the scan brings, and the scanner that walks the roots.
// The walk (plan_scan.cpp), the choice of localizations (plan_localizations.cpp) and the sums
// (plan_accounting.cpp) each work on these; make_plan (plan.cpp) puts them together.
#pragma once

#include "parectl/plan.h"
#include "platform/descriptor.h"
#include "thinning/arch_table.h"
#include "thinning/fat_file.h"
#include "thinning/thinning.h"
#include "walk/exclude.h"
#include "walk/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace pare::ctl {

class work_pool;

namespace plan_detail {

// Folders and files, each with everything inside it, looked up in logarithmic time.
class tree_set {
 public:
  tree_set() = default;
  explicit tree_set(const std::vector<std::string>& trees) {
    std::vector<std::string> below;
    for (const std::string& t : trees) {
      below.push_back(t == "/" ? t : t + "/");
      exact_.insert(t);
    }
    below_ = exclude_set::of(below);
  }
  bool contains(const std::string& path) const { return exact_.count(path) != 0 || below_.contains(path.c_str()); }

 private:
  exclude_set below_;  // what lies below each (the walks never enter /dev either)
  std::set<std::string> exact_;
};

struct bundle_frame {
  int depth;
  int index;                // into plan::bundles, for the outermost; -1 for nested ones
  std::string development;  // CFBundleDevelopmentRegion, "English" when absent
  bool sealed;              // its own seal or any around it
};

// What makes an entry inside a removal the same file as another: one with several links, or one
// folder reached by two roots, counts once.
struct entry_identity {
  ino_t ino;
  uint32_t links;
  uint16_t device;  // its number in the plan's devices
  bool directory;
};

// The devices the entries of removals are on, numbered as they are first seen: few, and an entry
// keeps a small number rather than the device. Each thread remembers the last one it asked for.
class device_numbers {
 public:
  void reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    devices_.clear();
    ++generation_;
  }
  uint16_t number(dev_t dev) {
    thread_local uint64_t seen_generation = 0;
    thread_local dev_t seen = 0;
    thread_local uint16_t seen_number = 0;
    const uint64_t now = generation_.load();
    if (seen_generation == now && seen == dev) return seen_number;
    std::lock_guard<std::mutex> hold(mutex_);
    auto at = std::find(devices_.begin(), devices_.end(), dev);
    if (at == devices_.end()) at = devices_.insert(devices_.end(), dev);
    seen_generation = now;
    seen = dev;
    seen_number = static_cast<uint16_t>(std::min<size_t>(static_cast<size_t>(at - devices_.begin()), UINT16_MAX));
    return seen_number;
  }
  dev_t device(uint16_t number) {
    std::lock_guard<std::mutex> hold(mutex_);
    return number < devices_.size() ? devices_[number] : 0;
  }

 private:
  std::mutex mutex_;
  std::vector<dev_t> devices_;
  std::atomic<uint64_t> generation_{1};
};
extern device_numbers devices;  // the one table of every thread's scan

// Something to remove whole, a localization folder or a listed item, with every entry in it.
// What few removals have, kept apart to keep the many small.
struct removal_notes {
  std::string holds_mount;  // the first volume mounted inside it, which is not entered
  // The first entry inside it that another user owns, in a folder of it with the sticky bit that is
  // not ours either: a deletion can't remove it.
  std::string sticky_entry;
  std::string blocker;  // once known: why it can't be done
};
struct removal {
  std::string path;
  kind what = kind::languages;
  int bundle = -1;
  bool holds_special = false;  // a device, FIFO or socket: the deletion leaves it, and its folders
  bool blocker_known = false;
  uid_t owner = 0;                         // of the item itself
  removed_tree tree;                       // its entries, itself first
  std::vector<entry_identity> identities;  // of tree.entries, until the plan is made
  std::unique_ptr<removal_notes> notes;
  removal_notes& noted() {
    if (!notes) notes = std::make_unique<removal_notes>();
    return *notes;
  }
  const std::string& note(std::string removal_notes::*which) const {
    static const std::string none;
    return notes ? (*notes).*which : none;
  }
};

// The folders above the entry being added to a removal, by depth below the item: their owners and
// modes, while it is scanned.
using folder_modes = std::vector<std::pair<uid_t, mode_t>>;

// Counts an entry, `depth` levels below the item, as a deletion reports it. Devices, FIFOs and
// sockets are left where they are by a deletion, and so are not counted; the folders that hold them
// stay too.
void add_entry(removal* r, folder_modes* folders, const std::string& path, const struct stat& st, int depth);

struct candidate {  // a localization folder, before the decision
  std::string path, stem;
  int depth;
  int bundle;
  bool in_bundle;
  std::string development;
  bool sealed;
  bool holds_excluded = false;  // something inside it is excluded
  bool counted = false;         // its language is one to remove: its entries are recorded, for now
  removal found;
  folder_modes folders;
};

// True when the user may not do `mode` (access(2)) to `path`. A path too long to ask about by name is
// taken as allowed: the helper reaches it one folder at a time, and says so if it fails.
inline bool is_denied(const std::string& path, int mode) {
  return ::access(path.c_str(), mode) != 0 && errno != ENAMETOOLONG;
}

// Why the helper could not do `r`, or "" when nothing stands in its way that can be seen now.
std::string removal_blocker(const removal& r, bool trash);

// What a file brings to the plan besides its items, kept apart until its place in the plan's lists
// is known.
struct file_notes {
  std::vector<std::string> messages;
  std::vector<plan_note> refused, blocked;
  std::vector<std::string> excluded;
  uint64_t refused_files = 0;
};

// A strip to measure, on a worker: everything it reads it owns (the file stays open until it is
// measured), and what it brings is put in the plan, in the order the scan found the files in, once
// every strip is measured.
struct strip_job {
  // The file, as the scan examined it.
  std::string path;
  struct stat st {};
  unique_fd fd;
  int number = -1;
  byte_source in{};
  bool thinned_first = false;  // the strip works on the file as thinning leaves it
  thin_plan thinned;
  uint64_t base_size = 0, thinned_disk = 0, block = 0;
  int bundle = -1;
  file_expectation expect;
  size_t item_at = 0;  // the stripping item's place in plan::items, held until it is known
  // Where in the plan's lists the file's notes go: their sizes when the scan found it.
  size_t messages_at = 0, refused_at = 0, blocked_at = 0, excluded_at = 0;
  // What the measuring found.
  bool measured = false;
  uint64_t stripped = 0;
  file_notes notes;
};

// What every scanner of one plan reads.
struct scan_settings {
  const ctl_options& o;
  const volatile std::sig_atomic_t* stop;
  tree_set user_excludes;
  tree_set listed;  // a folder inside a listed item goes with it, whole
  bool any_listed = false;
  bool languages = false, thinning = false, strip = false;
  std::vector<arch_entry> arch_removals;
  bool apple_silicon = false;
};

// The figures every scanner adds to, for the status line, and the strips they found that wait to be
// measured together: one run of the strip program for several files, since for small ones its start
// costs more than its work.
struct shared_figures {
  std::atomic<uint64_t> folders{0}, bytes_found{0}, strips_to_measure{0}, strips_measured{0}, strip_saving{0};
  std::mutex batch_mutex;
  std::vector<strip_job*> batch;
};

// What one stretch of the scan brings, in the order it found it: an outermost bundle, scanned by a
// worker, or what the scan found between two of them. Put in the plan in the scan's order once it is
// done and every one before it is in.
struct part {
  plan out;  // its items, files, notes and counts (not its bundles: the plan has them at once)
  std::vector<std::unique_ptr<strip_job>> strips;  // in the order the scan found the files
  std::vector<size_t> dropped_items;               // held in out.items for what turned out not to be
  std::deque<removal> chosen;                      // the localization folders to remove
  std::set<int> sealed_kept, sealed_chosen;        // bundles with sealed folders kept, taken
  std::set<std::string> identifiers;               // of every bundle seen
  std::atomic<bool> done{false};
};

// An outermost bundle handed to a worker: the folder as the scan opened and examined it.
struct bundle_task {
  unique_fd folder;
  std::string path;
  struct stat st {};
  bundle_frame frame;
  dev_t root_dev = 0;
  part* out = nullptr;
};

class scanner : public walk_visitor {
 public:
  scanner(const scan_settings& s, part* out, shared_figures* shared, work_pool* strip_pool,
          const scan_observer& observe)
      : s_(s), out_(out), p_(&out->out), shared_(*shared), strip_pool_(strip_pool), observe_(observe) {}

  // The scanner of the roots, which hands each outermost bundle to `bundle_pool` and puts what the
  // parts bring into `whole`, keeping at most `parts_held` of them waiting.
  void hand_out_bundles(work_pool* bundle_pool, plan* whole, part* merged, size_t parts_held) {
    bundle_pool_ = bundle_pool;
    whole_ = whole;
    merged_ = merged;
    parts_held_ = parts_held;
    parts_.push_back(std::make_unique<part>());
    set_out(parts_.back().get());
  }
  // The scanner of a bundle handed out: it starts inside the bundle.
  void start_in_bundle(const bundle_task& task) {
    bundles_.push_back(task.frame);
    root_dev_ = task.root_dev;
  }

  walk_step visit(const walk_entry& entry) override;
  walk_step enter(int fd, const walk_entry& entry) override;

  void leave(const walk_entry& entry) override;

  // Once a walk is done: decides what is left to decide and hands in its figures.
  void end_walk() {
    close_groups(-1);
    flush_figures();
  }
  // The scanner of the roots, once every root is walked: waits for the bundles handed out and puts
  // every part in the plan, then waits for the strips being measured and puts what each brings in
  // its place.
  void finish();
  // Tells the observer how far the scan is.
  void report() {
    if (!observe_) return;
    scan_progress now = progress_;
    now.folders = shared_.folders.load();
    now.bytes_found = shared_.bytes_found.load() + shared_.strip_saving.load();
    now.strips_to_measure = shared_.strips_to_measure.load();
    now.strips_measured = shared_.strips_measured.load();
    observe_(now);
  }

 private:
  bool is_user_excluded(const std::string& path) const { return s_.user_excludes.contains(path); }
  bool looks_into_files() const { return s_.thinning || s_.strip; }
  bool is_wanted_language(const std::string& stem) const;
  static bool is_localization(const char* name);
  int outer_bundle() const { return bundles_.empty() ? -1 : bundles_.front().index; }
  // A folder inside a listed item goes with it, whole.
  bool is_in_listed(const std::string& path) const { return s_.any_listed && s_.listed.contains(path); }

  void set_out(part* out);
  void flush_figures() {
    shared_.folders += folders_;
    shared_.bytes_found += bytes_found_;
    folders_ = bytes_found_ = 0;
    report();
  }

  void start_candidate(const std::string& path, const walk_entry& entry);
  void close_groups(int depth);
  void decide_group(size_t first);

  walk_step skip_bundle(const std::string& path) {
    ++p_->skipped_bundles;
    p_->excluded_trees.push_back(path);
    entered_.pop_back();
    return walk_step::prune;
  }
  bool hand_out(int fd, const walk_entry& entry, const bundle_frame& frame);
  void merge_done_parts();
  // A file that is only a placeholder of what a cloud store keeps is never read: reading it would
  // download it, taking space instead of giving it back.
  void count_in_cloud(const struct stat& st) {
    ++p_->in_cloud_files;
    p_->in_cloud_bytes += static_cast<uint64_t>(st.st_size);
  }
  void examine_file(const walk_entry& entry);
  // Plans what the helper does to a universal or strippable file of one link, open as `fd`.
  void plan_rewrites(const std::string& path, unique_fd fd, const struct stat& st, uint32_t magic);
  // Adds the thinning of a universal file, if it changes it; false when the file is kept away from
  // the helper's walks, so that nothing else is planned for it.
  bool add_thinning(const byte_source& in, const std::string& path, const struct stat& st, thin_plan* thinned,
                    uint64_t* thinned_disk, file_expectation* expect);
  // A file with no strip to wait for is finished at once, its notes put in the plan as they come.
  void finish_unstripped_file(const std::string& path, const struct stat& st, const file_expectation& expect);
  // The replace step refuses a stripped file (which has no holes) that would take more space than
  // the file it replaces, as a thinned sparse file can: then it is named, not planned.
  static bool strip_takes_more_space(const std::string& path, uint64_t stripped, uint64_t disk, file_notes* notes) {
    if (stripped <= disk) return false;
    notes->refused.push_back(plan_note{path, "stripping it would take more disk space than the file does"});
    ++notes->refused_files;
    return true;
  }
  void queue_strip(std::unique_ptr<strip_job> job);
  // What a rewritten file brings once its strip, if any, is measured: its stripping item, or the
  // reason it is left whole, and what the helper's records for it will be.
  void finish_file(const std::string& path, const struct stat& st, file_expectation expect, const strip_job* strip,
                   file_notes* notes);
  void finish_strips();
  // Hands the strips of `jobs` to a worker, to be measured with one run of the strip program.
  void measure_batch(std::vector<strip_job*> jobs);
  void drop_items(const std::vector<size_t>& items);
  enum class file_thinning { changes, unchanged, refused, kept_away };
  file_thinning plan_file_thinning(const byte_source& in, const std::string& path, const struct stat& st,
                                   thin_plan* thinned, uint64_t* disk);

  const scan_settings& s_;
  part* out_;
  plan* p_;  // out_->out
  shared_figures& shared_;
  work_pool* strip_pool_;
  const scan_observer& observe_;
  // The scanner of the roots only.
  work_pool* bundle_pool_ = nullptr;
  plan* whole_ = nullptr;
  part* merged_ = nullptr;
  size_t parts_held_ = 0;
  std::deque<std::unique_ptr<part>> parts_;  // handed out or being filled, in the scan's order
  std::mutex parts_mutex_;
  std::condition_variable part_done_;
  scan_progress progress_;                                // its bundles
  uint64_t entries_ = 0, folders_ = 0, bytes_found_ = 0;  // not yet handed in
  std::vector<int> entered_;                              // the depths of the folders entered and not yet left
  dev_t root_dev_ = 0;                                    // the device of the root being scanned
  std::vector<bundle_frame> bundles_;
  std::vector<candidate> candidates_;  // of the folders not yet left
  bool in_candidate_ = false;
  int candidate_depth_ = -1;

  friend void scan_bundle(const std::shared_ptr<bundle_task>& task, const scan_settings& s, shared_figures* shared,
                          work_pool* strip_pool, std::mutex* mutex, std::condition_variable* done);
};

// While the roots and listed items are scanned: what the library logs goes into the plan, not the
// system log, and a stop ends a strip program at once. Put back once the scan is done.
class scan_scope {
 public:
  scan_scope(plan* p, const volatile std::sig_atomic_t* stop);
  ~scan_scope();
  scan_scope(const scan_scope&) = delete;
  scan_scope& operator=(const scan_scope&) = delete;
};

// The listed items, each once: one given twice, or lying inside another listed item, goes with it.
std::vector<removal> size_listed_items(const ctl_options& o, plan& p, const volatile std::sig_atomic_t* stop);
// Walks the roots, `*p` being the plan so far, handing the outermost bundles to workers: every part
// is brought together in `merged`, in the scan's order, the plan in merged->out.
void scan_roots(const ctl_options& o, const volatile std::sig_atomic_t* stop, const scan_observer& observe,
                unsigned workers, const std::vector<removal>& listed_items, plan* p, part* merged);

// Adds the removals to the plan. An entry counts once, for the innermost item that holds it; a file
// with several links counts its bytes once, and its disk space only when every link goes.
void add_removals(plan& p, const std::vector<removal*>& removals, bool trash);
// Adds every item to the totals of its kind, and of its bundle.
void add_totals(plan& p);

// The context the library's code runs in for the plan (the scan's channel, one budget of open
// folders for every thread's walks), made once, in plan_scan.cpp.
const context& scan_cx();

}  // namespace plan_detail
}  // namespace pare::ctl
