#include "walk/walk.h"

#include "walk/context.h"
#include "platform/os.h"
#include "walk/records.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pare {

// What only the walk may set of an entry.
class walk_entry_access {
 public:
  static walk_entry make(const os_calls& os, int dirfd, const char* name, const std::string* path, entry_type type,
                         int level, int depth_base) {
    walk_entry e;
    e.dirfd = dirfd;
    e.name = name;
    e.path = path;
    e.depth = level + depth_base;
    e.os_ = &os;
    e.type_ = type;
    e.level_ = level;
    return e;
  }
  static void know_status(const walk_entry& e, const struct stat& st) {
    e.st_ = st;
    e.examined_ = true;
    e.type_ = entry_type_of(st);
  }
  // The status of the directory open as `fd`, unless it cannot be taken.
  static void take_status(const os_calls& os, const walk_entry& e, int fd) {
    if (os.fstat(fd, &e.st_) != 0) return;
    e.examined_ = true;
    e.type_ = entry_type_of(e.st_);
  }
  static void set_type(walk_entry& e, entry_type type) { e.type_ = type; }
};

const struct stat* walk_entry::status() const {
  if (examined_) return &st_;
  if (os_ == nullptr || os_->stat_at(dirfd, name, &st_, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  examined_ = true;
  type_ = entry_type_of(st_);
  return &st_;
}

namespace {

// One directory on the stack. Frames are reused level by level, so their buffers keep their
// capacity and the walk allocates nothing per entry.
struct walk_frame {
  int fd = -1;                // -1 while closed to stay within the budget
  bool identified = false;    // dev and ino known (examined first, or taken before closing)
  bool abandoned = false;     // found changed on reopening: no more entries, no leave()
  file_id id;                 // once identified
  std::string name;           // its name under its parent (unused for the root)
  size_t path_len = 0;        // the path buffer's length at this directory
  std::vector<char> listing;  // entries as [type][name]NUL, read whole on entry
  size_t cursor = 0;
  walk_entry entry{};  // as visited, for leave()
};

class walker {
 public:
  walker(const context& cx, const walk_args& args) : cx_(cx), args_(args), path_(args.path) {}
  ~walker();
  void run();

 private:
  void visit(walk_entry& entry);
  // Lets the visitor say what it holds back first; errno is kept for the message.
  void before_own_message() {
    const int saved = errno;
    args_.visitor->before_walk_message();
    errno = saved;
  }
  void descend(walk_entry& entry);
  void push_frame(const walk_entry& entry, int fd, const struct stat& st);
  void next_entry(size_t k);
  void finish(size_t k);
  bool ensure_open(size_t k);
  bool reopen(size_t m, int base);
  void make_room(size_t keep);
  bool evict(size_t i);
  void close_frame(walk_frame& frame);
  bool root_is_planned() const;
  bool on_root_volume(int fd, const walk_entry& entry, const struct stat* status);
  void log_root_not_planned() const;
  const char* name_of(size_t m) const { return m == 0 ? args_.name : frames_[m].name.c_str(); }
  int parent_fd(size_t k) const { return k == 0 ? args_.dirfd : frames_[k - 1].fd; }

  const context& cx_;
  const walk_args& args_;
  std::string path_;
  std::vector<walk_frame> frames_;
  size_t depth_ = 0;        // frames in use
  size_t oldest_open_ = 0;  // no frame below this one is open
  bool stopped_ = false;
  dev_t root_dev_ = 0;  // with one_volume: the device of the root, once it is open
};

walker::~walker() {
  for (size_t i = 0; i < depth_; ++i) close_frame(frames_[i]);
}

void walker::close_frame(walk_frame& frame) {
  if (frame.fd < 0) return;
  cx_.os.close(frame.fd);
  frame.fd = -1;
  cx_.budget.count(-1);
}

// Closes frame i to stay within the budget, first noting what it is, so that it can be checked
// when it is opened again. False when it cannot be identified (and so stays open).
bool walker::evict(size_t i) {
  walk_frame& frame = frames_[i];
  if (!frame.identified) {
    struct stat st;
    if (cx_.os.fstat(frame.fd, &st) != 0) return false;
    frame.id = file_id_of(st);
    frame.identified = true;
  }
  close_frame(frame);
  return true;
}

// The oldest directories are needed last (only when the walk climbs back to them), so they go
// first. Frame `keep` is needed next and stays.
void walker::make_room(size_t keep) {
  if (cx_.budget.held() < cx_.budget.limit()) return;
  // Every frame below `oldest_open_` is closed already: the search starts there, so a deep walk
  // costs no scan of the whole stack per directory.
  for (size_t i = std::min(oldest_open_, depth_); i < depth_; ++i) {
    if (i != keep && frames_[i].fd >= 0 && evict(i)) {
      if (i == oldest_open_) ++oldest_open_;
      return;
    }
  }
}

// Opens frame m again from the open descriptor `base` of its parent, and checks it is the
// directory that was left. On a mismatch frames m and deeper are given up, with a message.
bool walker::reopen(size_t m, int base) {
  walk_frame& frame = frames_[m];
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (m == 0 && args_.follow_root_link ? 0 : O_NOFOLLOW);
  checked_file dir = open_checked(cx_.os, base, name_of(m), flags, {0, nullptr, &frame.id});
  if (dir.ok()) {
    frame.fd = dir.fd.release();
    cx_.budget.count(1);
    oldest_open_ = std::min(oldest_open_, m);
    return true;
  }
  before_own_message();
  log_message(cx_, LOG_WARNING, "%s changed while it was being walked; it is not entered again",
              path_.substr(0, frame.path_len).c_str());
  for (size_t i = m; i < depth_; ++i) frames_[i].abandoned = true;
  return false;
}

// Makes sure frame k is open, reopening it (and the closed frames between it and its nearest open
// ancestor) one name at a time.
bool walker::ensure_open(size_t k) {
  if (frames_[k].fd >= 0) return true;
  size_t first = k;
  while (first > 0 && frames_[first - 1].fd < 0) --first;
  for (size_t m = first; m <= k; ++m) {
    make_room(m == 0 ? k : m - 1);
    int base = m == 0 ? args_.dirfd : frames_[m - 1].fd;
    if (base < 0 && !(m == 0 && base == AT_FDCWD)) return false;
    if (!reopen(m, base)) return false;
  }
  return true;
}

// Opens the directory of `entry`, lets the visitor look at it, reads its listing and pushes it.
void walker::descend(walk_entry& entry) {
  make_room(depth_ == 0 ? 0 : depth_ - 1);
  bool follow = entry.is_root() && args_.follow_root_link;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  // The directory examined (and, for a root with an identity, the planned one), and no other put in
  // its place since, is the one listed.
  const file_id* root_id = entry.is_root() ? args_.root_id : nullptr;
  const struct stat* examined = entry.examined() ? entry.status() : nullptr;
  checked_file dir = open_checked(cx_.os, entry.dirfd, entry.name, flags, {0, examined, root_id});
  if (dir.outcome == open_outcome::open_failed) {
    entry.kind = visit_kind::unopened;
    args_.visitor->leave(entry);  // e.g. an empty directory that cannot be listed still goes
    return;
  }
  if (root_id != nullptr && (!dir.has_status || !is_file(dir.st, *root_id))) {
    log_root_not_planned();
    return;
  }
  if (!dir.ok()) {
    // Another one gets no visit at all: leave() would act on what was examined through a name that
    // now holds it.
    before_own_message();
    log_message(cx_, LOG_WARNING, "%s changed while it was being walked; it is not entered", entry.path->c_str());
    return;
  }
  unique_fd fd = std::move(dir.fd);
  const struct stat& st = dir.st;
  const bool checked_root = root_id != nullptr;
  cx_.budget.count(1);
  if (!entry.examined() && args_.stat_directories) walk_entry_access::take_status(cx_.os, entry, fd.get());
  walk_step step = walk_step::prune;
  if (!args_.one_volume || on_root_volume(fd.get(), entry, checked_root ? &st : nullptr))
    step = args_.visitor->enter(fd.get(), entry);
  if (step != walk_step::proceed) {
    cx_.os.close(fd.release());
    cx_.budget.count(-1);
    stopped_ = step == walk_step::stop;
    return;
  }
  push_frame(entry, fd.release(), st);
}

// Makes the directory just opened as `fd` the top of the stack and reads its listing. `st` is its
// status when the root was checked against its planned identity.
void walker::push_frame(const walk_entry& entry, int fd, const struct stat& st) {
  if (depth_ == frames_.size()) frames_.emplace_back();
  oldest_open_ = std::min(oldest_open_, depth_);
  walk_frame& frame = frames_[depth_++];
  frame.fd = fd;
  bool checked_root = entry.is_root() && args_.root_id != nullptr;
  const struct stat* known = entry.examined() ? entry.status() : nullptr;
  frame.identified = known != nullptr || checked_root;
  if (frame.identified) frame.id = file_id_of(known != nullptr ? *known : st);
  frame.abandoned = false;
  if (!entry.is_root()) frame.name.assign(entry.name);
  frame.path_len = path_.size();
  frame.listing.clear();
  frame.cursor = 0;
  // A listing cut short by an error is walked as far as it was read.
  (void)read_directory(cx_.os, frame.fd, &frame.listing);
  frame.entry = entry;
  frame.entry.name = nullptr;  // names are looked up again when needed: the listing moves
}

// With one_volume: true when the directory open as `fd` may be entered. The root's device is taken
// here; below it, a directory on another device is logged and left unentered. The status already
// taken (`status`, or the entry's own once examined, which the descriptor was checked against)
// saves the fstat.
bool walker::on_root_volume(int fd, const walk_entry& entry, const struct stat* status) {
  struct stat own;
  if (status == nullptr && entry.examined()) status = entry.status();
  if (status == nullptr && cx_.os.fstat(fd, &own) != 0) {
    // Which volume it is on cannot be told: it is not entered rather than risk another one.
    before_own_message();
    log_message(cx_, LOG_ERR, "%s: not entered: %s", entry.path->c_str(), std::strerror(errno));
    return false;
  }
  const dev_t dev = status != nullptr ? status->st_dev : own.st_dev;
  if (entry.is_root()) root_dev_ = args_.volume != nullptr ? *args_.volume : dev;
  if (dev == root_dev_) return true;
  before_own_message();
  log_message(cx_, LOG_WARNING, "%s: not entered: it is on another volume", entry.path->c_str());
  return false;
}

void walker::visit(walk_entry& entry) {
  if (args_.directories_only && !entry.is_root()) {
    if (entry.type() == entry_type::unknown) {
      // Only file systems that leave the type out of their listings cost a stat per entry.
      struct stat st;
      if (lstat_at(cx_, entry.dirfd, entry.name, &st) != 0) return;
      walk_entry_access::set_type(entry, entry_type_of(st));
    }
    if (entry.type() != entry_type::directory) return;
  }
  if (args_.check_cancel && cx_.out.stop_requested()) return;
  walk_step step = args_.visitor->visit(entry);
  if (step == walk_step::stop) stopped_ = true;
  if (step != walk_step::proceed) return;
  bool maybe_directory =
      entry.type() == entry_type::directory || (entry.is_root() && entry.type() == entry_type::unknown);
  if (maybe_directory) descend(entry);
}

// Visits the next entry of frame k.
void walker::next_entry(size_t k) {
  walk_frame& frame = frames_[k];
  entry_type type;
  const char* name;
  frame.cursor = listing_record(frame.listing.data(), frame.cursor, &type, &name);
  path_.resize(frame.path_len);
  if (path_.empty() || path_.back() != '/') path_.push_back('/');
  path_.append(name);
  walk_entry child =
      walk_entry_access::make(cx_.os, frame.fd, name, &path_, type, static_cast<int>(k) + 1, args_.depth);
  visit(child);
}

// Leaves frame k once its entries are done: its own descriptor goes, and its parent's is needed.
void walker::finish(size_t k) {
  walk_frame& frame = frames_[k];
  close_frame(frame);
  path_.resize(frame.path_len);
  bool parent_open = k == 0 || ensure_open(k - 1);
  if (parent_open && !frame.abandoned) {
    walk_entry entry = frame.entry;
    entry.dirfd = parent_fd(k);
    entry.name = name_of(k);
    entry.path = &path_;
    entry.kind = visit_kind::after;
    args_.visitor->leave(entry);
  }
  --depth_;
}

void walker::log_root_not_planned() const {
  log_message(cx_, LOG_ERR, "%s: not reached: it is no longer the folder that was planned", args_.path);
}

// The root named by the caller must still be the one planned before anything is done with it,
// a visitor's own action on the root included.
bool walker::root_is_planned() const {
  if (args_.root_id == nullptr) return true;
  struct stat st;
  if (cx_.os.stat_at(args_.dirfd, args_.name, &st, args_.follow_root_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    log_message(cx_, LOG_ERR, "%s: not reached: %s", args_.path, std::strerror(errno));
    return false;
  }
  if (is_file(st, *args_.root_id)) return true;
  log_root_not_planned();
  return false;
}

void walker::run() {
  if (!root_is_planned()) return;
  walk_entry root =
      walk_entry_access::make(cx_.os, args_.dirfd, args_.name, &path_,
                              args_.root_is_directory ? entry_type::directory : entry_type::unknown, 0, args_.depth);
  if (args_.root_status != nullptr) walk_entry_access::know_status(root, *args_.root_status);
  visit(root);
  while (depth_ > 0 && !stopped_) {
    size_t k = depth_ - 1;
    walk_frame& top = frames_[k];
    if (top.abandoned) {
      close_frame(top);
      --depth_;
    } else if (top.cursor < top.listing.size()) {
      if (ensure_open(k)) next_entry(k);
    } else {
      finish(k);
    }
  }
}

}  // namespace

void walk(const context& cx, const walk_args& args) {
  walker w(cx, args);
  w.run();
}

}  // namespace pare
