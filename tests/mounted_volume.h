// Another volume below a root: a memory file system mounted for as long as the object lives. The
// tests run as root in a mount namespace of their own (pare_private_mounts), so the mount is seen by
// the tests and the programs they start, and by nothing else on the machine.
#pragma once

#include <sys/stat.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pare_test {

class mounted_volume {
 public:
  // Makes the folder `path` if it is missing and mounts the volume on it; `ok()` tells whether it
  // could (only on Linux, as root).
  explicit mounted_volume(const std::string& path) : path_(path) {
    ::mkdir(path.c_str(), 0755);
#if defined(__linux__)
    mounted_ = ::mount("pare-test-volume", path.c_str(), "tmpfs", 0, "size=16m") == 0;
#endif
    if (!mounted_) ADD_FAILURE() << "cannot mount a volume at " << path << ": " << std::strerror(errno);
  }
  ~mounted_volume() {
#if defined(__linux__)
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
  }
  mounted_volume(const mounted_volume&) = delete;
  mounted_volume& operator=(const mounted_volume&) = delete;
  bool ok() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace pare_test
