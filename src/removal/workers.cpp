// Deletion shared among worker threads.
//
// Each worker runs the one-thread deletion walk (deletion.h) over what it takes from the queue: an
// item handed over, or a folder another worker met and handed over (a part). A worker hands a folder
// over, instead of entering it, when the queue is short and descriptors are to spare; the part gets
// its own descriptor of the folder holding it, so nothing is ever reached by name again.
//
// A folder of a walk below which something was handed over cannot go when its walk leaves it: it
// becomes a waiting folder, keeping a descriptor of the folder holding it, and counts what below it
// is not done yet. Whichever worker finishes the last of that removes it, and so on upwards.
//
// Output: every worker holds back its records and messages (a held_channel) in segments, one per
// item or part, each a list of pieces: held output, a part's own segment (where the part's folder
// stood in the listing), or a waiting folder (whose record comes where the walk left it). The
// writing thread follows the pieces in order, depth first, which is the order one thread writes.
#include "walk/context.h"
#include "platform/os.h"
#include "removal/deletion.h"
#include "removal/removal.h"
#include "walk/exclude.h"
#include "walk/records.h"
#include "walk/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace pare {
namespace {

struct segment;
struct waiting_folder;

// One piece of a segment: exactly one of the three is set.
struct piece {
  std::string held;
  std::shared_ptr<segment> part;
  std::shared_ptr<waiting_folder> folder;
};

struct segment {
  std::deque<piece> pieces;  // taken from the front by the writing thread
  bool done = false;         // no more pieces come
};

struct waiting_folder {
  // Its own walk not past it yet (1), and each folder or part below it that is not done.
  std::atomic<int> pending{1};
  std::shared_ptr<waiting_folder> parent;  // the waiting folder this one counts in, if any
  bool abandoned = false;                  // its walk gave it up (no leave): it is not removed
  bool owns_fd = false;                    // entry.dirfd is its own descriptor
  int counted = 0;                         // descriptors it holds in the budget
  walk_entry entry{};                      // as the walk left it, with its own descriptor and strings
  std::string name, path;
  // Under the lock: set once it is removed (or not), with its record.
  bool finished = false;
  std::string held;
};

struct task {
  int dirfd = AT_FDCWD;  // its own descriptor, unless AT_FDCWD
  std::string name, path;
  const file_id* expected = nullptr;
  bool item = true;  // an item handed over; else a part of one
  bool has_volume = false;
  dev_t volume = 0;  // with one_volume, for a part: the volume its item keeps to
  std::shared_ptr<segment> out;
  std::shared_ptr<waiting_folder> parent;  // for a part: the waiting folder it counts in
};

// The walk's open-folder budget there must be for each worker.
constexpr int descriptors_per_worker = 8;

// Output held back beyond this is published at once, so the writing thread keeps up.
constexpr size_t publish_size = 4096;

}  // namespace

struct deletion_workers::state {
  const context* run = nullptr;  // the run's: what is written goes out through it
  // The handing thread's, while the workers live: its messages are held in own_held.
  std::unique_ptr<held_channel> own_channel;
  std::unique_ptr<context> own_cx;
  int workers = 0;
  bool dry_run = false, whole = false, one_volume = false;
  int saved_budget = 0;
  std::mutex lock;
  std::condition_variable work;      // workers wait for tasks
  std::condition_variable progress;  // the writing thread waits for output and room
  // Parts go first, so that what was begun is done first (its output is written first); each queue
  // in the order handed over, which is roughly the order of the output.
  std::deque<task> parts, queue;
  std::atomic<int> queued = 0;  // in both
  bool closing = false;
  std::deque<std::shared_ptr<segment>> items;     // handed over, not yet begun being written
  std::vector<std::shared_ptr<segment>> writing;  // being written: an item, then the parts inside it
  std::vector<std::thread> threads;
  bool finished = false;
  // Listed items handed over since everything was last written, and the folders that hold them.
  std::set<std::pair<uint64_t, uint64_t>> listed, above_listed;
  std::vector<std::string> listed_texts;  // their paths, absolute, as text
  // The handing thread's own messages (an item not reached, a root's walk), held back so that they
  // come after the output of what was handed over before them.
  std::string own_held;

  // Room for another part in the queue, with `descriptors` more held.
  bool wants_part(int descriptors) const {
    return queued.load() < workers && run->budget.held() + descriptors <= run->budget.limit() - 2 * workers;
  }
  bool room_for_item() const { return queued.load() < 2 * workers && items.size() < static_cast<size_t>(8 * workers); }
  void advance(std::unique_lock<std::mutex>& held_lock);
  void write_all(std::unique_lock<std::mutex>& held_lock);
  // Puts the handing thread's held output in line after everything handed over so far.
  void queue_own_output();
};

