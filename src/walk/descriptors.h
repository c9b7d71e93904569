// Descriptor primitives shared by the walks, the trash and the rewrites.
#pragma once

#include "platform/descriptor.h"
#include "platform/entry_type.h"
#include "walk/context.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace pare {

// What `st` describes (never unknown).
inline entry_type entry_type_of(const struct stat& st) { return entry_type_of_mode(st.st_mode); }

// lstat of `name` under `dirfd` (never follows a final link). 0 on success, -1 with errno.
int lstat_at(const context& cx, int dirfd, const char* name, struct stat* st);

// Opens the regular file `name` under `dirfd` for reading (open_checked), never following a final
// link nor blocking on a FIFO: `other_file` unless it is a regular file and, when `expected` is
// given, that very file (same device and inode).
checked_file open_examined_file(const context& cx, int dirfd, const char* name, const struct stat* expected);

// Opens the folder `name` under `dirfd` without following a link. When it cannot, the reason is
// "{shown} is a symbolic link", "{shown} is not a folder", or the system's text.
opened_folder open_folder_no_follow(const context& cx, int dirfd, const char* name, const std::string& shown);

// The folder that holds an absolute path's last component, reached from "/" one component at a
// time without following any link: the last component itself may be anything.
struct reached_path {
  unique_fd parent;   // invalid for "/" itself, which is then looked up as "/" (it cannot be a link)
  std::string last;   // the last component ("/" for "/" itself); trailing slashes are not part of it
  std::string shown;  // the path up to the end of the last component, for messages
  int parent_fd() const;
};
// False, with `*reason` set, when `path` is not absolute, holds a "." or ".." component, or a folder
// above its last component cannot be opened that way (a link among them included).
bool reach_parent(const context& cx, const char* path, reached_path* out, std::string* reason);

}  // namespace pare
