#include "parectl/plan.h"

#include "parectl/languages.h"
#include "parectl/work_pool.h"
#include "parectl/seam.h"
#include "platform/os.h"
#include "platform/host.h"
#include "platform/plist.h"
#include "removal/removal.h"
#include "strip_config.h"
#include "thinning/arch_table.h"
#include "thinning/fat_file.h"
#include "thinning/macho_signature.h"
#include "thinning/magic.h"
#include "thinning/replace.h"
#include "thinning/thinning.h"
#include "walk/exclude.h"
#include "walk/walk.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace pare::ctl {
namespace {

uint64_t round_up(uint64_t n, uint64_t block) { return (n + block - 1) / block * block; }
uint64_t disk_of(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512; }
uint64_t saturating_minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// The unit a file's space is allocated in.
uint64_t block_of(const struct stat& st) { return st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : 4096; }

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

// The blocks a file takes once the byte ranges written to it are the ones given (sorted, in the new
// file's coordinates): every block that holds a written byte, and no other; and how many runs of
// adjacent blocks (extents, none longer than a file system maps in one) they make.
struct block_count {
  uint64_t bytes = 0;
  uint64_t extents = 0;
};
block_count blocks_written(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t block) {
  constexpr uint64_t longest_extent = 32768;  // blocks
  block_count out;
  bool any = false;
  uint64_t run_first = 0, last = 0;  // the run being counted, and its last block
  auto close_run = [&]() { out.extents += (last - run_first) / longest_extent + 1; };
  for (const auto& [begin, end] : ranges) {
    if (end <= begin) continue;
    uint64_t first = begin / block, final = (end - 1) / block;
    if (any && final <= last) continue;
    if (any && first <= last) first = last + 1;
    if (any && first > last + 1) {
      close_run();
      run_first = first;
    }
    if (!any) run_first = first;
    out.bytes += (final - first + 1) * block;
    last = final;
    any = true;
  }
  if (any) close_run();
  return out;
}

// The ranges a copy of `in`'s [from, from + len) to `to` writes: its data, not its holes, as the
// rewrite copies it.
void add_copied_ranges(const byte_source& in, uint64_t from, uint64_t to, uint64_t len,
                       std::vector<std::pair<uint64_t, uint64_t>>* ranges) {
  const uint64_t end = from + len;
  for (uint64_t at = from; at < end;) {
    uint64_t begin, data_end;
    if (!in.find_data(in, at, &begin, &data_end) || begin >= end) break;
    data_end = std::min(data_end, end);
    if (data_end <= begin) break;
    ranges->emplace_back(to + (begin - from), to + (data_end - from));
    at = data_end;
  }
}

// What the rewrite planned as `thinned` writes, and the blocks it takes.
struct rewrite_space {
  uint64_t written = 0;
  uint64_t disk = 0;
};
rewrite_space planned_space(const byte_source& in, const thin_plan& thinned, int fd, uint64_t block) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const fat_layout& layout = thinned.layout;
  if (layout.slices.size() == 1) {
    add_copied_ranges(in, layout.slices[0].offset, 0, layout.slices[0].size, &ranges);
  } else {
    ranges.emplace_back(0, fat_header_size + layout.slices.size() * fat_record_size(layout.is64));
    for (const fat_slice& s : layout.slices) add_copied_ranges(in, s.offset, s.new_offset, s.size, &ranges);
  }
  std::sort(ranges.begin(), ranges.end());
  rewrite_space out;
  for (const auto& [begin, end] : ranges) out.written += end - begin;
  const block_count blocks = blocks_written(ranges, block);
  out.disk = blocks.bytes + extent_map_bytes(fd, blocks.extents, block);
  return out;
}

// Architectures by the names people use.
std::string slice_name(int32_t cputype, int32_t cpusubtype) {
  const int32_t subtype = cpusubtype & 0xffffff;
  switch (cputype) {
    case 7:
      return "i386";
    case 0x01000007:
      return subtype == 8 ? "x86_64h" : "x86_64";
    case 18:
      return "ppc";
    case 0x01000012:
      return "ppc64";
    case 12:
      return "arm";
    case 0x0100000c:
      return subtype == 2 ? "arm64e" : "arm64";
    case 0x0200000c:
      return "arm64_32";
    default:
      return "cputype " + std::to_string(cputype);
  }
}

// True for a slice a current Mac of this kind runs: x86_64 on Intel; arm64 (arm64e included) and,
// through translation, x86_64 on Apple silicon.
bool is_runnable_slice(const fat_slice& s, bool apple_silicon) {
  return s.cputype == 0x01000007 || (apple_silicon && s.cputype == 0x0100000c);
}

std::string names_of(const std::vector<fat_slice>& slices) {
  std::vector<std::string> names;
  for (const fat_slice& s : slices) names.push_back(slice_name(s.cputype, s.cpusubtype));
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

// What the library logs while files are examined: shown in the plan, never in the system log, since
// nothing was done to them. Each thread that measures a strip keeps what it logs apart, for it to
// be put where the scan would have put it.
thread_local std::vector<std::string>* captured_messages = nullptr;
// The plan's stop, for the strip program's wait: Ctrl-C ends a long strip at once.
const volatile std::sig_atomic_t* strip_stop = nullptr;
bool strip_stopped() { return strip_stop != nullptr && *strip_stop != 0; }
// The channel of the scan: what the library logs goes where captured_messages says; the scan writes
// no records and asks for no stop (a stop is the plan's own, between entries).
class scan_channel : public quiet_channel {
 public:
  void message(int, const std::string& text) override {
    if (captured_messages != nullptr && captured_messages->size() < 1000) captured_messages->push_back(text);
  }
};

// The context the library's code runs in for the plan: the front end's calls, the channel above, and
// one budget of open folders for all the scan's walks on every thread.
const context& scan_cx() {
  static scan_channel channel;
  static directory_budget budget(os);
  static const context cx{os, channel, budget};
  return cx;
}

bool regular_file_at(int dirfd, const char* path, struct stat* st) {
  return os.stat_at(dirfd, path, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode);
}
bool has_regular_file(int dirfd, const char* path) {
  struct stat st;
  return regular_file_at(dirfd, path, &st);
}

// Without --cross-volumes a folder whose device is not the one of the root it is found under is a
// volume mounted there: the scan does not enter it, and neither does the helper (--one-volume).
bool is_other_volume(const ctl_options& o, const struct stat& st, dev_t root_dev) {
  return !o.cross_volumes && S_ISDIR(st.st_mode) && st.st_dev != root_dev;
}
// Named once, though a listed item below a root is walked twice, by the scan and for its sizes.
void note_other_volume(plan& p, const std::string& path) {
  if (std::none_of(p.other_volumes.begin(), p.other_volumes.end(), [&](const plan_note& n) { return n.path == path; }))
    p.other_volumes.push_back(
        plan_note{path, "another volume is mounted here; it is not entered (--cross-volumes enters it)"});
}

struct bundle_frame {
  int depth;
  int index;                // into plan::bundles, for the outermost; -1 for nested ones
  std::string development;  // CFBundleDevelopmentRegion, "English" when absent
  bool sealed;              // its own seal or any around it
};

// Who the plan is made for: what others own in a sticky folder only they and the folder's owner
// may remove.
uid_t planner = 0;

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
device_numbers devices;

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
void add_entry(removal* r, folder_modes* folders, const std::string& path, const struct stat& st, int depth) {
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
    r->holds_special = true;
    return;
  }
  const bool directory = S_ISDIR(st.st_mode);
  size_t cut = std::min(r->path.size(), path.size());
  if (cut < path.size() && path[cut] == '/') ++cut;
  removed_tree& t = r->tree;
  t.entries.push_back(removed_tree::entry{static_cast<uint64_t>(st.st_size), disk_of(st),
                                          static_cast<uint32_t>(t.names.size()),
                                          static_cast<uint8_t>(directory ? removed_tree::folder : 0)});
  t.names.append(path, cut, std::string::npos);
  t.names.push_back('\0');
  r->identities.push_back(entry_identity{st.st_ino, static_cast<uint32_t>(std::min<uint64_t>(st.st_nlink, UINT32_MAX)),
                                         devices.number(st.st_dev), directory});
  const size_t level = static_cast<size_t>(depth);
  if (level == 0) {
    r->owner = st.st_uid;
  } else if (planner != 0 && r->note(&removal_notes::sticky_entry).empty() && level <= folders->size()) {
    const auto& [uid, mode] = (*folders)[level - 1];
    if ((mode & S_ISVTX) != 0 && st.st_uid != planner && uid != planner) r->noted().sticky_entry = path;
  }
  if (directory) {
    folders->resize(std::min(level, folders->size()));
    folders->emplace_back(st.st_uid, st.st_mode);
  }
}

