#include "platform/os.h"
#include "platform/plist.h"
#include "walk/descriptors.h"
#include "walk/walk.h"
#include "walk/records.h"
#include "thinning/head_reader.h"
#include "thinning/magic.h"
#include "thinning/replace.h"
#include "thinning/thinning.h"

#include <fcntl.h>

#include <deque>
#include <memory>
#include <string>

namespace pare {
namespace {

// Opens the regular file `name` (the one the walk saw) to read its first bytes. False when it cannot
// (and then the file is passed over).
bool open_for_magic(const context& cx, int dirfd, const char* name, const struct stat& seen, unique_fd* fd,
                    struct stat* st) {
  checked_file f = open_examined_file(cx, dirfd, name, &seen);
  if (!f.ok()) return false;
  *fd = std::move(f.fd);
  *st = f.st;
  // Evicted to the cloud since it was looked at: the open fetched nothing yet, a read would.
  return !cx.os.is_dataless(*st);
}

// Reads the first four bytes of the open file without caching them; `*brought_in` as
// read_head_uncached.
bool read_magic(const context& cx, int fd, uint32_t* magic, bool* brought_in) {
  uint8_t bytes[4];
  ssize_t n = read_head_uncached(cx.os, fd, bytes, sizeof bytes, brought_in);
  if (n != static_cast<ssize_t>(sizeof bytes)) return false;
  *magic = magic_word(bytes);
  return true;
}

// False when the file the walk saw is not to be opened at all.
bool may_examine(const context& cx, int dirfd, const char* name, const std::string& path, const struct stat& seen) {
  // A rewrite of ours that a kill cut short; the cheap test of the name comes first.
  if (name[0] == '.' && remove_leftover_temp_file(cx, dirfd, name, path, seen)) return false;
  if ((seen.st_mode & 0111) == 0) return false;  // never opened without an execute bit
  // Only a placeholder of what a cloud store keeps: reading it would fetch it, taking space.
  return !cx.os.is_dataless(seen);
}

// What follows the read of the first bytes (`read` false when they could not be read) of the file
// open as `fd`. Without `removals`, only the strip step.
void finish_file_step(const context& cx, int dirfd, const char* name, const std::string& path, unique_fd* fd,
                      const struct stat& st, bool read, uint32_t magic, bool brought_in, bool strip,
                      const std::vector<arch_entry>* removals) {
  if (!read || !is_universal_magic(magic) || removals == nullptr) {
    // Read once and never again: the pages go. A universal file's are read again at once.
    if (brought_in) advise_read_done(fd->get());
    if (!read) return;
  } else {
    uint64_t saved;
    thin_outcome outcome = thin_open_file(cx, *removals, dirfd, name, path, fd->get(), st, &saved);
    if (outcome == thin_outcome::rewritten) cx.out.record(path, saved);
    // Already logged as left alone; stripping would only say so again.
    if (outcome == thin_outcome::linked) return;
  }
  fd->reset();
  // The strip step looks at the file as it now is (possibly just rewritten, so a new inode).
  if (strip) strip_binary_at(cx, dirfd, name, path, nullptr, magic);
}

void thin_file_step(const context& cx, int dirfd, const char* name, const std::string& path, const struct stat& seen,
                    bool strip, const std::vector<arch_entry>* removals) {
  if (!may_examine(cx, dirfd, name, path, seen)) return;
  unique_fd fd;
  struct stat st;
  uint32_t magic = 0;
  bool brought_in = false;
  bool read = open_for_magic(cx, dirfd, name, seen, &fd, &st) && read_magic(cx, fd.get(), &magic, &brought_in);
  finish_file_step(cx, dirfd, name, path, &fd, st, read, magic, brought_in, strip, removals);
}

// An executable opened and checked by the walk, whose first bytes are on their way in from the disk
// (or already read), waiting for its turn.
struct waiting_file {
  std::shared_ptr<unique_fd> folder;  // the folder holding it, as the walk had it open
  std::string name, path;
  unique_fd fd;
  struct stat st;
  std::unique_ptr<head_read> job;  // its first page, being read on the reader's thread; else:
  bool read = false;               // the first bytes were read, into `magic`
  uint32_t magic = 0;
  bool cached_pages = false;  // the read left pages in the cache, to be dropped once done with it
};

// How many executables wait at most, each with its descriptor and, at most, one for its folder:
// deep enough for the reads from the disk to overlap, well within what the walk leaves to the jobs.
constexpr size_t waiting_depth = 16;

// Thins every executable universal file (and strips, with --strip), skipping blacklisted bundles.
//
// On a cold tree each executable's first page is a read from the disk. So an executable whose first
// bytes are not in memory is read on a reader's thread (head_reader) and waits, in the order the
// walk found it, while the walk goes on to the next ones; the oldest is dealt with once
// `waiting_depth` wait (and those after it that were read from memory with it), the rest when the
// walk ends. Records and the files' own messages keep the walk's order (an executable found after
// one that waits waits too, and a walk's own warning about a folder waits for all that wait before
// it). A folder's descriptor is duplicated for its waiting files: the walk may close its own and
// open another under the same number. Where no thread can be had, the walk reads for itself.
class thinning_walk : public walk_visitor {
 public:
  thinning_walk(const context& cx, const thin_walk_settings& settings) : cx_(cx), settings_(settings) {}
  walk_step visit(const walk_entry& entry) override {
    if (settings_.excludes != nullptr && settings_.excludes->contains(entry.path->c_str())) return walk_step::prune;
    // A directory by its listing needs no status: it is opened without following a link. A link by
    // its listing is never followed, thinned or stripped, so it needs none either.
    if (entry.type() == entry_type::directory) return walk_step::proceed;
    if (entry.type() == entry_type::symlink) return walk_step::prune;
    // lstat, the root included: a root that is a link is passed over.
    if (entry.status() == nullptr) return walk_step::prune;
    if (entry.type() == entry_type::regular) examine(entry);
    return entry.type() == entry_type::directory ? walk_step::proceed : walk_step::prune;
  }
  // Without a blacklist no bundle can be skipped, so its Info.plist need not be read.
  walk_step enter(int fd, const walk_entry&) override {
    folder_ = nullptr;  // another folder from here on, maybe under the same number
    const std::vector<const char*>* blacklist = settings_.blacklist;
    bool skip = blacklist != nullptr && !blacklist->empty() && bundle_is_blacklisted(cx_, fd, *blacklist);
    return skip ? walk_step::prune : walk_step::proceed;
  }
  void leave(const walk_entry&) override { folder_ = nullptr; }
  // The walk's own warning comes after what the files found before it have to say.
  void before_walk_message() override { drain(); }

