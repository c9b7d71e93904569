// Whole-file copies: a clone where the file system makes one, else the kernel's copy of each stretch
// of data, else bytes through a buffer. Every way gives the same bytes and keeps the holes; the strip
// step's private copy and its installed result are made this way.
#include "fat_builder.h"
#include "platform/os.h"
#include "test_support.h"
#include "thinning/fat_file.h"
#include "thinning/magic.h"
#include "thinning/replace.h"
#include "thinning/thinning.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace pare;
using namespace pare_test;

namespace {

using logs = std::vector<log_line>;

struct call_counts {
  int clones = 0, kernel_copies = 0, writes = 0;
};
call_counts calls;
// The ways tried, in order (a run of kernel copies noted once).
std::vector<std::string> ways;
void note(const char* way) {
  if (ways.empty() || ways.back() != "kernel" || std::string(way) != "kernel") ways.push_back(way);
}

// Copies every stretch of data of `src` to `dst` and gives it `src`'s size: what a clone leaves.
void copy_like_a_clone(int src, int dst) {
  struct stat st;
  ASSERT_EQ(::fstat(src, &st), 0);
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0; (at = ::lseek(src, at, SEEK_DATA)) >= 0;) {
    const off_t end = ::lseek(src, at, SEEK_HOLE);
    for (ssize_t n; at < end && (n = ::pread(src, buffer.data(),
                                             std::min<size_t>(buffer.size(), static_cast<size_t>(end - at)), at)) > 0;
         at += n)
      ASSERT_EQ(::pwrite(dst, buffer.data(), static_cast<size_t>(n), at), n);
  }
  ASSERT_EQ(::ftruncate(dst, st.st_size), 0);
}

// Stands in for a file system that clones.
int cloning(int src, int dst) {
  ++calls.clones;
  note("clone");
  copy_like_a_clone(src, dst);
  return 0;
}
int not_cloning(int, int) {
  ++calls.clones;
  note("no clone");
  errno = EOPNOTSUPP;
  return -1;
}
// A clone of a file that has shrunk since it was examined.
int cloning_a_shrunk_file(int, int dst) {
  ++calls.clones;
  return ::ftruncate(dst, 100);
}
ssize_t kernel_copying(int in, off_t in_offset, int out, off_t out_offset, size_t len) {
  ++calls.kernel_copies;
  note("kernel");
  return system_copy_file_range(in, in_offset, out, out_offset, len);
}
ssize_t not_kernel_copying(int, off_t, int, off_t, size_t) {
  ++calls.kernel_copies;
  errno = EXDEV;
  return -1;
}
// Copies part of the first stretch, then fails: the rest must go by bytes.
ssize_t kernel_copying_then_failing(int in, off_t in_offset, int out, off_t out_offset, size_t len) {
  if (++calls.kernel_copies > 1) {
    errno = EIO;
    return -1;
  }
  return system_copy_file_range(in, in_offset, out, out_offset, std::min<size_t>(len, 3000));
}
ssize_t counted_write_at(int fd, const void* buf, size_t len, off_t offset) {
  ++calls.writes;
  return ::pwrite(fd, buf, len, offset);
}

uint64_t disk_bytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

class whole_file_copy : public testing::Test {
 protected:
  void SetUp() override {
    // 16 MiB, of which two short stretches are data and the rest holes.
    write_file(input, pattern(10000, 'a'), 0755);
    int fd = ::open(input.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, pattern(5000, 'b').data(), 5000, 8 << 20), 5000);
    ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
    ::close(fd);
    if (disk_bytes(input) > (1 << 20)) GTEST_SKIP() << "this file system does not keep holes";
    calls = {};
    run.os.write_at = counted_write_at;
  }
  // Copies the input into a new file as a caller does (setting its size after), true when it worked.
  bool copy(uint64_t* written) {
    int in = ::open(input.c_str(), O_RDONLY);
    int out = ::open(output.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    const uint64_t size = 16 << 20;
    byte_source source = descriptor_source(run.os, &in, size);
    bool copied = copy_file_data(run.cx, source, in, out, size, output.c_str(), written) &&
                  ::ftruncate(out, static_cast<off_t>(size)) == 0;
    ::close(in);
    ::close(out);
    return copied;
  }
  temp_dir tmp;
  captured_run run;
  std::string input = tmp / "in", output = tmp / "out";
};

}  // namespace

TEST_F(whole_file_copy, each_way_gives_the_same_bytes_and_keeps_the_holes) {
  struct row {
    const char* what;
    int (*clone_into)(int, int);
    ssize_t (*kernel_copy)(int, off_t, int, off_t, size_t);
    bool kernel_used, bytes_used;
  } rows[] = {
      {"a clone", cloning, kernel_copying, false, false},
      {"no clone: the kernel copies", not_cloning, kernel_copying, true, false},
      {"neither: bytes", not_cloning, not_kernel_copying, true, true},
      {"the kernel stops part way: bytes for the rest", not_cloning, kernel_copying_then_failing, true, true},
  };
  const std::string expected = read_file(input);
  uint64_t data_written = 0;
  for (const row& r : rows) {
    ::unlink(output.c_str());
    calls = {};
    run.os.clone_into = r.clone_into;
    run.os.copy_file_range = r.kernel_copy;
    uint64_t written = 0;
    ASSERT_TRUE(copy(&written)) << r.what;
    EXPECT_EQ(calls.clones, 1) << r.what;
    EXPECT_EQ(calls.kernel_copies > 0, r.kernel_used) << r.what;
    EXPECT_EQ(calls.writes > 0, r.bytes_used) << r.what;
    EXPECT_TRUE(read_file(output) == expected) << r.what;
    EXPECT_LE(disk_bytes(output), disk_bytes(input)) << r.what;
    // The data, never the holes, is what counts as written, whichever way copied it.
    if (data_written == 0) data_written = written;
    EXPECT_EQ(written, data_written) << r.what;
    EXPECT_GE(written, 15000u) << r.what;
    EXPECT_LT(written, 1u << 20) << r.what;
  }
  EXPECT_EQ(captured_run::logs(), logs{});
}

