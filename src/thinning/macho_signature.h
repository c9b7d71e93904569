// Finding a code signature in a Mach-O image or in any slice of a universal file, reading only the
// headers and load commands and staying inside the bytes that are there.
#pragma once

#include "thinning/fat_file.h"

#include <cstddef>
#include <cstdint>

namespace pare {

enum class signature_state {
  none,       // a well-formed image (or universal file) without a signature, or not Mach-O at all
  present,    // some image carries LC_CODE_SIGNATURE
  malformed,  // a table, slice or load command breaks the bounds of the file or image
};

// The state of the image occupying [base, base + length) of `source`. Mach-O headers in either byte
// order and of either size are read; anything else is `none`.
signature_state image_signature(const byte_source& source, uint64_t base, uint64_t length);

// The state of a whole file: each slice of a universal file (its header big-endian, stored
// CA FE BA BE or CA FE BA BF) in table order, or else the file as one image. The header and table are
// read by fat_read_layout, quietly: a table it refuses makes the file `malformed`, before any slice
// is looked at, and a table longer than it handles costs one read. So do two slices that share a
// byte, so that no byte of the file is walked twice.
signature_state file_signature(const context& cx, const byte_source& source);

}  // namespace pare