// The full path of an entry of the removed item `item`.
std::string path_of(const std::string& item, const removed_tree& tree, const removed_tree::entry& e) {
  const char* name = tree.name(e);
  if (*name == '\0') return item;
  return item + (item.back() == '/' ? "" : "/") + name;
}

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
bool is_denied(const std::string& path, int mode) { return ::access(path.c_str(), mode) != 0 && errno != ENAMETOOLONG; }

std::string rewrite_blocker(const std::string& path, const struct stat& st);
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

// `v` with each of `inserts` (by place in `v`, in order) put in at its place.
template <typename T>
void splice_in(std::vector<T>* v, const std::vector<std::pair<size_t, const std::vector<T>*>>& inserts) {
  if (inserts.empty()) return;
  std::vector<T> out;
  size_t taken = 0;
  for (const auto& [at, more] : inserts) {
    for (; taken < at && taken < v->size(); ++taken) out.push_back(std::move((*v)[taken]));
    out.insert(out.end(), more->begin(), more->end());
  }
  for (; taken < v->size(); ++taken) out.push_back(std::move((*v)[taken]));
  *v = std::move(out);
}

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
constexpr size_t strip_batch_size = 8;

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

  walk_step visit(const walk_entry& entry) override {
    if (*s_.stop != 0) {
      p_->interrupted = true;
      return walk_step::stop;
    }
    if (++entries_ % 256 == 0) flush_figures();
    const std::string& path = *entry.path;
    if (in_candidate_ && entry.depth <= candidate_depth_) in_candidate_ = false;
    close_groups(entry.depth);
    while (!bundles_.empty() && bundles_.back().depth >= entry.depth) bundles_.pop_back();
    if (is_user_excluded(path)) {
      // A folder removed whole would take the excluded path with it.
      if (in_candidate_) candidates_.back().holds_excluded = true;
      return walk_step::prune;
    }
    // With no files to look into, only folders matter, but in a localization folder to remove.
    if (!looks_into_files() && !(in_candidate_ && candidates_.back().counted) && entry.depth > 0 &&
        entry.type() != entry_type::directory && entry.type() != entry_type::unknown)
      return walk_step::prune;
    const struct stat* status = entry.status();
    if (status == nullptr) return walk_step::prune;
    const struct stat& st = *status;
    const bool directory = entry.type() == entry_type::directory;
    if (entry.depth == 0) root_dev_ = st.st_dev;
    if (entry.depth > 0 && is_other_volume(s_.o, st, root_dev_)) {
      note_other_volume(*p_, path);
      if (in_candidate_ && candidates_.back().found.note(&removal_notes::holds_mount).empty())
        candidates_.back().found.noted().holds_mount = path;
      return walk_step::prune;
    }

    // An executable in a localization folder is the thinning walk's too, unless the folder goes.
    const bool executable = entry.type() == entry_type::regular && (st.st_mode & 0111) != 0;
    if (in_candidate_) {
      candidate& c = candidates_.back();
      if (c.counted) {
        add_entry(&c.found, &c.folders, path, st, entry.depth - candidate_depth_);
        bytes_found_ += static_cast<uint64_t>(st.st_size);
      }
      if (executable && looks_into_files()) examine_file(entry);
      return directory ? walk_step::proceed : walk_step::prune;
    }
    if (directory && s_.languages && entry.depth > 0 && is_localization(entry.name) && !is_in_listed(path)) {
      start_candidate(path, entry);
      return walk_step::proceed;
    }
    if (executable && looks_into_files()) examine_file(entry);
    return directory ? walk_step::proceed : walk_step::prune;
  }

  walk_step enter(int fd, const walk_entry& entry) override {
    entered_.push_back(entry.depth);
    ++folders_;
    if (in_candidate_) return walk_step::proceed;
    struct stat info;
    const char* info_folder = regular_file_at(fd, "Contents/Info.plist", &info)    ? "Contents"
                              : regular_file_at(fd, "Resources/Info.plist", &info) ? "Resources"
                                                                                   : nullptr;
    if (info_folder == nullptr) return walk_step::proceed;
    std::vector<uint8_t> bytes;
    std::string identifier, development;
    bool in_cloud = false;
    if (read_info_plist(os, fd, info_folder, &bytes, &in_cloud)) {
      (void)plist_string(bytes.data(), bytes.size(), "CFBundleIdentifier", &identifier);
      (void)plist_string(bytes.data(), bytes.size(), "CFBundleDevelopmentRegion", &development);
    }
    if (in_cloud) {
      count_in_cloud(info);
      // Its identifier stays unknown: with bundles to skip it may well be one of them, so it is.
      if (!s_.o.skip_bundles.empty()) return skip_bundle(*entry.path);
    }
    if (!identifier.empty()) out_->identifiers.insert(identifier);
    if (!identifier.empty() &&
        std::find(s_.o.skip_bundles.begin(), s_.o.skip_bundles.end(), identifier) != s_.o.skip_bundles.end())
      return skip_bundle(*entry.path);
    if (!identifier.empty() && std::find(s_.o.self_checking_bundles.begin(), s_.o.self_checking_bundles.end(),
                                         identifier) != s_.o.self_checking_bundles.end()) {
      ++p_->self_checking_bundles;
      --p_->skipped_bundles;  // counted apart from those the user named
      return skip_bundle(*entry.path);
    }
    bool sealed = has_regular_file(fd, "Contents/_CodeSignature/CodeResources") ||
                  has_regular_file(fd, "_CodeSignature/CodeResources");
    bool outer_sealed = !bundles_.empty() && bundles_.back().sealed;
    int index = -1;
    if (bundles_.empty()) {
      index = static_cast<int>(whole_->bundles.size());
      whole_->bundles.push_back(bundle_info{*entry.path, identifier, {}});
      ++progress_.bundles;
      progress_.bundle = *entry.path;
      report();
    }
    bundle_frame frame{entry.depth, index, development.empty() ? "English" : development, sealed || outer_sealed};
    if (index >= 0 && hand_out(fd, entry, frame)) {
      entered_.pop_back();  // not left here: its worker scans it
      return walk_step::prune;
    }
    bundles_.push_back(std::move(frame));
    return walk_step::proceed;
  }

  // A folder that was entered is left once its entries are done; one left without being entered
  // could not be opened (or was no longer the folder examined), so the scan did not see inside it.
  void leave(const walk_entry& entry) override {
    if (!entered_.empty() && entered_.back() == entry.depth) {
      entered_.pop_back();
      return;
    }
    const int error = errno;
    p_->unreadable.push_back(
        plan_note{*entry.path, error == 0 ? "it changed while it was scanned" : std::strerror(error)});
  }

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
  // True when the language of the localization folder named `stem`.lproj is one to remove.
  bool is_wanted_language(const std::string& stem) const {
    const std::string code = stem_language(stem);
    auto covers = [&](const std::string& l) { return language_covers(l, code); };
    if (!s_.o.remove_languages.empty())
      return std::any_of(s_.o.remove_languages.begin(), s_.o.remove_languages.end(), covers);
    return std::none_of(s_.o.keep_languages.begin(), s_.o.keep_languages.end(), covers);
  }
  static bool is_localization(const char* name) {
    size_t n = std::strlen(name);
    return n > 6 && std::strcmp(name + n - 6, ".lproj") == 0;
  }
  int outer_bundle() const { return bundles_.empty() ? -1 : bundles_.front().index; }
  // A folder inside a listed item goes with it, whole.
  bool is_in_listed(const std::string& path) const { return s_.any_listed && s_.listed.contains(path); }

  void set_out(part* out) {
    out_ = out;
    p_ = &out->out;
    captured_messages = &p_->messages;
  }
  void flush_figures() {
    shared_.folders += folders_;
    shared_.bytes_found += bytes_found_;
    folders_ = bytes_found_ = 0;
    report();
  }

  void start_candidate(const std::string& path, const walk_entry& entry) {
    candidate c;
    c.path = path;
    c.stem = std::string(entry.name, std::strlen(entry.name) - 6);  // never a root: a name of its own
    c.depth = entry.depth;
    c.bundle = outer_bundle();
    c.in_bundle = !bundles_.empty();
    c.development = bundles_.empty() ? "English" : bundles_.back().development;
    c.sealed = !bundles_.empty() && bundles_.back().sealed;
    c.counted = is_wanted_language(c.stem);
    c.found.path = path;
    c.found.bundle = c.bundle;
    candidates_.push_back(std::move(c));
    if (candidates_.back().counted) {
      add_entry(&candidates_.back().found, &candidates_.back().folders, path, *entry.status(), 0);
      bytes_found_ += static_cast<uint64_t>(entry.status()->st_size);
    }
    in_candidate_ = true;
    candidate_depth_ = entry.depth;
  }
  // Decides the localization folders of every folder the walk has left, those deeper than `depth`:
  // a folder's localizations are all known once it is left.
  void close_groups(int depth) {
    while (!candidates_.empty() && candidates_.back().depth > depth) {
      const int level = candidates_.back().depth;
      size_t first = candidates_.size();
      while (first > 0 && candidates_[first - 1].depth == level) --first;
      decide_group(first);
      candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(first), candidates_.end());
    }
  }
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

