// The one way a rewritten file takes the place of the file it was made from (thinning and stripping).
//
// The new file is made beside the input through the directory's descriptor: without a name where
// the file system allows (a crash then leaves nothing behind), else under an exclusive temporary
// name. It gets the input's owner, group, extended attributes, access control list and mode
// (set-user-id and set-group-id included), is synced to disk, and is exchanged atomically with the
// input's name. What was swapped out must be the input as it was examined; if someone else put
// another version there meanwhile, the exchange is undone and their version stays. Nothing is ever
// opened again by name after the input was checked.
#pragma once

#include "thinning/fat_file.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pare {

// The file being replaced, as it was examined.
struct replace_input {
  int dirfd;         // the directory holding it, or AT_FDCWD
  const char* name;  // its name there (with AT_FDCWD, a path)
  const char* path;  // its full path, for messages
  int fd;            // the input, open for reading
  struct stat st;    // fstat of `fd` taken when it was opened
};

enum class replace_result {
  done,     // the new file is in place and the old one is gone
  failed,   // nothing changed; the reason is logged
  changed,  // the file changed under us (another writer); left as that writer made it, logged
};

// Fills the new file through `fd` and adds the bytes it wrote (holes not counted) to `*written`.
// Returns false after logging why.
using replace_fill = std::function<bool(int fd, uint64_t* written)>;

// Makes the new file with `fill` and puts it in the input's place. The result must take no more disk
// space than the input does (st_blocks); otherwise it is discarded and the refusal logged. On every
// outcome but `done` the input is left exactly as it was (or as another writer made it).
replace_result replace_file(const context& cx, const replace_input& input, const replace_fill& fill);

// Copies `len` bytes at `from` in `in` to `to` in `out`, leaving the input's holes as holes in the
// output (the output must be new, so unwritten ranges read as zeros). Adds the bytes written to
// `*written`. Logs and fails on a short read or a failed write.
bool copy_range(const context& cx, const byte_source& in, int out, uint64_t from, uint64_t to, uint64_t len,
                const char* path, std::vector<uint8_t>& buffer, uint64_t* written);

// Copies the first `size` bytes of the open file `in_fd`, read through `in` (a source over it), into
// the new, empty file `out`, the cheapest way the file system allows: a clone that shares the blocks
// (os.clone_into), else a kernel copy of each stretch of data (os.copy_file_range), else bytes
// through a buffer (copy_range), each taking over where the one before stopped. Holes stay holes
// every way. Adds the data bytes to `*written` (what a byte copy would write). A clone takes the
// whole file, so `out` may end past `size`: the caller sets its size. Logs and fails as copy_range.
bool copy_file_data(const context& cx, const byte_source& in, int in_fd, int out, uint64_t size, const char* path,
                    uint64_t* written);

// The name of a temporary file of this tool: ".pare-{pid}-{serial}".
std::string temp_file_name(pid_t pid, unsigned long serial);
// True when `name` is exactly such a name (decimal numbers without leading zeros), with its pid.
bool parse_temp_file_name(const char* name, pid_t* pid);

// Removes `name` in `dirfd` when it is a temporary file left by a run of this tool that no longer
// runs: exactly the tool's name form, a regular file owned by the running user, and its process
// gone. `st` is its lstat. Logs what it removed. True when it was removed.
bool remove_leftover_temp_file(const context& cx, int dirfd, const char* name, const std::string& path,
                               const struct stat& st);

}  // namespace pare
