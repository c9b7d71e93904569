#include "platform/os.h"
#include "platform/plist.h"
#include "run/dir_walk.h"
#include "run/options.h"
#include "run/records.h"
#include "thinning/replace.h"
#include "thinning/thinning.h"

#include <fcntl.h>

namespace pare {
namespace {

// The first four bytes of a file as one little-endian word.
constexpr uint32_t magic_fat = 0xBEBAFECA;          // CA FE BA BE: universal, big-endian headers
constexpr uint32_t magic_fat_swapped = 0xCAFEBABE;  // BE BA FE CA
constexpr uint32_t magic_fat_64 = 0xBFBAFECA;       // CA FE BA BF: 64-bit universal

bool is_universal_magic(uint32_t magic) {
  return magic == magic_fat || magic == magic_fat_swapped || magic == magic_fat_64;
}

// Reads the first four bytes of the regular file `name`, bypassing the cache: the walk reads them
// from every executable once and never again. False when it cannot (and then the file is passed over).
bool read_magic(int dirfd, const char* name, const struct stat& seen, uint32_t* magic) {
  unique_fd fd(os.open_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd.valid()) return false;
  struct stat st;
  if (os.fstat(fd.get(), &st) != 0 || !is_same_file(st, seen)) return false;
  advise_uncached(fd.get());
  uint8_t bytes[4];
  ssize_t n = os.read(fd.get(), bytes, sizeof bytes);
  advise_read_done(fd.get());
  if (n != static_cast<ssize_t>(sizeof bytes)) return false;
  *magic = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
  return true;
}

void thin_file_step(int dirfd, const char* name, const std::string& path, const struct stat& st) {
  // A rewrite of ours that a kill cut short; the cheap test of the name comes first.
  if (name[0] == '.' && remove_leftover_temp_file(dirfd, name, path, st)) return;
  if ((st.st_mode & 0111) == 0) return;  // never opened without an execute bit
  uint32_t magic;
  if (!read_magic(dirfd, name, st, &magic)) return;
  if (is_universal_magic(magic)) {
    uint64_t saved;
    thin_outcome outcome = thin_universal_file_at(dirfd, name, path, &st, &saved);
    if (outcome == thin_outcome::rewritten) emit_record(path, saved);
    // Already logged as left alone; stripping would only say so again.
    if (outcome == thin_outcome::linked) return;
  }
  // The strip step looks at the file as it now is (possibly just rewritten, so a new inode).
  if (options.strip) strip_binary_at(dirfd, name, path, nullptr, magic);
}

void thin_walk_at(int dirfd, const char* name, const std::string& path) {
  if (is_cancelled()) return;
  if (is_excluded_path(path.c_str())) return;
  struct stat st;
  // lstat, the root included: a root that is a link is passed over.
  if (stat_entry(dirfd, name, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    thin_file_step(dirfd, name, path, st);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  dir_stream dir(dirfd, name, false, &st);
  if (!dir.is_open()) return;
  // Without a blacklist no bundle can be skipped, so its Info.plist need not be read.
  if (!options.blacklist.empty() && bundle_is_blacklisted(dir.fd())) return;
  while (const struct dirent* entry = dir.next()) {
    thin_walk_at(dir.fd(), entry->d_name, join_child_path(path, entry->d_name));
  }
}

}  // namespace

bool bundle_is_blacklisted(int dirfd) {
  std::string identifier;
  return read_bundle_identifier(dirfd, &identifier) && sorted_list_contains(options.blacklist, identifier.c_str());
}

void thin_walk(const char* root) { thin_walk_at(AT_FDCWD, root, root); }

}  // namespace pare