// The walk of a bundle handed to a worker: its root was visited and entered by the scan of the
// roots, and the depths below it are the ones that scan would have seen.
class bundle_walk : public walk_visitor {
 public:
  explicit bundle_walk(scanner* s) : s_(*s) {}
  // The walk is told the root's status and depth (walk_args::root_status and depth): what the folder
  // open must be, and the depths the scan of the roots gave.
  walk_step visit(const walk_entry& entry) override { return entry.is_root() ? walk_step::proceed : s_.visit(entry); }
  walk_step enter(int fd, const walk_entry& entry) override {
    return entry.is_root() ? walk_step::proceed : s_.enter(fd, entry);
  }
  void leave(const walk_entry& entry) override {
    if (!entry.is_root()) s_.leave(entry);
  }

 private:
  scanner& s_;
};

void scan_bundle(const std::shared_ptr<bundle_task>& task, const scan_settings& s, shared_figures* shared,
                 work_pool* strip_pool, std::mutex* mutex, std::condition_variable* done) {
  std::vector<std::string>* const saved = captured_messages;
  {
    const scan_observer none;
    scanner scan(s, task->out, shared, strip_pool, none);
    scan.set_out(task->out);
    scan.start_in_bundle(*task);
    bundle_walk inside(&scan);
    walk_args args{task->folder.get(), ".", task->path.c_str()};
    args.check_cancel = false;
    args.visitor = &inside;
    args.root_status = &task->st;
    args.depth = task->frame.depth;
    walk(scan_cx(), args);
    scan.end_walk();
  }
  captured_messages = saved;
  task->folder.reset();
  {
    std::lock_guard<std::mutex> hold(*mutex);
    task->out->done = true;
  }
  done->notify_all();
}

