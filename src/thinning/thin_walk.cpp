#include "platform/os.h"
#include "platform/plist.h"
#include "walk/descriptors.h"
#include "walk/walk.h"
#include "walk/records.h"
#include "thinning/magic.h"
#include "thinning/replace.h"
#include "thinning/thinning.h"

#include <fcntl.h>

namespace pare {
namespace {

// Opens the regular file `name` (the one the walk saw) and reads its first four bytes without caching
// them. False when it cannot (and then the file is passed over); `*brought_in` as read_head_uncached.
bool read_magic(int dirfd, const char* name, const struct stat& seen, unique_fd* fd, struct stat* st, uint32_t* magic,
                bool* brought_in) {
  *brought_in = false;
  if (open_examined_file(dirfd, name, &seen, fd, st) != examined_open::opened) return false;
  // Evicted to the cloud since it was looked at: the open fetched nothing yet, a read would.
  if (os.is_dataless(*st)) return false;
  uint8_t bytes[4];
  ssize_t n = read_head_uncached(fd->get(), bytes, sizeof bytes, brought_in);
  if (n != static_cast<ssize_t>(sizeof bytes)) return false;
  *magic = magic_word(bytes);
  return true;
}

// `thin` false: only the strip step.
void thin_file_step(int dirfd, const char* name, const std::string& path, const struct stat& seen, bool strip,
                    bool thin = true) {
  // A rewrite of ours that a kill cut short; the cheap test of the name comes first.
  if (name[0] == '.' && remove_leftover_temp_file(dirfd, name, path, seen)) return;
  if ((seen.st_mode & 0111) == 0) return;  // never opened without an execute bit
  // Only a placeholder of what a cloud store keeps: reading it would fetch it, taking space.
  if (os.is_dataless(seen)) return;
  unique_fd fd;
  struct stat st;
  uint32_t magic = 0;
  bool brought_in;
  bool read = read_magic(dirfd, name, seen, &fd, &st, &magic, &brought_in);
  if (!read || !is_universal_magic(magic) || !thin) {
    // Read once and never again: the pages go. A universal file's are read again at once.
    if (brought_in) advise_read_done(fd.get());
    if (!read) return;
  } else {
    uint64_t saved;
    thin_outcome outcome = thin_open_file(dirfd, name, path, fd.get(), st, &saved);
    if (outcome == thin_outcome::rewritten) emit_record(path, saved);
    // Already logged as left alone; stripping would only say so again.
    if (outcome == thin_outcome::linked) return;
  }
  fd.reset();
  // The strip step looks at the file as it now is (possibly just rewritten, so a new inode).
  if (strip) strip_binary_at(dirfd, name, path, nullptr, magic);
}

// Thins every executable universal file (and strips, with --strip), skipping blacklisted bundles.
class thinning_walk : public walk_visitor {
 public:
  explicit thinning_walk(const thin_walk_settings& settings) : settings_(settings) {}
  walk_step visit(walk_entry& entry) override {
    if (settings_.excludes != nullptr && settings_.excludes->contains(entry.path->c_str())) return walk_step::prune;
    // A directory by its listing needs no status: it is opened without following a link. A link by
    // its listing is never followed, thinned or stripped, so it needs none either.
    if (entry.type == entry_type::directory) return walk_step::proceed;
    if (entry.type == entry_type::symlink) return walk_step::prune;
    // lstat, the root included: a root that is a link is passed over.
    if (lstat_at(entry.dirfd, entry.name, &entry.st) != 0) return walk_step::prune;
    entry.examined = true;
    entry.type = entry_type_of(entry.st);
    if (entry.type == entry_type::regular)
      thin_file_step(entry.dirfd, entry.name, *entry.path, entry.st, settings_.strip);
    return entry.type == entry_type::directory ? walk_step::proceed : walk_step::prune;
  }
  // Without a blacklist no bundle can be skipped, so its Info.plist need not be read.
  walk_step enter(int fd, const walk_entry&) override {
    const std::vector<const char*>* blacklist = settings_.blacklist;
    bool skip = blacklist != nullptr && !blacklist->empty() && bundle_is_blacklisted(fd, *blacklist);
    return skip ? walk_step::prune : walk_step::proceed;
  }

 private:
  const thin_walk_settings& settings_;
};

}  // namespace

bool bundle_is_blacklisted(int dirfd, const std::vector<const char*>& blacklist) {
  std::string identifier;
  bool in_cloud = false;
  if (read_bundle_identifier(dirfd, &identifier, &in_cloud)) return sorted_list_contains(blacklist, identifier.c_str());
  // An Info.plist that is only in the cloud is not fetched to be read: the bundle may be one that is
  // to be left alone, so it is.
  return in_cloud;
}

void thin_file_at(int dirfd, const char* name, const std::string& path, bool thin, bool strip) {
  struct stat seen;
  if (os.stat_at(dirfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return;
  thin_file_step(dirfd, name, path, seen, strip, thin);
}

void thin_walk(const char* root, const thin_walk_settings& settings) { thin_walk_at(root_at_path(root), settings); }

void thin_walk_at(const walk_root& root, const thin_walk_settings& settings) {
  thinning_walk visitor(settings);
  walk_args args{root.dirfd, root.name, root.path};
  args.root_id = root.id;
  args.one_volume = root.one_volume;
  args.visitor = &visitor;
  walk(args);
}

}  // namespace pare
