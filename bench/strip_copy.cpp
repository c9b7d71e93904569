// strip_copy DIR SIZE_MIB RUNS: times the strip step's whole-file copy (copy_file_data) of a
// SIZE_MIB file in DIR, each way it can go: "clone" (the system's calls), "kernel" (no clone:
// copy_file_range) and "bytes" (neither: the buffer loop every copy was before). The ways take turns,
// run after run, and the file system is synced between runs, outside the timing. Prints one line a
// way: "WAY median_ms min_ms max_ms". Exit status 1 when a copy fails or differs.
#include "platform/os.h"
#include "thinning/fat_file.h"
#include "thinning/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

int no_clone(int, int) {
  errno = EOPNOTSUPP;
  return -1;
}
ssize_t no_kernel_copy(int, off_t, int, off_t, size_t) {
  errno = EXDEV;
  return -1;
}

bool write_source(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t done = 0; fd >= 0 && done < size;) {
    for (uint64_t& word : block) word = rng();
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size() * 8, size - done));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) return false;
    done += n;
  }
  return fd >= 0 && ::fsync(fd) == 0 && ::close(fd) == 0;
}

bool same_bytes(const std::string& a, const std::string& b) {
  std::string command = "cmp -s '" + a + "' '" + b + "'";
  return std::system(command.c_str()) == 0;
}

// Milliseconds for one copy of `source` to `target` through `calls`, or -1 when it failed.
double timed_copy(const pare::os_calls& calls, const std::string& source, const std::string& target, uint64_t size) {
  pare::quiet_channel channel;  // a failed copy shows as a failed run
  pare::directory_budget budget(calls);
  const pare::context cx{calls, channel, budget};
  int in = ::open(source.c_str(), O_RDONLY);
  auto start = std::chrono::steady_clock::now();
  int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0700);
  pare::byte_source from = pare::descriptor_source(calls, &in, size);
  uint64_t written = 0;
  bool copied = in >= 0 && out >= 0 && pare::copy_file_data(cx, from, in, out, size, target.c_str(), &written) &&
                ::ftruncate(out, static_cast<off_t>(size)) == 0 && ::close(out) == 0;
  auto end = std::chrono::steady_clock::now();
  ::close(in);
  return copied ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: strip_copy DIR SIZE_MIB RUNS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const uint64_t size = std::strtoull(argv[2], nullptr, 10) << 20;
  const int runs = std::atoi(argv[3]);
  const std::string source = dir + "/source", target = dir + "/copy";
  if (!write_source(source, size)) return 1;
  struct way {
    const char* name;
    pare::os_calls calls;
    std::vector<double> ms;
  };
  std::vector<way> ways = {
      {"clone", pare::os_defaults(), {}}, {"kernel", pare::os_defaults(), {}}, {"bytes", pare::os_defaults(), {}}};
  ways[1].calls.clone_into = no_clone;
  ways[2].calls.clone_into = no_clone;
  ways[2].calls.copy_file_range = no_kernel_copy;
  for (int run = 0; run < runs; ++run) {
    for (way& w : ways) {
      double ms = timed_copy(w.calls, source, target, size);
      if (ms < 0 || (run == 0 && !same_bytes(source, target))) return 1;
      w.ms.push_back(ms);
      ::unlink(target.c_str());
      ::sync();
    }
  }
  for (way& w : ways) {
    std::sort(w.ms.begin(), w.ms.end());
    std::printf("%s %.3f %.3f %.3f\n", w.name, w.ms[w.ms.size() / 2], w.ms.front(), w.ms.back());
  }
  return 0;
}