bool scanner::hand_out(int fd, const walk_entry& entry, const bundle_frame& frame) {
  if (bundle_pool_ == nullptr) return false;
  auto task = std::make_shared<bundle_task>();
  // The folder examined and open, not its name again.
  task->folder = unique_fd(os.open_at(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!task->folder.valid()) return false;  // scanned here, then
  task->path = *entry.path;
  task->st = *entry.status();
  task->frame = frame;
  task->root_dev = root_dev_;
  // Not too many parts wait for one before them that takes long.
  for (;;) {
    merge_done_parts();
    if (parts_.size() < parts_held_ || *s_.stop != 0) break;
    std::unique_lock<std::mutex> hold(parts_mutex_);
    part_done_.wait_for(hold, std::chrono::milliseconds(100), [&] { return parts_.front()->done.load(); });
    hold.unlock();
    report();
  }
  // A folder's localizations may lie on both sides of the bundle: each is decided, and put in its
  // place, once the folder is left, whichever part is being filled then.
  flush_figures();
  out_->done = true;
  parts_.push_back(std::make_unique<part>());
  task->out = parts_.back().get();
  parts_.push_back(std::make_unique<part>());
  set_out(parts_.back().get());
  const scan_settings& s = s_;
  shared_figures* shared = &shared_;
  work_pool* strips = strip_pool_;
  std::mutex* mutex = &parts_mutex_;
  std::condition_variable* done = &part_done_;
  const bool handed =
      bundle_pool_->run([task, &s, shared, strips, mutex, done] { scan_bundle(task, s, shared, strips, mutex, done); },
                        [this] {
                          report();
                          return *s_.stop == 0;
                        });
  if (!handed) {
    task->out->out.interrupted = true;
    task->out->done = true;
  }
  return true;
}

// Puts every part at the front that is done into the merged part, in the scan's order: its items
// and notes after those already there, and what points into them (the strips, the files) with them.
void merge_part(part& from, part& into) {
  plan& a = into.out;
  plan& b = from.out;
  const size_t items_at = a.items.size(), messages_at = a.messages.size(), refused_at = a.refused.size(),
               blocked_at = a.blocked.size(), excluded_at = a.excluded_trees.size();
  auto shift = [&](file_expectation& e) {
    if (e.arch_item >= 0) e.arch_item += static_cast<int>(items_at);
    if (e.strip_item >= 0) e.strip_item += static_cast<int>(items_at);
  };
  for (std::unique_ptr<strip_job>& j : from.strips) {
    j->item_at += items_at;
    j->messages_at += messages_at;
    j->refused_at += refused_at;
    j->blocked_at += blocked_at;
    j->excluded_at += excluded_at;
    shift(j->expect);
    into.strips.push_back(std::move(j));
  }
  for (size_t d : from.dropped_items) into.dropped_items.push_back(d + items_at);
  std::move(b.items.begin(), b.items.end(), std::back_inserter(a.items));
  for (auto& [path, e] : b.files) {
    shift(e);
    a.files[path] = e;
  }
  auto append = [](auto& to, auto& more) { std::move(more.begin(), more.end(), std::back_inserter(to)); };
  append(a.messages, b.messages);
  if (a.messages.size() > 1000) a.messages.resize(1000);
  append(a.refused, b.refused);
  append(a.blocked, b.blocked);
  append(a.excluded_trees, b.excluded_trees);
  append(a.unrunnable, b.unrunnable);
  append(a.unreadable, b.unreadable);
  for (const plan_note& n : b.other_volumes) note_other_volume(a, n.path);
  a.signed_folders += b.signed_folders;
  a.protected_folders += b.protected_folders;
  a.sole_localizations += b.sole_localizations;
  a.holding_excluded += b.holding_excluded;
  a.hard_linked += b.hard_linked;
  a.skipped_bundles += b.skipped_bundles;
  a.self_checking_bundles += b.self_checking_bundles;
  a.refused_files += b.refused_files;
  a.in_cloud_files += b.in_cloud_files;
  a.in_cloud_bytes += b.in_cloud_bytes;
  a.interrupted = a.interrupted || b.interrupted;
  append(into.chosen, from.chosen);
  from.chosen.clear();
  into.sealed_kept.insert(from.sealed_kept.begin(), from.sealed_kept.end());
  into.sealed_chosen.insert(from.sealed_chosen.begin(), from.sealed_chosen.end());
  into.identifiers.merge(from.identifiers);
}

void scanner::merge_done_parts() {
  while (!parts_.empty() && parts_.front()->done.load()) {
    merge_part(*parts_.front(), *merged_);
    parts_.pop_front();
  }
}

void scanner::finish() {
  out_->done = true;
  (void)bundle_pool_->finish([this] {
    merge_done_parts();
    report();
    return *s_.stop == 0;
  });
  merge_done_parts();
  // After a stop, the parts of bundles never scanned are done, and empty.
  for (; !parts_.empty(); parts_.pop_front()) merge_part(*parts_.front(), *merged_);
  set_out(merged_);
  progress_.bundle.clear();
  finish_strips();
  captured_messages = nullptr;
}

// Decides the localization folders of one folder, candidates_[first] and on, once every one of them
// is known: those chosen are kept, with their entries, and the others only counted.
void scanner::decide_group(size_t first) {
  std::vector<candidate*> wanted;
  size_t others = 0;
  const bool in_bundle = candidates_[first].in_bundle;
  for (size_t i = first; i < candidates_.size(); ++i) {
    candidate* c = &candidates_[i];
    bool want = c->counted;
    bool is_protected = want && (is_base_stem(c->stem) || is_development_folder(c->stem, c->development));
    if (want && is_protected) {
      ++p_->protected_folders;
      want = false;
    }
    if (want && c->holds_excluded) {
      ++p_->holding_excluded;
      want = false;
    }
    if (want && c->sealed && !s_.o.include_signed) {
      ++p_->signed_folders;
      want = false;
    }
    if (want)
      wanted.push_back(c);
    else
      ++others;
  }
  if (!wanted.empty() && others == 0 && in_bundle) {
    // Never leave a bundle without any localization at all.
    p_->sole_localizations += wanted.size();
    wanted.clear();
  }
  for (size_t i = first; i < candidates_.size(); ++i) {
    candidate& c = candidates_[i];
    const bool chosen = std::find(wanted.begin(), wanted.end(), &c) != wanted.end();
    if (c.sealed && c.bundle >= 0) (chosen ? out_->sealed_chosen : out_->sealed_kept).insert(c.bundle);
    if (!chosen) continue;
    removal& r = c.found;
    if (!s_.o.trash) {
      // Known here, on the worker, rather than one after another once the scan is done.
      std::string blocker = removal_blocker(r, false);
      if (!blocker.empty()) r.noted().blocker = std::move(blocker);
      r.blocker_known = true;
    }
    if (!r.note(&removal_notes::blocker).empty()) {
      r.tree = {};
      std::vector<entry_identity>().swap(r.identities);  // "= {}" would keep its capacity
    } else {
      r.tree.names.shrink_to_fit();
      r.tree.entries.shrink_to_fit();
      r.identities.shrink_to_fit();
    }
    out_->chosen.push_back(std::move(r));
  }
}

void scanner::examine_file(const walk_entry& entry) {
  const std::string& path = *entry.path;
  if (os.is_dataless(*entry.status())) {
    count_in_cloud(*entry.status());
    return;
  }
  checked_file file = open_examined_file(scan_cx(), entry.dirfd, entry.name, entry.status());
  if (!file.ok()) return;
  unique_fd fd = std::move(file.fd);
  const struct stat& st = file.st;
  uint8_t first[4];
  if (os.read_at(fd.get(), first, sizeof first, 0) != static_cast<ssize_t>(sizeof first)) return;
  const uint32_t magic = magic_word(first);
  if (!is_universal_magic(magic) && !(s_.strip && is_strippable_magic(magic))) return;
  if (st.st_nlink > 1) {
    // Left whole: rewriting one name would free nothing. It is kept out of the helper's walks as
    // well, since the run may remove its other names first and leave it with one.
    ++p_->hard_linked;
    p_->excluded_trees.push_back(path);
    return;
  }
  plan_rewrites(path, std::move(fd), st, magic);
}

void scanner::plan_rewrites(const std::string& path, unique_fd fd, const struct stat& st, uint32_t magic) {
  int number = fd.get();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  byte_source in = descriptor_source(os, &number, size);
  file_expectation expect;
  thin_plan thinned;
  bool changes = false;
  uint64_t thinned_disk = disk_of(st);
  if (is_universal_magic(magic) && s_.thinning) {
    if (!add_thinning(in, path, st, &thinned, &thinned_disk, &expect)) return;
    changes = expect.arch_item >= 0;
  }
  if (s_.strip && is_strippable_magic(magic) && (changes || file_signature(scan_cx(), in) == signature_state::none)) {
    // The strip program works on the file as the thinning left it; a signed one is never stripped,
    // unless thinning takes its signed slices away.
    auto job = std::make_unique<strip_job>();
    job->path = path;
    job->st = st;
    job->number = fd.get();
    job->fd = std::move(fd);
    job->in = descriptor_source(os, &job->number, size);
    job->thinned_first = changes;
    job->thinned = std::move(thinned);
    job->base_size = changes ? job->thinned.out_size : size;
    job->thinned_disk = thinned_disk;
    job->block = block_of(st);
    job->bundle = outer_bundle();
    job->expect = expect;
    queue_strip(std::move(job));
    return;
  }
  finish_unstripped_file(path, st, expect);
}

bool scanner::add_thinning(const byte_source& in, const std::string& path, const struct stat& st, thin_plan* thinned,
                           uint64_t* thinned_disk, file_expectation* expect) {
  switch (plan_file_thinning(in, path, st, thinned, thinned_disk)) {
    case file_thinning::kept_away:
      return false;  // named in the plan; no walk of the helper goes near it
    case file_thinning::refused:
      break;  // named in the plan; the helper refuses it too, and may still strip it
    case file_thinning::unchanged:
      expect->thin_record = true;
      break;
    case file_thinning::changes:
      expect->thin_record = true;
      expect->arch_item = static_cast<int>(p_->items.size());
      p_->items.push_back(plan_item{kind::architectures, path, static_cast<uint64_t>(st.st_size) - thinned->out_size,
                                    saturating_minus(disk_of(st), *thinned_disk), outer_bundle(), st.st_dev, st.st_ino,
                                    disk_of(st)});
      break;
  }
  return true;
}

void scanner::finish_unstripped_file(const std::string& path, const struct stat& st, const file_expectation& expect) {
  file_notes notes;
  finish_file(path, st, expect, nullptr, &notes);
  p_->refused.insert(p_->refused.end(), notes.refused.begin(), notes.refused.end());
  p_->refused_files += notes.refused_files;
  p_->blocked.insert(p_->blocked.end(), notes.blocked.begin(), notes.blocked.end());
  p_->excluded_trees.insert(p_->excluded_trees.end(), notes.excluded.begin(), notes.excluded.end());
}

void scanner::finish_file(const std::string& path, const struct stat& st, file_expectation expect,
                          const strip_job* strip, file_notes* notes) {
  if (strip != nullptr) {
    if (strip->measured && strip->stripped < strip->base_size &&
        !strip_takes_more_space(path, strip->stripped, strip->thinned_disk, notes)) {
      // What the strip program writes has no holes.
      expect.strip_item = static_cast<int>(strip->item_at);
      p_->items[strip->item_at] =
          plan_item{kind::stripping,
                    path,
                    strip->base_size - strip->stripped,
                    saturating_minus(strip->thinned_disk, round_up(strip->stripped, strip->block)),
                    strip->bundle,
                    st.st_dev,
                    st.st_ino,
                    disk_of(st)};
    } else {
      out_->dropped_items.push_back(strip->item_at);
    }
  }
  if (expect.arch_item >= 0 || expect.strip_item >= 0) {
    const std::string blocker = rewrite_blocker(path, st);
    if (!blocker.empty()) {
      // Planned, then found impossible: kept out of the helper's walks and named instead.
      for (int item : {expect.arch_item, expect.strip_item}) {
        if (item >= 0) out_->dropped_items.push_back(static_cast<size_t>(item));
      }
      notes->blocked.push_back(plan_note{path, blocker});
      notes->excluded.push_back(path);
      return;
    }
  }
  if (expect.thin_record || expect.strip_item >= 0) p_->files[path] = expect;
}

void scanner::queue_strip(std::unique_ptr<strip_job> job) {
  job->item_at = p_->items.size();
  p_->items.push_back(plan_item{kind::stripping, job->path, 0, 0, job->bundle});  // until it is measured
  job->messages_at = p_->messages.size();
  job->refused_at = p_->refused.size();
  job->blocked_at = p_->blocked.size();
  job->excluded_at = p_->excluded_trees.size();
  strip_job* j = job.get();
  out_->strips.push_back(std::move(job));
  ++shared_.strips_to_measure;
  std::vector<strip_job*> full;
  {
    std::lock_guard<std::mutex> hold(shared_.batch_mutex);
    shared_.batch.push_back(j);
    if (shared_.batch.size() >= strip_batch_size) full.swap(shared_.batch);
  }
  if (!full.empty()) measure_batch(std::move(full));
}

void scanner::measure_batch(std::vector<strip_job*> jobs) {
  // It may be measured after this scanner is gone (a worker's, once its bundle is scanned).
  auto measure = [shared = &shared_, jobs = std::move(jobs)] {
    std::vector<strip_measurement> batch;
    for (strip_job* j : jobs) {
      auto fill = [j](int out, uint64_t* written) {
        if (j->thinned_first) return write_thinned(scan_cx(), j->in, j->thinned, out, j->path.c_str(), written);
        return copy_file_data(scan_cx(), j->in, j->number, out, j->base_size, j->path.c_str(), written);
      };
      batch.push_back({fill, j->base_size, j->path.c_str(), [j] { captured_messages = &j->notes.messages; }});
    }
    std::vector<std::string>* const saved = captured_messages;
    if (!strip_stopped()) measure_strips(scan_cx(), &batch, strip_stopped);
    captured_messages = saved;
    for (size_t i = 0; i < jobs.size(); ++i) {
      strip_job* j = jobs[i];
      j->measured = batch[i].measured && !strip_stopped();
      j->stripped = batch[i].stripped;
      j->fd.reset();  // measured: the descriptor is not needed any more
      if (j->measured && j->stripped < j->base_size) shared->strip_saving += j->base_size - j->stripped;
      ++shared->strips_measured;
    }
  };
  (void)strip_pool_->run(measure, [this] {
    report();
    return *s_.stop == 0;
  });
}

void scanner::finish_strips() {
  // Every scanner has found all it will: what waits for a full batch is measured now.
  std::vector<strip_job*> rest;
  {
    std::lock_guard<std::mutex> hold(shared_.batch_mutex);
    rest.swap(shared_.batch);
  }
  if (!rest.empty()) measure_batch(std::move(rest));
  (void)strip_pool_->finish([this] {
    report();
    return *s_.stop == 0;
  });
  std::vector<std::pair<size_t, const std::vector<std::string>*>> messages, excluded;
  std::vector<std::pair<size_t, const std::vector<plan_note>*>> refused, blocked;
  for (const std::unique_ptr<strip_job>& j : out_->strips) {
    finish_file(j->path, j->st, j->expect, j.get(), &j->notes);
    p_->refused_files += j->notes.refused_files;
    messages.emplace_back(j->messages_at, &j->notes.messages);
    refused.emplace_back(j->refused_at, &j->notes.refused);
    blocked.emplace_back(j->blocked_at, &j->notes.blocked);
    excluded.emplace_back(j->excluded_at, &j->notes.excluded);
  }
  splice_in(&p_->messages, messages);
  if (p_->messages.size() > 1000) p_->messages.resize(1000);
  splice_in(&p_->refused, refused);
  splice_in(&p_->blocked, blocked);
  splice_in(&p_->excluded_trees, excluded);
  drop_items(out_->dropped_items);
  out_->strips.clear();
}

// Takes out of plan::items the ones held for what turned out not to be, renumbering what points at
// the rest (only the files' expectations do while the scan runs).
void scanner::drop_items(const std::vector<size_t>& items) {
  if (items.empty()) return;
  std::vector<bool> drop(p_->items.size(), false);
  for (size_t i : items) drop[i] = true;
  std::vector<int> renumber(p_->items.size(), -1);
  std::vector<plan_item> kept;
  for (size_t i = 0; i < p_->items.size(); ++i) {
    if (drop[i]) continue;
    renumber[i] = static_cast<int>(kept.size());
    kept.push_back(std::move(p_->items[i]));
  }
  p_->items = std::move(kept);
  for (auto& [path, e] : p_->files) {
    if (e.arch_item >= 0) e.arch_item = renumber[static_cast<size_t>(e.arch_item)];
    if (e.strip_item >= 0) e.strip_item = renumber[static_cast<size_t>(e.strip_item)];
  }
}

// Why a file that is to be rewritten can't be, or "": the new file is made in its folder, and a
// file of another user would become the runner's, losing its set-id bits.
std::string rewrite_blocker(const std::string& path, const struct stat& st) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const bool root = ::geteuid() == 0;
  if (is_denied(parent, W_OK | X_OK)) return "no permission to change " + parent + (root ? "" : " (run with sudo)");
  if (!root && st.st_uid != ::geteuid())
    return "it belongs to another user; rewriting it would make it yours (run with sudo)";
  return "";
}