  // Deals with every file still waiting (the walk has ended, or a file must not wait).
  void drain() {
    while (!waiting_.empty()) next();
  }

 private:
  void examine(const walk_entry& entry) {
    // A root that is a file: nothing waits before it, and there is no folder of the walk's to keep.
    if (entry.is_root())
      return thin_file_step(cx_, entry.dirfd, entry.name, *entry.path, *entry.status(), settings_.strip,
                            settings_.removals);
    // A leftover of ours is removed in its place in the order.
    if (entry.name[0] == '.') drain();
    if (!may_examine(cx_, entry.dirfd, entry.name, *entry.path, *entry.status())) return;
    waiting_file file;
    if (!open_for_magic(cx_, entry.dirfd, entry.name, *entry.status(), &file.fd, &file.st)) return;
    if (!read_or_ask(&file) && waiting_.empty()) {
      // Read, and nothing waits before it: dealt with at once, as if nothing waited ever.
      return finish_waiting(&file, entry.dirfd, entry.name, *entry.path);
    }
    if (folder_ == nullptr) {
      folder_ = std::make_shared<unique_fd>(::fcntl(entry.dirfd, F_DUPFD_CLOEXEC, 0));
      if (!folder_->valid()) {
        // No descriptor to spare: everything waiting is dealt with first, then this one.
        folder_ = nullptr;
        drain();
        return finish_waiting(&file, entry.dirfd, entry.name, *entry.path);
      }
    }
    file.folder = folder_;
    file.name = entry.name;
    file.path = *entry.path;
    waiting_.push_back(std::move(file));
    if (waiting_.size() >= waiting_depth) next();
    // Those read from memory need no wait of their own once none waits before them: in a tree
    // mostly in memory the walk goes back to dealing with each file at once.
    while (!waiting_.empty() && waiting_.front().job == nullptr) next();
  }

