// Runs a test program so that nothing it writes outside the build tree and the temporary folders
// reaches the machine: as root on Linux, in a mount namespace of its own where root's home folder,
// /dev and /var/lib are overlays whose changes land in a tmpfs that goes away with the namespace. A test that
// needs root's real trash or the log socket /dev/log may then write there; it learns that it may
// from PARE_TEST_PRIVATE_HOME, PARE_TEST_PRIVATE_DEV and PARE_TEST_PRIVATE_STATE, and skips itself
// otherwise.
//
// Usage: pare_private_mounts PROGRAM [ARGUMENT...]
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__linux__)
std::vector<std::string> staging;  // tmpfs folders under /tmp, removed at the end

// A fresh tmpfs under /tmp for the overlay's changes.
std::string make_staging() {
  char name[] = "/tmp/pare-private-XXXXXX";
  if (::mkdtemp(name) == nullptr) return "";
  if (::mount("tmpfs", name, "tmpfs", 0, "mode=0700") != 0) {
    ::rmdir(name);
    return "";
  }
  staging.push_back(name);
  return name;
}

// The mount points below `folder`, from the kernel's table, parents first.
std::vector<std::string> mounts_below(const std::string& folder) {
  std::ifstream table("/proc/self/mountinfo");
  std::vector<std::string> out;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point.compare(0, folder.size() + 1, folder + "/") == 0) out.push_back(point);
  }
  return out;
}

// Puts an overlay over `folder`: everything in it can still be read, and everything written there
// goes into a tmpfs of this namespace. The mounts below it are kept in place.
bool overlay(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string stage = make_staging();
  if (stage.empty()) return false;
  std::vector<std::string> below = mounts_below(folder);
  std::vector<std::string> kept;
  for (size_t i = 0; i < below.size(); ++i) {
    std::string keep = stage + "/keep" + std::to_string(i);
    if (::mkdir(keep.c_str(), 0700) != 0 || ::mount(below[i].c_str(), keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr))
      return false;
    kept.push_back(keep);
  }
  std::string upper = stage + "/upper", work = stage + "/work";
  if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0) return false;
  std::string data = "lowerdir=" + folder + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", folder.c_str(), "overlay", 0, data.c_str()) != 0) return false;
  for (size_t i = 0; i < below.size(); ++i) {
    if (::mount(kept[i].c_str(), below[i].c_str(), nullptr, MS_MOVE, nullptr) != 0) {
      // Half an overlay would hide what was mounted below: take it away again.
      ::umount2(folder.c_str(), MNT_DETACH);
      return false;
    }
  }
  return true;
}

bool is_below(const std::string& path, const std::string& folder) {
  return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
    return 2;
  }
#if defined(__linux__)
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    const struct passwd* root = ::getpwuid(0);
    std::string home = root != nullptr && root->pw_dir != nullptr ? root->pw_dir : "";
    // The build and the sources stay as they are, whatever the overlay does to the folder above them.
    if (!home.empty() && home != "/" && !is_below(PARE_SOURCE_DIR, home) && !is_below(PARE_BUILD_DIR, home) &&
        overlay(home))
      ::setenv("PARE_TEST_PRIVATE_HOME", "1", 1);
    if (overlay("/dev")) ::setenv("PARE_TEST_PRIVATE_DEV", "1", 1);
    // Where root's runs are recorded.
    if (overlay("/var/lib")) ::setenv("PARE_TEST_PRIVATE_STATE", "1", 1);
  }
#endif
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
#if defined(__linux__)
  // The overlays go with the namespace; the folders that held their changes are ours to remove.
  for (const std::string& stage : staging) {
    ::umount2(stage.c_str(), MNT_DETACH);
    ::rmdir(stage.c_str());
  }
#endif
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