// Plans the thinning of one universal file as the helper will do it, and says, in plain words, why
// it is refused when it is. `*disk` is the space the thinned file will take.
scanner::file_thinning scanner::plan_file_thinning(const byte_source& in, const std::string& path,
                                                   const struct stat& st, thin_plan* thinned, uint64_t* disk) {
  const size_t logged = p_->messages.size();
  fat_layout before;
  const bool readable = fat_read_layout(scan_cx(), in, path.c_str(), &before) == fat_read::sound;
  p_->messages.resize(logged);  // plan_thinning reads it again and says the same
  thin_plan_result r = plan_thinning(scan_cx(), in, path.c_str(), s_.arch_removals, thinned);
  auto refuse = [&](std::string reason) {
    ++p_->refused_files;
    p_->refused.push_back(plan_note{path, std::move(reason)});
    return file_thinning::refused;
  };
  if (r == thin_plan_result::refused) {
    if (readable && before.slices.empty()) return refuse("its universal header lists no architectures at all");
    if (readable && thinned->layout.slices.empty())
      return refuse("holds only " + names_of(before.slices) + "; removing " +
                    (before.slices.size() == 1   ? "it"
                     : before.slices.size() == 2 ? "both"
                                                 : "all of them") +
                    " would leave nothing");
    std::string said;
    for (size_t i = logged; i < p_->messages.size(); ++i) {
      // The helper's last word, "must be a fat file", adds nothing to the reason before it.
      if (i + 1 == p_->messages.size() && i > logged && p_->messages[i].find("must be a fat file") != std::string::npos)
        continue;
      said += (said.empty() ? "" : "; ") + p_->messages[i];
    }
    return refuse(readable ? "can't be thinned: " + said : "its universal header is damaged: " + said);
  }
  if (r == thin_plan_result::unchanged) return file_thinning::unchanged;
  const rewrite_space space = planned_space(in, *thinned, *static_cast<const int*>(in.context), block_of(st));
  // The replace step refuses a result that would take more space than the file does.
  if (space.written > disk_of(st))
    return refuse(
        "thinning it would take more disk space than the file does (its slices overlap, or it is compressed)");
  if (!s_.o.allow_unrunnable && readable &&
      std::any_of(before.slices.begin(), before.slices.end(),
                  [&](const fat_slice& s) { return is_runnable_slice(s, s_.apple_silicon); }) &&
      std::none_of(thinned->layout.slices.begin(), thinned->layout.slices.end(),
                   [&](const fat_slice& s) { return is_runnable_slice(s, s_.apple_silicon); })) {
    p_->unrunnable.push_back(plan_note{
        path, "would keep only " + names_of(thinned->layout.slices) + ", which no current Mac of this kind runs"});
    p_->excluded_trees.push_back(path);
    return file_thinning::kept_away;
  }
  *disk = space.disk;
  return file_thinning::changes;
}

// The sizes of a listed item, as a deletion reports them: every file, link and folder in it.
// A volume mounted inside it is not entered (without --cross-volumes), as the helper will not.
class listed_sizer : public walk_visitor {
 public:
  listed_sizer(removal* r, const ctl_options& o, plan* p) : r_(*r), o_(o), p_(*p) {}
  walk_step visit(const walk_entry& entry) override {
    const struct stat* st = entry.status();
    if (st == nullptr) return walk_step::prune;
    if (entry.depth == 0) item_dev_ = st->st_dev;
    if (entry.depth > 0 && is_other_volume(o_, *st, item_dev_)) {
      note_other_volume(p_, *entry.path);
      if (r_.note(&removal_notes::holds_mount).empty()) r_.noted().holds_mount = *entry.path;
      return walk_step::prune;
    }
    add_entry(&r_, &folders_, *entry.path, *st, entry.depth);
    return S_ISDIR(st->st_mode) ? walk_step::proceed : walk_step::prune;
  }

