// Files that only a cloud store holds, through a seam: the files marked are dataless to the tool
// (os.is_dataless), and every open that reaches one of them is counted. The seam is put back as it
// was when the object goes.
#pragma once

#include "platform/os.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pare_test {

class dataless_seam {
 public:
  // `os`: the calls the code under test makes (a captured_run's, or the front end's own).
  explicit dataless_seam(pare::os_calls& os) : os_(os), saved_(os) {
    current() = this;
    os_.is_dataless = [](const struct stat& st) { return current()->inodes_.count(st.st_ino) != 0; };
    os_.open_at = [](int dirfd, const char* path, int flags, mode_t mode) {
      int fd = current()->saved_.open_at(dirfd, path, flags, mode);
      struct stat st;
      if (fd >= 0 && ::fstat(fd, &st) == 0 && current()->inodes_.count(st.st_ino) != 0) ++current()->opens_;
      return fd;
    };
  }
  ~dataless_seam() {
    os_ = saved_;
    current() = nullptr;
  }
  dataless_seam(const dataless_seam&) = delete;
  dataless_seam& operator=(const dataless_seam&) = delete;

  // Marks the file at `path`, by its inode.
  void mark(const std::string& path) {
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    inodes_.insert(st.st_ino);
  }
  void mark_inode(ino_t inode) { inodes_.insert(inode); }
  int opens() const { return opens_; }
  void reset_opens() { opens_ = 0; }

 private:
  static dataless_seam*& current() {
    static dataless_seam* installed = nullptr;
    return installed;
  }
  pare::os_calls& os_;
  pare::os_calls saved_;
  std::set<ino_t> inodes_;
  int opens_ = 0;
};

}  // namespace pare_test
