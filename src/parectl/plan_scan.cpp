// The scan: the walk of the roots that finds bundles and what each kind of work would free in
// them, the outermost bundles handed to workers and what they bring put back in the scan's order,
// the files examined for thinning and stripping (strips measured in batches on a pool), and the
// sizes of the listed items. It owns the state that lives while a plan is made: where the library's
// messages go, the stop a strip obeys, who the plan is for, and the devices seen.
#include "parectl/plan_scan.h"

#include "parectl/seam.h"
#include "parectl/work_pool.h"
#include "platform/host.h"
#include "platform/os.h"
#include "platform/plist.h"
#include "strip_config.h"
#include "thinning/macho_signature.h"
#include "thinning/magic.h"
#include "thinning/replace.h"
#include "walk/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

namespace pare::ctl::plan_detail {
namespace {

uint64_t round_up(uint64_t n, uint64_t block) { return (n + block - 1) / block * block; }
uint64_t disk_of(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512; }
uint64_t saturating_minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// The unit a file's space is allocated in.
uint64_t block_of(const struct stat& st) { return st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : 4096; }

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

}  // namespace

// The context the library's code runs in for the plan: the front end's calls, the channel above, and
// one budget of open folders for all the scan's walks on every thread.
const context& scan_cx() {
  static scan_channel channel;
  static directory_budget budget(os);
  static const context cx{os, channel, budget};
  return cx;
}

namespace {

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

// Who the plan is made for: what others own in a sticky folder only they and the folder's owner
// may remove.
uid_t planner = 0;

}  // namespace

device_numbers devices;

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

namespace {

std::string rewrite_blocker(const std::string& path, const struct stat& st);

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

constexpr size_t strip_batch_size = 8;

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

}  // namespace

walk_step scanner::visit(const walk_entry& entry) {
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

walk_step scanner::enter(int fd, const walk_entry& entry) {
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
void scanner::leave(const walk_entry& entry) {
  if (!entered_.empty() && entered_.back() == entry.depth) {
    entered_.pop_back();
    return;
  }
  const int error = errno;
  p_->unreadable.push_back(
      plan_note{*entry.path, error == 0 ? "it changed while it was scanned" : std::strerror(error)});
}

void scanner::set_out(part* out) {
  out_ = out;
  p_ = &out->out;
  captured_messages = &p_->messages;
}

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

// Without --cross-volumes: true when the listed item `path` (absolute, `st` its lstat) is on another
// device than the folder holding it, that is, a volume is mounted there.
bool is_mount_point(const ctl_options& o, const std::string& path, const struct stat& st) {
  const size_t slash = path.rfind('/');
  struct stat holder;
  return ::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &holder) == 0 &&
         is_other_volume(o, st, holder.st_dev);
}

}  // namespace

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

scan_scope::scan_scope(plan* p, const volatile std::sig_atomic_t* stop) {
  captured_messages = &p->messages;
  strip_stop = stop;
  planner = ::geteuid();
  devices.reset();
}
scan_scope::~scan_scope() {
  captured_messages = nullptr;
  strip_stop = nullptr;
}

namespace {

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

}  // namespace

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

}  // namespace pare::ctl::plan_detail