 private:
  removal& r_;
  const ctl_options& o_;
  plan& p_;
  dev_t item_dev_ = 0;
  folder_modes folders_;
};

// In a folder with the sticky bit, only the owner of an entry or of the folder may remove it: an
// entry of another user there stays (and the folders above it with it). Root may remove anything.
// With `item_only` (a move, which takes the item whole), only the item itself is looked at.
std::string sticky_blocker(const removal& r, const std::string& parent, const char* sudo, bool item_only) {
  const uid_t me = ::geteuid();
  if (me == 0 || r.tree.entries.empty()) return "";
  struct stat above;
  if (::lstat(parent.c_str(), &above) == 0 && (above.st_mode & S_ISVTX) != 0 && r.owner != me && above.st_uid != me)
    return r.path + " belongs to another user, in a folder where only owners may remove things" + sudo;
  const std::string& sticky = r.note(&removal_notes::sticky_entry);
  if (item_only || sticky.empty()) return "";
  return sticky + " belongs to another user, in a folder where only owners may remove things" + sudo;
}

// Why the helper could not do `r`, or "" when nothing stands in its way that can be seen now.
std::string removal_blocker(const removal& r, bool trash) {
  const std::string& path = r.path;
  if (r.holds_special) return "it holds a device, FIFO or socket, which is never removed";
  // A move takes the folder whole, the mount with it; a deletion would have to empty the volume.
  if (!trash && !r.note(&removal_notes::holds_mount).empty())
    return "it holds " + r.note(&removal_notes::holds_mount) +
           ", where another volume is mounted, which is never entered (-t moves it whole)";
  const size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const char* sudo = ::geteuid() == 0 ? "" : " (run with sudo)";
  if (is_denied(parent, W_OK | X_OK)) return "no permission to change " + parent + sudo;
  const bool has_self = !r.identities.empty();
  if (trash) {
    // The trash keeps to the platform's path limit; a longer path is left where it is.
    if (path.size() >= 1024) return "its path is too long to be moved to the trash";
    const bool directory = has_self && r.identities.front().directory;
    if (directory && is_denied(path, W_OK)) return "no permission to move " + path + sudo;
    std::string trash_folder = trash_folder_for(scan_cx(), path);
    if (trash_folder.empty()) return "there is no trash for it";
    if (trash_folder.size() + (path.size() - slash) >= 1024) return "its name is too long for the trash";
    struct stat at;
    std::string holder = trash_folder;
    while (::stat(holder.c_str(), &at) != 0 && holder.size() > 1) holder = holder.substr(0, holder.rfind('/'));
    if (::stat(holder.c_str(), &at) != 0 || !has_self || at.st_dev != devices.device(r.identities.front().device))
      return "the trash (" + trash_folder + ") is on another volume; it can only be deleted";
    return sticky_blocker(r, parent, sudo, true);
  }
  for (const removed_tree::entry& e : r.tree.entries) {
    if ((e.flags & removed_tree::folder) == 0) continue;
    const std::string folder = path_of(r.path, r.tree, e);
    if (is_denied(folder, R_OK | W_OK | X_OK)) return "no permission to change " + folder + sudo;
  }
  return sticky_blocker(r, parent, sudo, false);
}

// An entry inside a listed item (listed first) counts there, not for a removal that also holds it.
void mark_entries_in_listed(removal& r, const std::vector<std::string>& listed_taken,
                            std::unique_ptr<tree_set>* in_listed) {
  if (!*in_listed) *in_listed = std::make_unique<tree_set>(listed_taken);
  for (removed_tree::entry& e : r.tree.entries) {
    if ((*in_listed)->contains(path_of(r.path, r.tree, e))) e.flags |= removed_tree::counted_elsewhere;
  }
}

// Puts the removals nothing stands in the way of in the plan, as items, and names the others;
// returns those taken, in the order of plan::removals.
std::vector<removal*> take_removals(plan& p, const std::vector<removal*>& removals, bool trash) {
  p.items.reserve(p.items.size() + removals.size());
  std::vector<removal*> taken;
  std::vector<std::string> listed_taken;
  std::unique_ptr<tree_set> in_listed;
  for (removal* each : removals) {
    removal& r = *each;
    std::string blocker = r.blocker_known ? r.note(&removal_notes::blocker) : removal_blocker(r, trash);
    if (!blocker.empty()) {
      p.blocked.push_back(plan_note{r.path, blocker});
      if (r.what == kind::languages) p.excluded_trees.push_back(r.path);
      continue;
    }
    if (r.what == kind::listed)
      listed_taken.push_back(r.path);
    else if (!listed_taken.empty())
      mark_entries_in_listed(r, listed_taken, &in_listed);
    plan_item item{r.what, std::move(r.path), 0, 0, r.bundle};
    if (!r.identities.empty()) {
      item.dev = devices.device(r.identities.front().device);
      item.ino = r.identities.front().ino;
    }
    p.removals.push_back(p.items.size());
    p.items.push_back(std::move(item));
    taken.push_back(&r);
  }
  return taken;
}

// An entry of one of the removals taken: the removal's place in plan::removals, and the entry's in
// its tree.
struct entry_at {
  uint32_t removal, entry;
};
const entry_identity& identity_of(const std::vector<removal*>& taken, const entry_at& a) {
  return taken[a.removal]->identities[a.entry];
}

// Every entry still to count, ordered by inode and then as found: those of one inode side by side,
// the first found first.
std::vector<entry_at> entries_by_inode(const std::vector<removal*>& taken) {
  std::vector<entry_at> order;
  for (size_t k = 0; k < taken.size(); ++k) {
    const std::vector<removed_tree::entry>& entries = taken[k]->tree.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      if ((entries[i].flags & removed_tree::counted_elsewhere) == 0)
        order.push_back(entry_at{static_cast<uint32_t>(k), static_cast<uint32_t>(i)});
    }
  }
  std::sort(order.begin(), order.end(), [&](const entry_at& x, const entry_at& y) {
    const entry_identity& a = identity_of(taken, x);
    const entry_identity& b = identity_of(taken, y);
    if (a.ino != b.ino) return a.ino < b.ino;
    if (a.device != b.device) return a.device < b.device;
    return x.removal != y.removal ? x.removal < y.removal : x.entry < y.entry;
  });
  return order;
}

int item_of(const plan& p, const entry_at& a) { return static_cast<int>(p.removals[a.removal]); }

// An entry with an inode of its own frees its space itself, unless it has links outside the
// removed items.
void count_own_inode(plan& p, const std::vector<removal*>& taken, const entry_at& a, bool trash) {
  removal& holder = *taken[a.removal];
  removed_tree::entry& e = holder.tree.entries[a.entry];
  plan_item& item = p.items[static_cast<size_t>(item_of(p, a))];
  const entry_identity& id = identity_of(taken, a);
  if (!id.directory && id.links > 1) e.disk = 0;
  item.bytes += e.bytes;
  holder.tree.disk += e.disk;
  if (!trash) item.disk_bytes += e.disk;
}

// The entries order[first, end), links of one inode: its bytes count once, for the first link; its
// space once every link is gone. Each is then found by its path in plan::entries.
void count_shared_inode(plan& p, const std::vector<removal*>& taken, const std::vector<entry_at>& order, size_t first,
                        size_t end, bool trash) {
  const removed_tree::entry& head = taken[order[first].removal]->tree.entries[order[first].entry];
  plan_item& holder_item = p.items[static_cast<size_t>(item_of(p, order[first]))];
  const entry_identity& last = identity_of(taken, order[end - 1]);
  const uint32_t links = static_cast<uint32_t>(end - first);
  const int inode = static_cast<int>(p.inodes.size());
  p.inodes.push_back(inode_share{head.disk, links, last.directory || links >= last.links, item_of(p, order[first])});
  for (size_t n = first; n < end; ++n) {
    removal& r = *taken[order[n].removal];
    removed_tree::entry& e = r.tree.entries[order[n].entry];
    const uint64_t bytes = n == first ? e.bytes : 0;
    const int item = item_of(p, order[n]);
    p.entries[path_of(p.items[static_cast<size_t>(item)].path, r.tree, e)] = entry_share{bytes, inode, item, 0};
    p.items[static_cast<size_t>(item)].bytes += bytes;
    e.flags |= removed_tree::counted_elsewhere;
  }
  if (p.inodes.back().all_links && !trash) holder_item.disk_bytes += head.disk;
}

