#include "removal/removal.h"
#include "run/dir_walk.h"
#include "run/options.h"
#include "run/records.h"

#include <fcntl.h>

namespace pare {
namespace {

bool has_listed_name(const std::string& path) {
  size_t slash = path.rfind('/');
  // A path without any slash (a bare relative root) is never matched itself.
  return slash != std::string::npos && sorted_list_contains(options.names, path.c_str() + slash + 1);
}

void name_walk_at(int dirfd, const char* name, const std::string& path, bool is_root) {
  if (is_cancelled()) return;
  if (is_excluded_path(path.c_str())) return;
  // The name is tested before the type, so a root is matched whatever it is.
  if (has_listed_name(path)) {
    options.removal_action(dirfd, name, path);
    return;
  }
  // A root that is a link to a directory is followed; nothing below it ever is.
  dir_stream dir(dirfd, name, is_root);
  if (!dir.is_open()) return;
  while (const struct dirent* entry = dir.next()) {
    entry_type type = entry_type_of(entry);
    if (type == entry_type::unknown) {
      // Only file systems that leave the type out of their entries cost a stat per entry.
      struct stat st;
      if (stat_entry(dir.fd(), entry->d_name, &st) != 0) continue;
      type = entry_type_of(st);
    }
    if (type == entry_type::directory) {
      name_walk_at(dir.fd(), entry->d_name, join_child_path(path, entry->d_name), false);
    }
  }
}

}  // namespace

void name_walk(const char* root) { name_walk_at(AT_FDCWD, root, root, true); }

}  // namespace pare