namespace {

using state = deletion_workers::state;

void close_counted(const context& cx, int fd) {
  if (fd == AT_FDCWD) return;
  cx.os.close(fd);
  cx.budget.count(-1);
}

// The deletion walk of one task on a worker, handing folders over and keeping those that must wait.
class worker_deletion : public deletion {
 public:
  // What it writes is held in `held`: cx.out is a held_channel into it.
  worker_deletion(const context& cx, std::string& held, state& s, task& t)
      : deletion(cx, s.dry_run), s_(s), t_(t), knows_volume_(t.has_volume), volume_(t.volume), held_(held) {}
  bool gave_away_fd() const { return gave_fd_; }

  walk_step visit(const walk_entry& entry) override {
    abandon_from(entry.depth);
    if (entry.depth > 0 && entry.type() == entry_type::directory && hand_off(entry)) return walk_step::prune;
    walk_step step = deletion::visit(entry);
    publish_if_large();
    return step;
  }

  walk_step enter(int fd, const walk_entry& entry) override {
    (void)fd;
    if (entry.depth == 0 && !knows_volume_ && entry.examined()) {
      volume_ = entry.status()->st_dev;
      knows_volume_ = true;
    }
    return walk_step::proceed;
  }

  void leave(const walk_entry& entry) override {
    abandon_from(entry.depth + 1);
    std::shared_ptr<waiting_folder> folder = take(entry.depth);
    if (folder == nullptr) {
      deletion::leave(entry);
      publish_if_large();
    } else if (folder->pending.load() == 1) {
      // All that was handed over from below it is done already: it goes now, as on one thread.
      deletion::leave(entry);
      cx_.budget.count(-folder->counted);
      release(folder->parent);
    } else {
      wait_for_parts(folder, entry);
    }
  }

  // After the walk: what it gave up is not removed, and the task's output is complete.
  void end() {
    abandon_from(0);
    publish(nullptr, true);
    if (!root_folder_made_) release(t_.parent);
  }

 private:
  // Hands the folder `entry` over as a part, when there is room. True when it was.
  bool hand_off(const walk_entry& entry) {
    const size_t depth = static_cast<size_t>(entry.depth);
    if (s_.one_volume && !knows_volume_) return false;
    int missing = 0;
    for (size_t k = 1; k < depth; ++k) missing += k >= folders_.size() || folders_[k] == nullptr;
    if (!s_.wants_part(missing + 1)) return false;
    int fd = cx_.os.duplicate(entry.dirfd);
    if (fd < 0) return false;
    cx_.budget.count(1);
    make_folders(depth);
    std::shared_ptr<waiting_folder>& holder = folders_[depth - 1];
    holder->pending.fetch_add(1);
    task part;
    part.dirfd = fd;
    part.name = entry.name;
    part.path = *entry.path;
    part.item = false;
    part.has_volume = knows_volume_;
    part.volume = volume_;
    part.out = std::make_shared<segment>();
    part.parent = holder;
    piece p;
    p.part = part.out;
    {
      std::lock_guard<std::mutex> guard(s_.lock);
      s_.parts.push_back(std::move(part));
      ++s_.queued;
    }
    s_.work.notify_one();
    publish(&p, false);
    return true;
  }

  // Waiting folders for the folders open at depths 0 .. depth-1, each counting in the one above.
  void make_folders(size_t depth) {
    if (folders_.size() < depth) folders_.resize(depth);
    for (size_t k = 0; k < depth; ++k) {
      if (folders_[k] != nullptr) continue;
      auto folder = std::make_shared<waiting_folder>();
      if (k == 0) {
        // The task's own count in the folder above passes to its root.
        folder->parent = t_.parent;
        root_folder_made_ = true;
      } else {
        folder->parent = folders_[k - 1];
        folder->parent->pending.fetch_add(1);
        // The descriptor it may keep of the folder holding it, counted now so parts stay in budget.
        folder->counted = 1;
        cx_.budget.count(1);
      }
      folders_[k] = std::move(folder);
    }
  }

  std::shared_ptr<waiting_folder> take(int depth) {
    const size_t at = static_cast<size_t>(depth);
    if (at >= folders_.size()) return nullptr;
    std::shared_ptr<waiting_folder> folder = std::move(folders_[at]);
    folders_.resize(at);
    return folder;
  }