void count_entries(plan& p, const std::vector<removal*>& taken, bool trash) {
  const std::vector<entry_at> order = entries_by_inode(taken);
  auto same_inode = [&](const entry_at& x, const entry_at& y) {
    return identity_of(taken, x).ino == identity_of(taken, y).ino &&
           identity_of(taken, x).device == identity_of(taken, y).device;
  };
  for (size_t first = 0; first < order.size();) {
    size_t end = first + 1;
    while (end < order.size() && same_inode(order[end], order[first])) ++end;
    if (end == first + 1)
      count_own_inode(p, taken, order[first], trash);
    else
      count_shared_inode(p, taken, order, first, end, trash);
    first = end;
  }
}

// Keeps the trees of the removals taken, each sorted by name: the helper's records are matched to
// them by their paths from now on.
void keep_removed_trees(plan& p, const std::vector<removal*>& taken) {
  p.removed_trees.reserve(taken.size());
  for (removal* r : taken) {
    std::vector<entry_identity>().swap(r->identities);
    r->path = {};
    removed_tree& t = r->tree;
    std::sort(t.entries.begin(), t.entries.end(), [&](const removed_tree::entry& a, const removed_tree::entry& b) {
      return std::strcmp(t.name(a), t.name(b)) < 0;
    });
    p.removed_trees.push_back(std::move(t));
  }
}

// Adds the removals to the plan. An entry counts once, for the innermost item that holds it; a file
// with several links counts its bytes once, and its disk space only when every link goes.
void add_removals(plan& p, const std::vector<removal*>& removals, bool trash) {
  const std::vector<removal*> taken = take_removals(p, removals, trash);
  count_entries(p, taken, trash);
  keep_removed_trees(p, taken);
}

}  // namespace

const removed_tree::entry* removed_tree::find(std::string_view relative) const {
  auto at = std::lower_bound(entries.begin(), entries.end(), relative,
                             [&](const entry& e, std::string_view n) { return n.compare(name(e)) > 0; });
  if (at == entries.end() || relative != name(*at) || (at->flags & counted_elsewhere) != 0) return nullptr;
  return &*at;
}

void removal_index::build(const std::vector<plan_item>& items, const std::vector<size_t>& which) {
  slots_.clear();
  if (which.empty()) return;
  size_t size = 2;
  while (size < 2 * which.size()) size *= 2;
  slots_.assign(size, -1);
  for (size_t index : which) slots_[slot_of(items, items[index].path)] = static_cast<int32_t>(index);
}

// Where `path` is in the table, or the free slot it would take.
size_t removal_index::slot_of(const std::vector<plan_item>& items, std::string_view path) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = std::hash<std::string_view>{}(path)&mask;; at = (at + 1) & mask) {
    const int32_t index = slots_[at];
    if (index < 0 || items[static_cast<size_t>(index)].path == path) return at;
  }
}

int removal_index::find(const std::vector<plan_item>& items, std::string_view path) const {
  return slots_.empty() ? -1 : slots_[slot_of(items, path)];
}

void removal_index::renumber(const std::vector<int>& number) {
  for (int32_t& index : slots_) {
    if (index >= 0) index = number[static_cast<size_t>(index)];
  }
}

bool plan::find_entry(const std::string& path, entry_share* share) const {
  if (!entries.empty()) {
    auto found = entries.find(path);
    if (found != entries.end()) {
      *share = found->second;
      return true;
    }
  }
  if (removal_items.empty() || removed_trees.size() != removals.size()) return false;
  // The innermost removed item that holds it, by its path: the ones around it come after.
  std::string item = path;
  for (;;) {
    if (const int whole = removal_item(item); whole >= 0) {
      const size_t index = static_cast<size_t>(whole);
      const auto k = std::lower_bound(removals.begin(), removals.end(), index);
      if (k != removals.end() && *k == index) {
        size_t cut = item.size();
        if (cut < path.size() && path[cut] == '/') ++cut;
        const removed_tree& tree = removed_trees[static_cast<size_t>(k - removals.begin())];
        if (const removed_tree::entry* e = tree.find(std::string_view(path).substr(cut))) {
          *share = entry_share{e->bytes, -1, whole, e->disk};
          return true;
        }
      }
    }
    const size_t slash = item.rfind('/');
    if (slash == std::string::npos || item == "/") return false;
    item.resize(slash == 0 ? 1 : slash);
  }
}

const char* kind_name(kind k) {
  switch (k) {
    case kind::languages:
      return "languages";
    case kind::architectures:
      return "architectures";
    case kind::stripping:
      return "stripping";
    case kind::listed:
      return "listed";
  }
  return "";
}

uint64_t bundle_info::total_bytes() const {
  uint64_t total = 0;
  for (const figures& f : by_kind) total += f.bytes;
  return total;
}

namespace {

// The roots, each once: one given twice, or lying inside another, is scanned with the other.
void merge_roots(const ctl_options& o, plan& p) {
  std::vector<std::string> sorted = o.roots;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& root : o.roots) {
    auto outer = std::find_if(sorted.begin(), sorted.end(), [&](const std::string& r) { return lies_in(root, r); });
    if (*outer != root) {
      p.merged.push_back(plan_note{root, "lies inside " + *outer + ", which is scanned"});
      continue;
    }
    if (std::find(p.roots.begin(), p.roots.end(), root) != p.roots.end()) {
      p.merged.push_back(plan_note{root, "is given more than once; it is scanned once"});
      continue;
    }
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      p.unreadable.push_back(plan_note{root, std::strerror(errno)});
      continue;
    }
    p.roots.push_back(root);
  }
}

// Without --cross-volumes: true when the listed item `path` (absolute, `st` its lstat) is on another
// device than the folder holding it, that is, a volume is mounted there.
bool is_mount_point(const ctl_options& o, const std::string& path, const struct stat& st) {
  const size_t slash = path.rfind('/');
  struct stat holder;
  return ::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &holder) == 0 &&
         is_other_volume(o, st, holder.st_dev);
}

// The listed items, each once: one given twice, or lying inside another listed item, goes with it.
std::vector<removal> size_listed_items(const ctl_options& o, plan& p, const volatile std::sig_atomic_t* stop) {
  std::vector<removal> out;
  for (const std::string& item : o.files) {
    if (*stop != 0) break;
    auto holder = std::find_if(o.files.begin(), o.files.end(),
                               [&](const std::string& f) { return f != item && lies_in(item, f); });
    if (holder != o.files.end()) {
      p.merged.push_back(plan_note{item, "lies inside " + *holder + ", which is removed whole"});
      continue;
    }
    if (std::any_of(out.begin(), out.end(), [&](const removal& r) { return r.path == item; })) {
      p.merged.push_back(plan_note{item, "is given more than once; it is removed once"});
      continue;
    }
    struct stat st;
    if (::lstat(item.c_str(), &st) != 0) {
      p.blocked.push_back(plan_note{item, std::strerror(errno)});
      continue;
    }
    if (is_mount_point(o, item, st)) {
      p.blocked.push_back(plan_note{item, "another volume is mounted here; it is never removed"});
      continue;
    }
    removal r;
    r.path = item;
    r.what = kind::listed;
    listed_sizer sizer(&r, o, &p);
    walk_args args{AT_FDCWD, item.c_str(), item.c_str()};
    args.check_cancel = false;
    args.visitor = &sizer;
    walk(scan_cx(), args);
    out.push_back(std::move(r));
  }
  return out;
}