TEST_F(whole_file_copy, a_clone_shorter_than_the_file_as_examined_is_refused) {
  run.os.clone_into = cloning_a_shrunk_file;
  uint64_t written = 0;
  EXPECT_FALSE(copy(&written));
  EXPECT_EQ(captured_run::logs(), (logs{{LOG_ERR, "can't read input file: " + output}}));
}

namespace {
std::vector<mode_t> copy_modes;
// Stands in for the strip program: notes the mode of the copy it is given and cuts 10 bytes off it.
int cutting_strip(const char*, char* const argv[], int, const std::function<bool()>&, int* status) {
  int last = 0;
  while (argv[last + 1] != nullptr) ++last;
  struct stat st;
  EXPECT_EQ(::lstat(argv[last], &st), 0);
  copy_modes.push_back(st.st_mode & 07777);
  EXPECT_EQ(::truncate(argv[last], st.st_size - 10), 0);
  *status = 0;
  return 0;
}
// A clone by name as macOS makes one: the source's mode, less set-user-id.
int cloning_by_name(int src, int dirfd, const char* name) {
  note("clone by name");
  int out = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, 0755);
  copy_like_a_clone(src, out);
  return ::close(out);
}
int not_cloning_by_name(int, int, const char*) {
  note("no clone by name");
  errno = ENOTSUP;
  return -1;
}
// Something in the clone's place that must not be followed.
std::string elsewhere;
int leaving_a_link(int, int dirfd, const char* name) { return ::symlinkat(elsewhere.c_str(), dirfd, name); }

uint32_t magic_of(const std::string& bytes) {
  uint32_t m = 0;
  std::memcpy(&m, bytes.data(), 4);
  return m;
}
}  // namespace

// The private copy and the result put in the file's place are clones where the system clones:
// into a new file (Linux), or by name (macOS), which is then closed to everyone but us.
TEST_F(whole_file_copy, a_strip_clones_its_private_copy_and_its_result) {
  run.os.run_program = cutting_strip;
  const std::string original = read_file(fixture("x86_64-hello"));
  const std::string path = tmp / "exe";
  run.os.copy_file_range = kernel_copying;
  struct row {
    const char* what;
    int (*clone_into)(int, int);
    int (*clone_at)(int, int, const char*);
    std::vector<std::string> ways;  // for the private copy, then for the result
  } rows[] = {
      {"into new files", cloning, not_cloning_by_name, {"no clone by name", "clone", "clone"}},
      {"by name, then into the new file", not_cloning, cloning_by_name, {"clone by name", "no clone", "kernel"}},
      {"no clones", not_cloning, not_cloning_by_name, {"no clone by name", "no clone", "kernel", "no clone", "kernel"}},
  };
  for (const row& r : rows) {
    ways.clear();
    copy_modes.clear();
    captured_run::output().clear();
    run.os.clone_into = r.clone_into;
    run.os.clone_at = r.clone_at;
    write_file(path, original, 0755);
    strip_binary(run.cx, path.c_str(), magic_of(original));
    EXPECT_EQ(ways, r.ways) << r.what;
    EXPECT_EQ(copy_modes, std::vector<mode_t>{0700}) << r.what;
    EXPECT_TRUE(read_file(path) == original.substr(0, original.size() - 10)) << r.what;
    EXPECT_EQ(run.records(), (record_list{{path, "10"}})) << r.what;
  }
  EXPECT_EQ(captured_run::logs(), logs{});
}

TEST_F(whole_file_copy, a_link_in_the_clones_place_is_never_followed) {
  run.os.run_program = cutting_strip;
  copy_modes.clear();
  elsewhere = tmp / "elsewhere";
  write_file(elsewhere, "not ours to change", 0644);
  run.os.clone_at = leaving_a_link;
  const std::string original = read_file(fixture("x86_64-hello"));
  const std::string path = tmp / "exe";
  write_file(path, original, 0755);
  strip_binary(run.cx, path.c_str(), magic_of(original));
  EXPECT_TRUE(copy_modes.empty());
  EXPECT_EQ(read_file(elsewhere), "not ours to change");
  EXPECT_TRUE(read_file(path) == original);
  EXPECT_EQ(captured_run::output(), "");
  EXPECT_EQ(captured_run::logs(),
            (logs{{LOG_ERR, "can't create a working copy of " + path + ": " + std::strerror(ELOOP)}}));
}