  // Folders at `depth` and deeper that the walk left without leave(): found changed, or their parent
  // could not be opened again. Like the walk, they are not removed.
  void abandon_from(int depth) {
    const size_t from = static_cast<size_t>(depth);
    for (size_t k = folders_.size(); k > from; --k) {
      std::shared_ptr<waiting_folder> folder = std::move(folders_[k - 1]);
      if (folder == nullptr) continue;
      folder->abandoned = true;
      release(folder);
    }
    if (from < folders_.size()) folders_.resize(from);
  }

  // The walk leaves `entry` while parts below it still run: it keeps what it needs to be removed
  // later, and its record's place in the output.
  void wait_for_parts(const std::shared_ptr<waiting_folder>& folder, const walk_entry& entry) {
    int fd;
    if (entry.depth == 0) {
      fd = t_.dirfd;
      gave_fd_ = true;
      folder->counted = fd == AT_FDCWD ? 0 : 1;
    } else {
      fd = cx_.os.duplicate(entry.dirfd);
    }
    if (fd < 0 && fd != AT_FDCWD) {
      // No descriptor to keep it by: it stays, as a folder that could not be removed would.
      folder->abandoned = true;
      release(folder);
      return;
    }
    folder->owns_fd = fd != AT_FDCWD;
    folder->name = entry.name;
    folder->path = *entry.path;
    folder->entry = entry;
    folder->entry.dirfd = fd;
    folder->entry.name = folder->name.c_str();
    folder->entry.path = &folder->path;
    piece p;
    p.folder = folder;
    publish(&p, false);
    release(folder);
  }

  // One of what `folder` waits for is done; the last one removes it, and so on upwards.
  void release(std::shared_ptr<waiting_folder> folder) {
    while (folder != nullptr && folder->pending.fetch_sub(1) == 1) {
      std::string record;
      // Only a folder that waited gets here unabandoned: one whose parts were done when its walk
      // left it went at once.
      if (!folder->abandoned) {
        held_channel into_record(s_.run->out, &record);
        const context record_cx{cx_.os, into_record, cx_.budget};
        deletion(record_cx, s_.dry_run).leave(folder->entry);
      }
      if (folder->owns_fd) cx_.os.close(folder->entry.dirfd);
      cx_.budget.count(-folder->counted);
      {
        std::lock_guard<std::mutex> guard(s_.lock);
        folder->finished = true;
        folder->held = std::move(record);
      }
      s_.progress.notify_one();
      folder = folder->parent;
    }
  }

  // Publishes the output held so far, then `extra` (if any); with `done`, the segment is complete.
  void publish(piece* extra, bool done) {
    {
      std::lock_guard<std::mutex> guard(s_.lock);
      if (!held_.empty()) {
        piece p;
        p.held = std::move(held_);
        t_.out->pieces.push_back(std::move(p));
      }
      if (extra != nullptr) t_.out->pieces.push_back(std::move(*extra));
      if (done) t_.out->done = true;
    }
    held_.clear();
    s_.progress.notify_one();
  }

  void publish_if_large() {
    if (held_.size() >= publish_size) publish(nullptr, false);
  }

