#include "platform/os.h"
#include "removal/removal.h"
#include "run/dir_walk.h"
#include "run/options.h"
#include "run/records.h"

#include <fcntl.h>
#include <unistd.h>

namespace pare {
namespace {

// Removes (or, under dry run, visits) everything inside the open directory `dir`.
void delete_children(dir_stream& dir, const std::string& path) {
  while (const struct dirent* entry = dir.next()) {
    delete_item_at(dir.fd(), entry->d_name, join_child_path(path, entry->d_name));
  }
}

}  // namespace

void delete_item_at(int dirfd, const char* name, const std::string& path) {
  if (is_cancelled()) return;
  struct stat st;
  if (stat_entry(dirfd, name, &st) != 0) return;

  switch (entry_type_of(st)) {
    case entry_type::regular:
    case entry_type::symlink:
      if (!options.dry_run && os.unlink_at(dirfd, name, 0) != 0) return;
      break;
    case entry_type::directory: {
      {
        // The directory that was examined, and no link put in its place, is the one listed.
        dir_stream dir(dirfd, name, false, &st);
        if (dir.is_open()) delete_children(dir, path);
      }
      // Tried even when the directory could not be listed: an empty one still goes.
      if (!options.dry_run && os.unlink_at(dirfd, name, AT_REMOVEDIR) != 0) return;
      break;
    }
    default:
      return;  // devices, FIFOs and sockets stay
  }
  emit_record(path, static_cast<uint64_t>(st.st_size));
}

void delete_item(const char* path) { delete_item_at(AT_FDCWD, path, path); }

}  // namespace pare