  // Reads the file's first bytes when they are in memory (or when no reader can be had); otherwise
  // asks the reader for them. True when asked.
  //
  // A read refused for want of the pages may have started reading them in, on the walk's time; the
  // cache can be asked first without that, but asking costs a call of its own for every file. So it
  // is asked first only while the last file was not in memory: a tree mostly in memory pays one
  // call per file, one mostly on the disk starts no read on the walk's thread.
  bool read_or_ask(waiting_file* file) {
    uint8_t bytes[4];
    const bool surely_cold = last_on_disk_ && cx_.os.cache_holds(file->fd.get(), 0, sizeof bytes) == cache_hold::none;
    ssize_t n = surely_cold ? -1 : cx_.os.read_cached_at(file->fd.get(), bytes, sizeof bytes, 0);
    last_on_disk_ = n < 0;
    if (n >= 0) {
      file->read = n == static_cast<ssize_t>(sizeof bytes);
      if (file->read) file->magic = magic_word(bytes);
      return false;
    }
    head_reader* r = reader();
    if (r == nullptr) {
      file->read = read_magic(cx_, file->fd.get(), &file->magic, &file->cached_pages);
      return false;
    }
    file->job = std::make_unique<head_read>();
    file->job->fd = file->fd.get();
    file->job->size = static_cast<uint64_t>(file->st.st_size);
    file->job->ask_for_gaps = settings_.removals != nullptr;
    r->ask(file->job.get());
    return true;
  }

  // The reader, started when the first file needs it; null when no thread could be had.
  head_reader* reader() {
    if (!reader_tried_) {
      reader_tried_ = true;
      reader_ = head_reader::start(cx_.os);
    }
    return reader_.get();
  }

  // What the reader found, once it is done with the file.
  void take_read(waiting_file* file) {
    if (file->job == nullptr) return;
    reader_->wait(*file->job);
    file->read = file->job->read;
    file->magic = file->job->magic;
    file->cached_pages = file->job->cached_pages;
    file->job = nullptr;
  }

  // The oldest file waiting; dropped unseen after a stop, as the walk drops the entries it has not
  // visited.
  void next() {
    waiting_file file = std::move(waiting_.front());
    waiting_.pop_front();
    if (cx_.out.stop_requested()) {
      // The file stays open until the reader is done with it; it is not read if it can be helped.
      if (file.job) reader_->drop(file.job.get());
      if (file.job ? file.job->cached_pages : file.cached_pages) advise_read_done(file.fd.get());
      return;
    }
    finish_waiting(&file, file.folder->get(), file.name.c_str(), file.path);
  }

  void finish_waiting(waiting_file* file, int dirfd, const char* name, const std::string& path) {
    take_read(file);
    finish_file_step(cx_, dirfd, name, path, &file->fd, file->st, file->read, file->magic, file->cached_pages,
                     settings_.strip, settings_.removals);
  }

  const context& cx_;
  const thin_walk_settings& settings_;
  std::deque<waiting_file> waiting_;
  std::shared_ptr<unique_fd> folder_;  // the duplicate of the folder being listed, once one is made
  bool reader_tried_ = false;
  bool last_on_disk_ = false;  // the first bytes of the last executable met were not in memory
  // Last, so that it is gone (every read it was asked for done) before the files waiting close.
  std::unique_ptr<head_reader> reader_;
};

}  // namespace

bool bundle_is_blacklisted(const context& cx, int dirfd, const std::vector<const char*>& blacklist) {
  std::string identifier;
  bool in_cloud = false;
  if (read_bundle_identifier(cx.os, dirfd, &identifier, &in_cloud))
    return sorted_list_contains(blacklist, identifier.c_str());
  // An Info.plist that is only in the cloud is not fetched to be read: the bundle may be one that is
  // to be left alone, so it is.
  return in_cloud;
}

void thin_file_at(const context& cx, int dirfd, const char* name, const std::string& path,
                  const std::vector<arch_entry>* removals, bool strip) {
  struct stat seen;
  if (cx.os.stat_at(dirfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return;
  thin_file_step(cx, dirfd, name, path, seen, strip, removals);
}

void thin_walk(const context& cx, const char* root, const thin_walk_settings& settings) {
  thin_walk_at(cx, root_at_path(root), settings);
}

void thin_walk_at(const context& cx, const walk_root& root, const thin_walk_settings& settings) {
  thinning_walk visitor(cx, settings);
  walk_args args{root.dirfd, root.name, root.path};
  args.root_id = root.id;
  args.one_volume = root.one_volume;
  args.visitor = &visitor;
  walk(cx, args);
  visitor.drain();
}

}  // namespace pare
