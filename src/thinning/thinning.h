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
#include "walk/walk.h"
#include "thinning/arch_table.h"
#include "thinning/fat_file.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pare {

enum class thin_outcome {
  rewritten,  // rewritten, or already exactly as it would be written; `*saved` is set
  refused,    // not universal, malformed, nothing would be left, or the rewrite failed (logged)
  linked,     // it would have to be rewritten but has other hard links (logged): not stripped either
};

// Rewrites the universal file `name` (under `dirfd`; `path` names it in messages) without the slices
// that `removals` names, through the replace step (replace.h): on any failure the input stays
// exactly as it was. When one slice is left the result is that plain Mach-O image. A result larger
// than the input is refused. When `expected` is given, the file opened must be that regular file
// (same device and inode), so a file swapped in after the walk examined it is left alone.
thin_outcome thin_universal_file_at(const context& cx, const std::vector<arch_entry>& removals, int dirfd,
                                    const char* name, const std::string& path, const struct stat* expected,
                                    uint64_t* saved);
// The same for the regular file `name` already open as `fd` (read-only), `status` its fstat.
thin_outcome thin_open_file(const context& cx, const std::vector<arch_entry>& removals, int dirfd, const char* name,
                            const std::string& path, int fd, const struct stat& status, uint64_t* saved);
// The same for a path; 0 when rewritten, 1 otherwise.
int thin_universal_file(const context& cx, const std::vector<arch_entry>& removals, const char* path, uint64_t* saved);

// Opens the file to thin or strip (open_examined_file), logging "can't open input file: %s" or
// "Can't stat input file: %s" with `path` when that fails.
checked_file open_input_file(const context& cx, int dirfd, const char* name, const char* path,
                             const struct stat* expected);

// Logs that `path` is left alone because it has more than one hard link.
void log_linked_file(const context& cx, const char* path);

struct thin_plan {
  fat_layout layout;      // the slices kept, with their new offsets
  uint64_t out_size = 0;  // the size of the file written
};
enum class thin_plan_result {
  changes,    // the file would be rewritten as `plan` says
  unchanged,  // it would come out byte for byte the same
  refused,    // not universal, malformed, nothing would be left, or larger than the input (logged)
};
// Plans the rewrite of the universal file read through `in` (`path` names it in messages) without,
// for each entry of `removals` in order, the first slice it matches. The one plan both the rewrite and
// a front end's estimate use, so that what is promised is what is done.
thin_plan_result plan_thinning(const context& cx, const byte_source& in, const char* path,
                               const std::vector<arch_entry>& removals, thin_plan* plan);
// Writes the planned file to `out` (holes kept), adding the bytes written to `*written`.
bool write_thinned(const context& cx, const byte_source& in, const thin_plan& plan, int out, const char* path,
                   uint64_t* written);

// Strips a private copy of the file that `fill` writes (`size` bytes; `path` names it in messages)
// and sets `*stripped_size` to what the strip program leaves: the file itself is never touched, so a
// front end learns exactly what stripping would save. False when the copy would not be stripped (it
// carries a signature or breaks its bounds) or the program fails or leaves something unusable (logged
// as a strip would log it), or `stop` (unless empty; asked while the program runs) ends it (not logged).
bool measure_strip(const context& cx, const std::function<bool(int out, uint64_t* written)>& fill, uint64_t size,
                   const char* path, const std::function<bool()>& stop, uint64_t* stripped_size);
// One file of a batch whose strip is measured: what measure_strip takes, and what it finds.
struct strip_measurement {
  std::function<bool(int out, uint64_t* written)> fill;
  uint64_t size = 0;
  const char* path = nullptr;
  std::function<void()> before;  // called before anything of this file is done (or logged), unless empty
  bool measured = false;
  uint64_t stripped = 0;
};
// Removes the private folders that killed runs left under the private temporary base (a front end is
// what people kill in the middle of a long scan): each a folder, not a link, owned by the running user,
// named for a process that is gone, holding only files. A front end calls it once before it measures
// strips; the helper never does, so that what it does on a run stays exactly what its callers know.
void remove_stale_private_dirs(const context& cx);
// measure_strip for each file of `batch`, with one run of the strip program over all their copies in
// one private folder (each run costs the program's start, which small files do not outweigh). Where
// that run fails, each file is measured on its own, so that the figures and messages are what
// measure_strip gives. `stop` as for measure_strip.
void measure_strips(const context& cx, std::vector<strip_measurement>* batch, const std::function<bool()>& stop);

struct thin_walk_settings {
  const exclude_set* excludes = nullptr;
  const std::vector<const char*>* blacklist = nullptr;  // bundle identifiers, sorted by strcmp
  bool strip = false;                                   // also strip unsigned executables
  const std::vector<arch_entry>* removals = nullptr;    // the architectures removed (parse_removal_list)
};
// Thins (and, with `strip`, strips) every executable universal file at or below `root`, writing a
// record with the bytes saved for each rewrite. Never follows links, never enters an excluded path
// or a bundle whose identifier is blacklisted. settings.removals must be set.
void thin_walk(const context& cx, const char* root, const thin_walk_settings& settings);
// The same for a root the run has reached itself (walk.h); one with an identity must be that folder.
void thin_walk_at(const context& cx, const walk_root& root, const thin_walk_settings& settings);
// Thins (with `removals`) and strips (with `strip`) the one file `name` under `dirfd` as the walk would
// had it met it there: only a regular file with an execute bit, opened without following a link and
// checked to be the one looked at. No exclusion or bundle rule applies to it.
void thin_file_at(const context& cx, int dirfd, const char* name, const std::string& path,
                  const std::vector<arch_entry>* removals, bool strip);
// True when `dirfd` holds Contents/Info.plist naming an identifier in the sorted `blacklist`, or one
// that is only in the cloud (os.is_dataless), which is never read. Anything unreadable or malformed
// answers false, silently.
bool bundle_is_blacklisted(const context& cx, int dirfd, const std::vector<const char*>& blacklist);

// Runs the strip program on the Mach-O or universal file `name` unless it carries a code signature,
// restores its owner, group and mode, and writes a record when its size changed. `magic` is the first
// four bytes of the file as read before any thinning (little-endian word).
void strip_binary_at(const context& cx, int dirfd, const char* name, const std::string& path,
                     const struct stat* expected, uint32_t magic);
void strip_binary(const context& cx, const char* path, uint32_t magic);

}  // namespace pare
