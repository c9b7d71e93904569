// Architecture thinning: removing architectures from universal executables, and stripping symbols.
//
//   arch_table.cpp  names of architectures, the removal list and the matching rule
//   fat_file.cpp    reading, checking and laying out the universal-file format
//   thin_file.cpp   thin_universal_file: rewriting one universal file without the listed slices
//   thin_walk.cpp   thin_walk: finds executables under a root, skipping blacklisted bundles
//   strip.cpp       strip_binary: runs the strip program on unsigned Mach-O executables
//   platform/plist  the bundle identifier of a bundle's Info.plist
#pragma once

#include "walk/descriptors.h"
#include "walk/exclude.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pare {

enum class thin_outcome {
  rewritten,  // rewritten, or already exactly as it would be written; `*saved` is set
  refused,    // not universal, malformed, nothing would be left, or the rewrite failed (logged)
  linked,     // it would have to be rewritten but has other hard links (logged): not stripped either
};

// Rewrites the universal file `name` (under `dirfd`; `path` names it in messages) without the slices
// that the removal list names, through the replace step (replace.h): on any failure the input stays
// exactly as it was. When one slice is left the result is that plain Mach-O image. A result larger
// than the input is refused. When `expected` is given, the file opened must be that regular file
// (same device and inode), so a file swapped in after the walk examined it is left alone.
thin_outcome thin_universal_file_at(int dirfd, const char* name, const std::string& path, const struct stat* expected,
                                    uint64_t* saved);
// The same for the regular file `name` already open as `fd` (read-only), `status` its fstat.
thin_outcome thin_open_file(int dirfd, const char* name, const std::string& path, int fd, const struct stat& status,
                            uint64_t* saved);
// The same for a path; 0 when rewritten, 1 otherwise.
int thin_universal_file(const char* path, uint64_t* saved);

// Opens the file to thin or strip (open_examined_file), logging "can't open input file: %s" or
// "Can't stat input file: %s" with `path` when that fails.
examined_open open_input_file(int dirfd, const char* name, const char* path, const struct stat* expected,
                              unique_fd* fd, struct stat* st);

// Logs that `path` is left alone because it has more than one hard link.
void log_linked_file(const char* path);

struct thin_walk_settings {
  const exclude_set* excludes = nullptr;
  const std::vector<const char*>* blacklist = nullptr;  // bundle identifiers, sorted by strcmp
  bool strip = false;                                   // also strip unsigned executables
};
// Thins (and, with `strip`, strips) every executable universal file at or below `root`, writing a
// record with the bytes saved for each rewrite. Never follows links, never enters an excluded path
// or a bundle whose identifier is blacklisted. The removal list must be set (parse_removal_list).
void thin_walk(const char* root, const thin_walk_settings& settings);
// True when `dirfd` holds Contents/Info.plist naming an identifier in the sorted `blacklist`.
// Anything unreadable or malformed answers false, silently.
bool bundle_is_blacklisted(int dirfd, const std::vector<const char*>& blacklist);

// Runs the strip program on the Mach-O or universal file `name` unless it carries a code signature,
// restores its owner, group and mode, and writes a record when its size changed. `magic` is the first
// four bytes of the file as read before any thinning (little-endian word).
void strip_binary_at(int dirfd, const char* name, const std::string& path, const struct stat* expected,
                     uint32_t magic);
void strip_binary(const char* path, uint32_t magic);

}  // namespace pare