// What the helper removes first is not also thinned or stripped, and nothing kept out of its walks
// is touched.
void drop_rewrites_not_reached(plan& p) {
  const tree_set kept_away(p.excluded_trees);
  // Everything inside a removed item goes with it.
  auto in_removed = [&](const std::string& path) {
    for (std::string at = path;;) {
      if (p.removal_item(at) >= 0) return true;
      const size_t slash = at.rfind('/');
      if (slash == std::string::npos || at == "/") return false;
      at.resize(slash == 0 ? 1 : slash);
    }
  };
  auto not_reached = [&](const std::string& path) { return kept_away.contains(path) || in_removed(path); };
  std::vector<bool> dropped(p.items.size(), false);
  bool any = false;
  for (size_t i = 0; i < p.items.size(); ++i) {
    const plan_item& item = p.items[i];
    bool rewrite = item.what == kind::architectures || item.what == kind::stripping;
    dropped[i] = rewrite && not_reached(item.path);
    any = any || dropped[i];
  }
  std::vector<int> renumber(p.items.size(), -1);
  std::vector<plan_item> kept;
  kept.reserve(any ? p.items.size() : 0);
  for (size_t i = 0; i < p.items.size(); ++i) {
    if (dropped[i]) continue;
    renumber[i] = static_cast<int>(any ? kept.size() : i);
    if (any) kept.push_back(std::move(p.items[i]));
  }
  if (any) p.items = std::move(kept);
  // Only rewrites were dropped: every removed item keeps a number, and whatever points at one follows.
  p.removal_items.renumber(renumber);
  for (auto& [path, share] : p.entries) share.item = renumber[static_cast<size_t>(share.item)];
  for (inode_share& inode : p.inodes) inode.holder = renumber[static_cast<size_t>(inode.holder)];
  for (size_t& index : p.removals) index = static_cast<size_t>(renumber[index]);
  for (auto it = p.files.begin(); it != p.files.end();) {
    file_expectation& e = it->second;
    if (not_reached(it->first)) {
      it = p.files.erase(it);
      continue;
    }
    if (e.arch_item >= 0) e.arch_item = renumber[static_cast<size_t>(e.arch_item)];
    if (e.strip_item >= 0) e.strip_item = renumber[static_cast<size_t>(e.strip_item)];
    ++it;
  }
}

// A plan with what the options ask of the helper besides removals; stripping is left out when there
// is no strip program.
plan plan_of(const ctl_options& o) {
  plan p;
  p.helper_archs = o.helper_archs;
  p.strip = o.strip;
  struct stat st;
  if (p.strip && ::stat(strip_program, &st) != 0) {
    p.strip = false;
    p.strip_program_missing = true;
  }
  return p;
}

// While the roots and listed items are scanned: what the library logs goes into the plan, not the
// system log, and a stop ends a strip program at once. Put back once the scan is done.
class scan_scope {
 public:
  scan_scope(plan* p, const volatile std::sig_atomic_t* stop) {
    captured_messages = &p->messages;
    strip_stop = stop;
    planner = ::geteuid();
    devices.reset();
  }
  ~scan_scope() {
    captured_messages = nullptr;
    strip_stop = nullptr;
  }
  scan_scope(const scan_scope&) = delete;
  scan_scope& operator=(const scan_scope&) = delete;
};

scan_settings settings_for(const ctl_options& o, const plan& p, const volatile std::sig_atomic_t* stop,
                           const std::vector<std::string>& listed) {
  scan_settings settings{o,  stop, tree_set(o.excludes), tree_set(listed), !listed.empty(), false, false, false,
                         {}, false};
  settings.languages = !o.remove_languages.empty() || !o.keep_languages.empty();
  settings.thinning = !p.helper_archs.empty();
  settings.strip = p.strip;
  for (const std::string& a : p.helper_archs) {
    if (const arch_entry* e = find_arch(a.c_str())) settings.arch_removals.push_back(*e);
  }
  settings.apple_silicon = host_is_apple_silicon();
  return settings;
}

// Walks the roots, `*p` being the plan so far, handing the outermost bundles to workers: every part
// is brought together in `merged`, in the scan's order, the plan in merged->out.
void scan_roots(const ctl_options& o, const volatile std::sig_atomic_t* stop, const scan_observer& observe,
                unsigned workers, const std::vector<removal>& listed_items, plan* p, part* merged) {
  std::vector<std::string> listed;
  for (const removal& r : listed_items) listed.push_back(r.path);
  const scan_settings settings = settings_for(o, *p, stop, listed);
  // Settled here, before any worker asks for them at once with another.
  (void)private_temp_base();
  (void)scan_cx().budget.limit();
  // What killed runs left where strips are measured goes first, once.
  if (p->strip) remove_stale_private_dirs(scan_cx());
  if (workers == 0) workers = default_workers();
  work_pool strip_pool(p->strip ? workers : 1);
  work_pool bundle_pool(workers);
  shared_figures shared;
  merged->out = std::move(*p);
  scanner scan(settings, merged, &shared, &strip_pool, observe);
  scan.hand_out_bundles(&bundle_pool, &merged->out, merged, 64 * static_cast<size_t>(workers));
  for (const std::string& root : merged->out.roots) {
    if (*stop != 0) break;
    walk_args args{AT_FDCWD, root.c_str(), root.c_str()};
    args.check_cancel = false;
    args.visitor = &scan;
    walk(scan_cx(), args);
    scan.end_walk();
  }
  scan.finish();
}

// Listed items first: an entry inside one that lies in a localization folder counts for it. Then
// the localization folders in the order of the folders holding them, each folder's as found.
std::vector<removal*> removal_order(std::vector<removal>& listed_items, std::deque<removal>& chosen) {
  std::vector<removal*> in_order;
  for (removal& r : listed_items) in_order.push_back(&r);
  const size_t listed_count = in_order.size();
  for (removal& r : chosen) in_order.push_back(&r);
  auto parent = [](const removal* r) { return std::string_view(r->path).substr(0, r->path.rfind('/')); };
  std::stable_sort(in_order.begin() + static_cast<std::ptrdiff_t>(listed_count), in_order.end(),
                   [&](const removal* a, const removal* b) { return parent(a) < parent(b); });
  return in_order;
}

// The helper is given only the files to change: one that needs no change is not visited at all.
void drop_unchanged_files(plan& p) {
  for (auto it = p.files.begin(); it != p.files.end();) {
    if (it->second.arch_item < 0 && it->second.strip_item < 0)
      it = p.files.erase(it);
    else
      ++it;
  }
}

void add_totals(plan& p) {
  for (const plan_item& item : p.items) {
    p.totals[static_cast<int>(item.what)].add(item.bytes, item.disk_bytes);
    if (item.bundle >= 0)
      p.bundles[static_cast<size_t>(item.bundle)].by_kind[static_cast<int>(item.what)].add(item.bytes, item.disk_bytes);
  }
}

// What is decided once the whole scan is in: the removals, in the order the helper is given them,
// what is left out, and the totals.
void settle_plan(const ctl_options& o, plan& p, std::vector<removal>& listed_items, part& merged) {
  p.signed_bundles = merged.sealed_kept.size();
  p.broken_seals = merged.sealed_chosen.size();
  p.excluded_trees.insert(p.excluded_trees.end(), o.excludes.begin(), o.excludes.end());
  add_removals(p, removal_order(listed_items, merged.chosen), o.trash);
  std::deque<removal>().swap(merged.chosen);
  std::vector<removal>().swap(listed_items);
  p.index_removals();
  p.bundle_identifiers.assign(merged.identifiers.begin(), merged.identifiers.end());
  drop_rewrites_not_reached(p);
  drop_unchanged_files(p);
  add_totals(p);
}

}  // namespace

plan make_plan(const ctl_options& o, const volatile std::sig_atomic_t* stop, const scan_observer& observe,
               unsigned workers) {
  plan p = plan_of(o);
  std::vector<removal> listed_items;
  part merged;
  {
    const scan_scope scope(&p, stop);
    merge_roots(o, p);
    listed_items = size_listed_items(o, p, stop);
    scan_roots(o, stop, observe, workers, listed_items, &p, &merged);
    p = std::move(merged.out);
    if (*stop != 0) p.interrupted = true;
  }
  if (p.interrupted) return p;  // nothing is done with a plan cut short
  settle_plan(o, p, listed_items, merged);
  return p;
}

}  // namespace pare::ctl
