// What a directory entry is, as far as a listing or a stat call tells. The platform layer writes it
// into listings (one byte per entry) and the walks read it back, so it lives below both.
#pragma once

#include <sys/stat.h>

namespace pare {

enum class entry_type : unsigned char { unknown, directory, regular, symlink, other };

// The one mapping from a file's type bits (S_IFMT of a mode) to an entry type, for a status and for
// the listings of every system alike; no type bits at all (a listing that does not tell) is unknown.
inline entry_type entry_type_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case 0:
      return entry_type::unknown;
    case S_IFDIR:
      return entry_type::directory;
    case S_IFREG:
      return entry_type::regular;
    case S_IFLNK:
      return entry_type::symlink;
    default:
      return entry_type::other;
  }
}

}  // namespace pare
