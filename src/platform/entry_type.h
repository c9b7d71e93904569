// What a directory entry is, as far as a listing or a stat call tells. The platform layer writes it
// into listings (one byte per entry) and the walks read it back, so it lives below both.
#pragma once

namespace pare {

enum class entry_type : unsigned char { unknown, directory, regular, symlink, other };

}  // namespace pare