  state& s_;
  task& t_;
  bool knows_volume_;
  dev_t volume_;
  bool root_folder_made_ = false;
  bool gave_fd_ = false;
  std::string& held_;
  std::vector<std::shared_ptr<waiting_folder>> folders_;  // by depth, for folders open in the walk
};

void run_task(state& s, task& t) {
  std::string held;
  held_channel out(s.run->out, &held);
  const context cx{s.run->os, out, s.run->budget};
  worker_deletion visitor(cx, held, s, t);
  if (t.item) {
    // A whole item is never stopped inside, but one not yet begun is not begun after a stop.
    bool begin = !(s.whole && cx.out.stop_requested());
    if (begin && (!s.one_volume || is_on_holder_volume(cx, t.dirfd, t.name.c_str(), t.path)))
      walk(cx, deletion_walk_args(t.dirfd, t.name.c_str(), t.path, t.expected, s.whole, s.one_volume, &visitor));
  } else {
    walk_args args = deletion_walk_args(t.dirfd, t.name.c_str(), t.path, nullptr, s.whole, s.one_volume, &visitor);
    args.root_is_directory = true;
    if (t.has_volume) args.volume = &t.volume;
    walk(cx, args);
  }
  visitor.end();
  if (!visitor.gave_away_fd()) close_counted(cx, t.dirfd);
}

void work(state* s) {
  for (;;) {
    task t;
    {
      std::unique_lock<std::mutex> held_lock(s->lock);
      s->work.wait(held_lock, [s] { return !s->parts.empty() || !s->queue.empty() || s->closing; });
      std::deque<task>& from = s->parts.empty() ? s->queue : s->parts;
      if (from.empty()) return;
      t = std::move(from.front());
      from.pop_front();
      --s->queued;
    }
    s->progress.notify_one();  // room for another item
    run_task(*s, t);
  }
}

// Where a listed item lies: its own identity and those of every folder above it up to the root.
struct placement {
  bool complete = false;  // the root was reached
  std::pair<uint64_t, uint64_t> own;
  std::vector<std::pair<uint64_t, uint64_t>> above;
};

std::pair<uint64_t, uint64_t> key_of(const struct stat& st) {
  file_id id = file_id_of(st);
  return {id.dev, id.ino};
}

placement place_of(const context& cx, int dirfd, const char* name, const std::string& path) {
  placement p;
  struct stat st;
  if (cx.os.stat_at(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return p;
  p.own = key_of(st);
  // A folder's own ".." is the folder holding it, whatever the text says; anything else lies in the
  // folder the text names.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  unique_fd up;
  if (S_ISDIR(st.st_mode)) up.reset(cx.os.open_at(dirfd, (std::string(name) + "/..").c_str(), flags, 0));
  if (!up.valid()) up.reset(cx.os.open_at(dirfd, dirfd == AT_FDCWD ? holder_of(path).c_str() : ".", flags, 0));
  for (int level = 0; up.valid() && level < 4096; ++level) {
    struct stat at;
    if (cx.os.fstat(up.get(), &at) != 0) return p;
    if (!p.above.empty() && p.above.back() == key_of(at)) {
      p.complete = true;  // the root is its own ".."
      return p;
    }
    p.above.push_back(key_of(at));
    up.reset(cx.os.open_at(up.get(), "..", flags, 0));
  }
  return p;
}

// `path` made absolute by its text, without "." components or repeated slashes; "" when it has a ".."
// component (where that leads is not the text's to tell).
std::string plain_text(const std::string& path) {
  std::string whole = path;
  if (whole.empty() || whole[0] != '/') {
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr) return "";
    whole = std::string(here) + "/" + whole;
  }
  std::string out;
  for (size_t at = 0; at <= whole.size();) {
    size_t slash = whole.find('/', at);
    if (slash == std::string::npos) slash = whole.size();
    const std::string part = whole.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return "";
    out += "/" + part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

// Writes all that is due and done, in order; returns at the first piece not done yet.
void deletion_workers::state::advance(std::unique_lock<std::mutex>& held_lock) {
  for (;;) {
    if (writing.empty()) {
      if (items.empty()) return;
      writing.push_back(std::move(items.front()));
      items.pop_front();
    }
    segment& current = *writing.back();
    if (current.pieces.empty()) {
      if (!current.done) return;
      writing.pop_back();
      continue;
    }
    piece& next = current.pieces.front();
    if (next.part != nullptr) {
      std::shared_ptr<segment> part = std::move(next.part);
      current.pieces.pop_front();
      writing.push_back(std::move(part));
      continue;
    }
    std::string out;
    if (next.folder != nullptr) {
      if (!next.folder->finished) return;
      out = std::move(next.folder->held);
    } else {
      out = std::move(next.held);
    }
    current.pieces.pop_front();
    held_lock.unlock();
    // This thread's own output is held while it hands items over; what it writes here goes out.
    run->out.write_held(out);
    held_lock.lock();
  }
}

void deletion_workers::state::queue_own_output() {
  if (own_held.empty()) return;
  auto own = std::make_shared<segment>();
  piece p;
  p.held = std::move(own_held);
  own_held.clear();
  own->pieces.push_back(std::move(p));
  own->done = true;
  items.push_back(std::move(own));
}

void deletion_workers::state::write_all(std::unique_lock<std::mutex>& held_lock) {
  queue_own_output();
  for (;;) {
    advance(held_lock);
    if (items.empty() && writing.empty()) return;
    progress.wait(held_lock);
  }
}

deletion_workers::deletion_workers(const context& cx, int workers, bool dry_run, bool whole, bool one_volume)
    : state_(std::make_unique<state>()) {
  state& s = *state_;
  s.run = &cx;
  s.own_channel = std::make_unique<held_channel>(cx.out, &s.own_held);
  s.own_cx = std::make_unique<context>(context{cx.os, *s.own_channel, cx.budget});
  s.workers = workers;
  s.dry_run = dry_run;
  s.whole = whole;
  s.one_volume = one_volume;
  // Every walk may go past the budget by the directory it cannot close; with several at once, the
  // budget leaves room for that. Under a low limit of open files there are fewer workers, each with
  // room to walk: more would run out of descriptors and leave folders that one thread removes.
  s.saved_budget = cx.budget.limit();
  workers = std::min(workers, std::max(1, s.saved_budget / descriptors_per_worker));
  cx.budget.set_limit(std::max(8, s.saved_budget - 2 * workers));
  for (int i = 0; i < workers; ++i) {
    try {
      s.threads.emplace_back(work, &s);
    } catch (const std::system_error&) {
      break;  // as many as the system gives; with none, every item is removed on this thread
    }
  }
  s.workers = static_cast<int>(s.threads.size());
}

deletion_workers::~deletion_workers() { finish(); }

const context& deletion_workers::handing_context() const { return *state_->own_cx; }

void deletion_workers::remove(int dirfd, const char* name, const std::string& path, const file_id* expected) {
  state& s = *state_;
  std::unique_lock<std::mutex> held_lock(s.lock);
  while (!s.room_for_item()) {
    s.advance(held_lock);
    if (s.room_for_item()) break;
    s.progress.wait(held_lock);
  }
  s.queue_own_output();
  const context& cx = *s.run;
  int fd = dirfd == AT_FDCWD ? AT_FDCWD : cx.os.duplicate(dirfd);
  if (s.threads.empty() || (fd < 0 && fd != AT_FDCWD)) {
    if (fd >= 0) cx.os.close(fd);
    // All before it is written: its own output may go out directly.
    s.write_all(held_lock);
    held_lock.unlock();
    removal_action_for(false, s.dry_run, s.whole, s.one_volume)(cx, dirfd, name, path, expected);
    return;
  }
  if (fd != AT_FDCWD) cx.budget.count(1);
  task t;
  t.dirfd = fd;
  t.name = name;
  t.path = path;
  t.expected = expected;
  t.out = std::make_shared<segment>();
  s.items.push_back(t.out);
  s.queue.push_back(std::move(t));
  ++s.queued;
  s.work.notify_one();
  s.advance(held_lock);
}

void deletion_workers::remove_listed(int dirfd, const char* name, const std::string& path, const file_id* expected) {
  state& s = *state_;
  placement p = place_of(*s.run, dirfd, name, path);
  bool apart = p.complete && s.listed.count(p.own) == 0 && s.above_listed.count(p.own) == 0;
  for (size_t i = 0; apart && i < p.above.size(); ++i) apart = s.listed.count(p.above[i]) == 0;
  if (!apart) {
    // Possibly in one before it, or holding one, or where that cannot be told.
    wait();
    s.listed.clear();
    s.above_listed.clear();
    s.listed_texts.clear();
    if (std::string text = plain_text(path); !text.empty()) s.listed_texts.push_back(std::move(text));
  }
  if (p.complete) {
    s.listed.insert(p.own);
    s.above_listed.insert(p.above.begin(), p.above.end());
  }
  remove(dirfd, name, path, expected);
}

void deletion_workers::before_listed(const std::string& path) {
  state& s = *state_;
  const std::string text = plain_text(path);
  bool apart = !text.empty();
  for (size_t i = 0; apart && i < s.listed_texts.size(); ++i)
    apart = !lies_in(text, s.listed_texts[i]) && !lies_in(s.listed_texts[i], text);
  if (!apart) {
    wait();
    s.listed.clear();
    s.above_listed.clear();
    s.listed_texts.clear();
  }
  if (!text.empty()) s.listed_texts.push_back(text);
}

void deletion_workers::wait() {
  std::unique_lock<std::mutex> held_lock(state_->lock);
  state_->write_all(held_lock);
}

void deletion_workers::write_ready() {
  std::unique_lock<std::mutex> held_lock(state_->lock);
  state_->queue_own_output();
  state_->advance(held_lock);
}

void deletion_workers::finish() {
  state& s = *state_;
  if (s.finished) return;
  s.finished = true;
  wait();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.closing = true;
  }
  s.work.notify_all();
  for (std::thread& t : s.threads) t.join();
  s.run->budget.set_limit(s.saved_budget);
}

}  // namespace pare
