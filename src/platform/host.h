// What kind of machine this is, and what its file systems charge, for what only they can answer.
#pragma once

#include <cstdint>

namespace pare {

// True on a Mac with Apple silicon (also when this program runs translated there), false on an Intel
// Mac. Elsewhere, true on a 64-bit ARM machine.
bool host_is_apple_silicon();

// The space a file on the file system of `fd` takes beyond its data blocks to map `extents` runs of
// them (some file systems keep a long map in blocks of its own, counted in the file's blocks), in
// allocation units of `block` bytes.
uint64_t extent_map_bytes(int fd, uint64_t extents, uint64_t block);

}  // namespace pare
