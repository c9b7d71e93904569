/*
 * Opens files and folders relative to a directory descriptor, refusing a symbolic link as the last
 * component, and puts failures into words. reach_parent builds on this to open an absolute path
 * one folder at a time from /, so a link anywhere among the parents stops it. The last component
 * is handed back by name, unopened, with its parent's descriptor.
 */
#include "walk/descriptors.h"

#include "platform/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pare {

checked_file open_examined_file(const context& cx, int dirfd, const char* name, const struct stat* expected) {
  // O_NONBLOCK keeps the open from hanging when the name is a FIFO without a writer.
  return open_checked(cx.os, dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, {S_IFREG, expected, nullptr});
}

opened_folder open_folder_no_follow(const context& cx, int dirfd, const char* name, const std::string& shown) {
  opened_folder f;
  f.fd.reset(cx.os.open_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (f.ok()) return f;
  // Saved at once, since the lstat below may overwrite errno.
  f.error = errno;
  struct stat st;
  // Systems differ in what a link refused by O_NOFOLLOW gives (ELOOP, or ENOTDIR with O_DIRECTORY).
  if ((f.error == ELOOP || f.error == ENOTDIR) && lstat_at(cx, dirfd, name, &st) == 0 && !S_ISDIR(st.st_mode)) {
    f.reason = shown + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a folder");
  } else {
    f.reason = std::strerror(f.error);
  }
  return f;
}

// Without a parent the name is "/", which is absolute, so the descriptor passed with it is
// ignored.
int reached_path::parent_fd() const { return parent.valid() ? parent.get() : AT_FDCWD; }

namespace {

// The components of `path` (a run of slashes separates two; leading and trailing ones end none).
bool split_components(const char* path, std::vector<std::string>* parts, std::string* reason) {
  if (path[0] != '/') {
    *reason = "not an absolute path";
    return false;
  }
  for (const char* p = path; *p != '\0';) {
    while (*p == '/') ++p;
    const char* end = std::strchr(p, '/');
    if (end == nullptr) end = p + std::strlen(p);
    // Only trailing slashes were left: "/a//b/" gives a and b, and "/" gives nothing.
    if (end == p) break;
    parts->emplace_back(p, end);
    if (parts->back() == "." || parts->back() == "..") {
      *reason = "it holds a . or .. component";
      return false;
    }
    p = end;
  }
  return true;
}

}  // namespace

bool reach_parent(const context& cx, const char* path, reached_path* out, std::string* reason) {
  std::vector<std::string> parts;
  if (!split_components(path, &parts, reason)) return false;
  out->parent.reset();
  out->shown.clear();
  if (parts.empty()) {
    out->last = "/";
    out->shown = "/";
    return true;
  }
  opened_folder folder = open_folder_no_follow(cx, AT_FDCWD, "/", "/");
  // For /a/b/c this opens a and then b, each through the descriptor of the folder before it. On a
  // failure, shown ends with the folder that could not be opened.
  for (size_t k = 0; folder.ok() && k + 1 < parts.size(); ++k) {
    out->shown += "/" + parts[k];
    folder = open_folder_no_follow(cx, folder.fd.get(), parts[k].c_str(), out->shown);
  }
  if (!folder.ok()) {
    *reason = folder.reason;
    return false;
  }
  out->shown += "/" + parts.back();
  out->last = parts.back();
  out->parent = std::move(folder.fd);
  return true;
}

int lstat_at(const context& cx, int dirfd, const char* name, struct stat* st) {
  return cx.os.stat_at(dirfd, name, st, AT_SYMLINK_NOFOLLOW);
}

}  // namespace pare
