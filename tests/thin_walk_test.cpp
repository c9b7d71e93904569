// The thinning walk: which files are handed to the rewrite, bundles skipped, records written.
#include "dataless_seam.h"
#include "fat_builder.h"
#include "mounted_volume.h"
#include "platform/descriptor.h"
#include "platform/os.h"
#include "pare/options.h"
#include "test_support.h"
#include "thinning/arch_table.h"
#include "thinning/thinning.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

using namespace pare;
using namespace pare_test;

namespace {

using logs = std::vector<log_line>;

// A universal i386 + ppc7400 executable.
std::string fat_fixture() { return read_file(fixture("fat-i386-ppc-hello")); }

// Creates the bundle's Contents folder and has python3's plistlib write an Info.plist that holds
// just the identifier. The path and the identifier are pasted into single-quoted Python strings
// inside a double-quoted shell command, so neither may contain quotes or characters the shell
// expands.
void write_plist(const std::string& bundle, const std::string& identifier, bool binary) {
  make_tree(bundle, {"Contents/"});
  std::string script = "import plistlib; plistlib.dump({'CFBundleIdentifier': '" + identifier + "'}, open('" + bundle +
                       "/Contents/Info.plist', 'wb'), fmt=plistlib." + (binary ? "FMT_BINARY" : "FMT_XML") + ")";
  int status;
  shell_output("python3 -c \"" + script + "\"", &status);
  // A fatal assertion in a helper returns from the helper only: the calling test carries on, with
  // the failure recorded.
  ASSERT_EQ(status, 0);
}

class thin_walking : public testing::Test {
 protected:
  record_list walk(std::vector<std::string> args) {
    run.parse(std::move(args));
    EXPECT_TRUE(run.resolve_removals());
    for (const char* root : run.options.roots) thin_walk(run.cx, root, run.thin_settings());
    run.removals.clear();
    record_list records = run.records();
    std::sort(records.begin(), records.end());
    return records;
  }
  std::string saved_by_thinning() {
    std::string i386 =
        shell_output(lipo_tool() + " -thin i386 -output /dev/stdout '" + fixture("fat-i386-ppc-hello") + "'");
    return std::to_string(fat_fixture().size() - i386.size());
  }
  temp_dir tmp;
  captured_run run;
};

}  // namespace

// Six candidates, two records: a file needs both an execute bit and universal content to be
// rewritten, and a symbolic link does not count as a second copy of its target.
TEST_F(thin_walking, executable_universal_files_are_thinned_and_reported) {
  std::string fat = fat_fixture();
  make_tree(tmp.path(), {"A/X.app/Contents/MacOS/", "A/plain/"});
  write_file(tmp / "A/X.app/Contents/MacOS/X", fat, 0755);
  // Mode 0610 has the group's execute bit and no other, so a check of the owner's bit alone would
  // miss this file.
  write_file(tmp / "A/X.app/Contents/MacOS/group_only", fat, 0610);
  write_file(tmp / "A/plain/not_executable", fat, 0644);
  write_file(tmp / "A/plain/script", "#!/bin/sh\necho hi\n", 0755);
  // Two bytes are fewer than the four of a magic number, so the read of the head comes back short.
  // The file must be passed over without a message.
  write_file(tmp / "A/plain/tiny", "ab", 0755);
  make_tree(tmp.path(), {"A/plain/link->../X.app/Contents/MacOS/X"});
  record_list records = walk({"-r", tmp / "A", "--thin", "ppc7400"});
  std::string i386 =
      shell_output(lipo_tool() + " -thin i386 -output /dev/stdout '" + fixture("fat-i386-ppc-hello") + "'");
  std::string saved = std::to_string(fat.size() - i386.size());
  // Sorted by byte value, the capital X comes before the small g of group_only.
  EXPECT_EQ(records, (record_list{{tmp / "A/X.app/Contents/MacOS/X", saved},
                                  {tmp / "A/X.app/Contents/MacOS/group_only", saved}}));
  // The rewritten file must equal lipo's output byte for byte, not just have the right size.
  EXPECT_EQ(read_file(tmp / "A/X.app/Contents/MacOS/X"), i386);
  EXPECT_EQ(read_file(tmp / "A/plain/not_executable"), fat);
  EXPECT_TRUE(captured_run::logs().empty());
}

TEST_F(thin_walking, the_first_bytes_are_read_whether_or_not_the_cache_can_answer) {
  // Not cached (EAGAIN), or no way to ask here (the others): the plain read takes over.
  std::string fat = fat_fixture();
  static int refusal;
  for (int e : {0, EAGAIN, ENOTSUP, EINVAL, ENOSYS}) {
    write_file(tmp / "X", fat, 0755);
    write_file(tmp / "script", "#!/bin/sh\n", 0755);
    refusal = e;
    captured_run::output().clear();
    if (e != 0) {
      run.os.read_cached_at = [](int, void*, size_t, off_t) -> ssize_t {
        errno = refusal;
        return -1;
      };
    }
    EXPECT_EQ(walk({"-r", tmp.path(), "--thin", "ppc7400"}), (record_list{{tmp / "X", saved_by_thinning()}})) << e;
    run.os.read_cached_at = os_defaults().read_cached_at;
  }
  EXPECT_TRUE(captured_run::logs().empty());
}

#ifdef __linux__
namespace {
// Whether the first page of `fd` is in the page cache, seen through a mapping of it.
bool first_page_cached(int fd) {
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  unsigned char resident = 0;
  bool known = ::mincore(map, 4096, &resident) == 0;
  ::munmap(map, 4096);
  return known && (resident & 1) != 0;
}
// Whether the kernel's own count of a file's cached pages sees the first page (on an overlay it
// counts the overlay's, which holds none).
bool kernel_sees_first_page(int fd) {
  uint64_t range[2] = {0, 4096}, counts[5] = {};
  return ::syscall(451, fd, range, counts, 0) == 0 && counts[0] > 0;
}
}  // namespace

// Asking the cache how much of a file it holds never starts reading it in: on a virtual disk each
// read the walk starts costs it more than its own work on the file. An empty file is not "none"
// (there is nothing to wait for). On a file system that cannot read without waiting, what is in
// memory is read all the same.
TEST(cache_test, asking_the_cache_reads_nothing) {
  const os_calls os = os_defaults();
  temp_dir disk;
  write_file(disk / "f", pattern(65536, 'x'), 0755);
  unique_fd fd(::open((disk / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  char bytes[4];
  ASSERT_EQ(::pread(fd.get(), bytes, sizeof bytes, 0), 4);
  if (os.cache_holds(fd.get(), 0, 4) == cache_hold::unknown || !kernel_sees_first_page(fd.get()))
    GTEST_SKIP() << "the kernel cannot tell for this file system";
  EXPECT_EQ(os.cache_holds(fd.get(), 0, 4), cache_hold::all);
  ASSERT_EQ(::fsync(fd.get()), 0);
  ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
  if (first_page_cached(fd.get())) GTEST_SKIP() << "this file system keeps its pages";
  EXPECT_EQ(os.cache_holds(fd.get(), 0, 4), cache_hold::none);
  ::usleep(100000);  // a read started would be done by now
  EXPECT_FALSE(first_page_cached(fd.get()));
  ASSERT_EQ(::pread(fd.get(), bytes, sizeof bytes, 0), 4);
  EXPECT_EQ(os.cache_holds(fd.get(), 0, 4), cache_hold::all);
  EXPECT_EQ(os.read_cached_at(fd.get(), bytes, sizeof bytes, 0), 4);
  unique_fd empty(::open((disk / "empty").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755));
  EXPECT_NE(os.cache_holds(empty.get(), 0, 4), cache_hold::none);
  EXPECT_EQ(os.read_cached_at(empty.get(), bytes, sizeof bytes, 0), 0);

  temp_dir memory(true);
  write_file(memory / "f", "abcdef", 0755);
  unique_fd in_memory(::open((memory / "f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(os.read_cached_at(in_memory.get(), bytes, sizeof bytes, 0), 4);
  EXPECT_EQ(std::string(bytes, 4), "abcd");
}
#endif

namespace {
// What the reads saw: the head reads with caching off, and every other read with caching on. The
// first pages are read on the reader's thread, the rest on the walk's: each descriptor has its own
// setting, and the log is shared.
struct read_log {
  std::mutex lock;
  std::set<int> uncached;  // descriptors read without caching now
  // The head read is recognised by its shape, four bytes at offset 0, and only while caching is
  // off.
  int switches = 0, uncached_head_reads = 0, cached_reads = 0, other_uncached_reads = 0;
} reads;
}  // namespace

TEST_F(thin_walking, only_the_head_read_bypasses_the_cache) {
  write_file(tmp / "X", fat_fixture(), 0755);
  write_file(tmp / "script", "#!/bin/sh\n", 0755);
  reads.uncached.clear();
  reads.switches = reads.uncached_head_reads = reads.cached_reads = reads.other_uncached_reads = 0;
  run.os.read_cached_at = [](int, void*, size_t, off_t) -> ssize_t {
    errno = EAGAIN;
    return -1;
  };
  run.os.set_read_caching = [](int fd, bool cached) {
    std::lock_guard<std::mutex> held(reads.lock);
    if (cached)
      reads.uncached.erase(fd);
    else
      reads.uncached.insert(fd);
    ++reads.switches;
  };
  run.os.read_at = [](int fd, void* buf, size_t len, off_t offset) -> ssize_t {
    {
      std::lock_guard<std::mutex> held(reads.lock);
      if (reads.uncached.count(fd) == 0)
        ++reads.cached_reads;
      else if (len <= 4096 && offset == 0)
        ++reads.uncached_head_reads;
      else
        ++reads.other_uncached_reads;
    }
    return ::pread(fd, buf, len, offset);
  };
  EXPECT_EQ(walk({"-r", tmp.path(), "--thin", "ppc7400"}), (record_list{{tmp / "X", saved_by_thinning()}}));
  EXPECT_EQ(reads.uncached_head_reads, 2);
  EXPECT_EQ(reads.switches, 4);
  EXPECT_TRUE(reads.uncached.empty());
  EXPECT_EQ(reads.other_uncached_reads, 0);
  EXPECT_GT(reads.cached_reads, 0);  // the rewrite's
}

namespace {
// The first bytes of the executables with an odd inode number are not in memory; the prefetches
// asked for (on the reader's thread).
std::atomic<int> prefetches = 0, cold_found = 0;
ssize_t odd_ones_cold(int fd, void* buf, size_t len, off_t offset) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_ino % 2 == 0) return os_defaults().read_cached_at(fd, buf, len, offset);
  ++cold_found;
  errno = EAGAIN;
  return -1;
}
using ranges = std::vector<std::pair<off_t, size_t>>;
std::mutex asked_lock;
ranges asked;
int counted_prefetch(int fd, off_t offset, size_t len) {
  {
    std::lock_guard<std::mutex> held(asked_lock);
    asked.emplace_back(offset, len);
  }
  ++prefetches;
  return os_defaults().prefetch(fd, offset, len);
}
ssize_t all_cold(int, void*, size_t, off_t) {
  errno = EAGAIN;
  return -1;
}
// A stop once the walk has found three that are not in memory, while they wait.
int stop_after_three_cold() { return cold_found >= 3 ? 1 : 0; }
}  // namespace

// Executables whose first bytes are on the disk wait while the walk goes on, across folders and past
// the number that may wait: the records are the same, in the same order, as when all are in memory.
// A stop drops those still waiting, as it drops the entries not yet visited.
TEST_F(thin_walking, executables_waiting_for_the_disk_keep_the_walk_order) {
  const std::string fat = fat_fixture();
  auto fresh_tree = [&] {
    for (const char* folder : {"A/", "A/B/", "A/B/C/"}) make_tree(tmp.path(), {folder});
    for (int i = 0; i < 40; ++i) {
      const std::string folder = i < 25 ? "A/" : i < 35 ? "A/B/" : "A/B/C/";
      write_file(tmp / (folder + "x" + std::to_string(i)), fat, 0755);
      if (i % 10 == 0) write_file(tmp / (folder + "s" + std::to_string(i)), "#!/bin/sh\n", 0755);
    }
  };
  fresh_tree();
  run.parse({"-r", tmp / "A", "--thin", "ppc7400"});
  ASSERT_TRUE(run.resolve_removals());
  thin_walk(run.cx, (tmp / "A").c_str(), run.thin_settings());
  const record_list in_memory = run.records();
  ASSERT_EQ(in_memory.size(), 40u);

  fresh_tree();
  captured_run::output().clear();
  run.os.read_cached_at = odd_ones_cold;
  run.os.prefetch = counted_prefetch;
  auto cold_files = [&] {
    std::vector<std::string> cold;
    for (const char* folder : {"A/", "A/B/", "A/B/C/"}) {
      DIR* listing = ::opendir((tmp / folder).c_str());
      for (struct dirent* e; listing != nullptr && (e = ::readdir(listing)) != nullptr;)
        if (e->d_type == DT_REG && e->d_ino % 2 != 0) cold.push_back(tmp / (std::string(folder) + e->d_name));
      if (listing != nullptr) ::closedir(listing);
    }
    return cold;
  };
  const int cold = static_cast<int>(cold_files().size());
  ASSERT_GT(cold, 0);
  asked.clear();
  thin_walk(run.cx, (tmp / "A").c_str(), run.thin_settings());
  EXPECT_EQ(run.records(), in_memory);
  ranges heads;
  std::copy_if(asked.begin(), asked.end(), std::back_inserter(heads), [](const auto& a) { return a.first == 0; });
  EXPECT_EQ(heads, ranges(static_cast<size_t>(cold), {0, 4096}));  // the first page of each, once
  EXPECT_TRUE(captured_run::logs().empty());

  fresh_tree();
  captured_run::output().clear();
  const std::vector<std::string> waiting = cold_files();
  cold_found = 0;
  run.os.poll_stdin = stop_after_three_cold;
  thin_walk(run.cx, (tmp / "A").c_str(), run.thin_settings());
  run.removals.clear();
  // What was in memory until the first one waited, then nothing more.
  const record_list stopped = run.records();
  ASSERT_LT(stopped.size(), in_memory.size());
  EXPECT_EQ(stopped, record_list(in_memory.begin(), in_memory.begin() + static_cast<long>(stopped.size())));
  for (const std::string& path : waiting) {
    if (path.find("/x") != std::string::npos) {
      EXPECT_EQ(read_file(path), fat) << path << " was thinned after the stop";
    }
  }
}

// The walk's own warning about a folder (here: on another volume) comes after what the files found
// before it say, though they wait for the disk, as when they are in memory.
TEST_F(thin_walking, a_walk_warning_waits_for_the_files_found_before_it) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
  const std::string twice = make_fat({{7, 3, 12, pattern(300, 'a')}, {7, 3, 12, pattern(300, 'b')}});
  make_tree(tmp.path(), {"A/"});
  for (int i = 0; i < 30; ++i) write_file(tmp / ("A/x" + std::to_string(i)), twice, 0755);
  mounted_volume volume(tmp / "A/M");
  ASSERT_TRUE(volume.ok());
  run.parse({"-r", tmp / "A", "--thin", "ppc7400"});
  ASSERT_TRUE(run.resolve_removals());
  const std::string root = tmp / "A";
  walk_root one_volume = root_at_path(root.c_str());
  one_volume.one_volume = true;
  thin_walk_at(run.cx, one_volume, run.thin_settings());
  const logs in_memory = captured_run::logs();
  ASSERT_GT(in_memory.size(), 30u);  // what each file says, and the warning

  captured_run::logs().clear();
  run.os.read_cached_at = odd_ones_cold;
  run.os.prefetch = counted_prefetch;
  prefetches = 0;
  thin_walk_at(run.cx, one_volume, run.thin_settings());
  run.removals.clear();
  EXPECT_GT(prefetches, 0);
  EXPECT_EQ(captured_run::logs(), in_memory);
}

// A waiting universal file's gaps between slices past its first page, which are read to see whether
// a rewrite would change anything, are asked for too once that page is in memory.
TEST_F(thin_walking, the_gaps_of_a_waiting_universal_file_are_asked_for_too) {
  // Slices at 4096 (5,000 bytes) and 16384: a gap from 9096 to 16384.
  const std::string fat = make_fat({{7, 3, 12, pattern(5000, 'a')}, {0x01000007, 3, 14, pattern(3000, 'b')}});
  for (int i = 0; i < 10; ++i) write_file(tmp / ("x" + std::to_string(i)), fat, 0755);
  run.os.read_cached_at = all_cold;
  run.os.prefetch = counted_prefetch;
  asked.clear();
  record_list records = walk({"-r", tmp.path(), "--thin", "ppc7400"});
  EXPECT_EQ(records.size(), 10u);
  for (const auto& [path, saved] : records) EXPECT_EQ(saved, "0") << path;
  ranges heads, gaps;
  for (const auto& a : asked) (a.first == 0 ? heads : gaps).push_back(a);
  EXPECT_EQ(heads, ranges(10, {0, 4096}));
  EXPECT_EQ(gaps, ranges(10, {9096, 16384 - 9096}));
  EXPECT_EQ(read_file(tmp / "x0"), fat);
  EXPECT_TRUE(captured_run::logs().empty());
}

namespace {
// Whether every first page was asked for on a thread holding the signals that end a run.
std::atomic<int> asked_unheld = 0;
int prefetch_noting_signals(int fd, off_t offset, size_t len) {
  sigset_t held;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &held);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    if (!sigismember(&held, s)) ++asked_unheld;
  return os_defaults().prefetch(fd, offset, len);
}
}  // namespace

// The reader never takes a signal that ends the run: the handler runs on the walk's thread, which
// holds those signals itself while a rewrite's step must not be cut in two.
TEST_F(thin_walking, the_reader_leaves_the_ending_signals_to_the_walk) {
  for (int i = 0; i < 3; ++i) write_file(tmp / ("x" + std::to_string(i)), fat_fixture(), 0755);
  run.os.read_cached_at = all_cold;
  run.os.prefetch = prefetch_noting_signals;
  EXPECT_EQ(walk({"-r", tmp.path(), "--thin", "ppc7400"}).size(), 3u);
  EXPECT_EQ(asked_unheld, 0);
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGTERM));  // the walk's own are as they were
}

namespace {
// Counts of the two ways of asking the cache, the first bytes never in memory or always.
std::atomic<int> holds_asked = 0, cached_reads_tried = 0;
cache_hold never_held(int, off_t, size_t) {
  ++holds_asked;
  return cache_hold::none;
}
cache_hold counted_holds(int fd, off_t offset, size_t len) {
  ++holds_asked;
  return os_defaults().cache_holds(fd, offset, len);
}
ssize_t cold_read_tried(int, void*, size_t, off_t) {
  ++cached_reads_tried;
  errno = EAGAIN;
  return -1;
}
}  // namespace

// In a tree in memory each file costs one read of the cache; once a file was not in memory, the
// cache is asked first, so that a tree on the disk starts no read on the walk's thread.
TEST_F(thin_walking, the_cache_is_asked_first_only_after_a_file_on_the_disk) {
  for (int i = 0; i < 5; ++i) write_file(tmp / ("x" + std::to_string(i)), fat_fixture(), 0755);
  run.os.cache_holds = counted_holds;
  const record_list in_memory = walk({"-r", tmp.path(), "--thin", "ppc7400"});
  EXPECT_EQ(in_memory.size(), 5u);
  EXPECT_EQ(holds_asked, 0);

  for (int i = 0; i < 5; ++i) write_file(tmp / ("x" + std::to_string(i)), fat_fixture(), 0755);
  captured_run::output().clear();
  holds_asked = 0;
  run.os.cache_holds = never_held;
  run.os.read_cached_at = cold_read_tried;
  EXPECT_EQ(walk({"-r", tmp.path(), "--thin", "ppc7400"}), in_memory);
  EXPECT_EQ(cached_reads_tried, 1);  // the first file only
  EXPECT_EQ(holds_asked, 4);
}

// A root gets no special treatment: a symbolic link given as a root is not followed, while a plain
// file given as a root is thinned like one found in a folder.
TEST_F(thin_walking, roots_are_examined_like_any_path) {
  std::string fat = fat_fixture();
  make_tree(tmp.path(), {"dir/"});
  write_file(tmp / "dir/inside", fat, 0755);
  write_file(tmp / "root_file", fat, 0755);
  make_tree(tmp.path(), {"root_link->dir"});
  EXPECT_EQ(walk({"-r", tmp / "root_link", "-r", tmp / "root_file", "--thin", "ppc7400"}),
            (record_list{{tmp / "root_file", saved_by_thinning()}}));
  EXPECT_EQ(read_file(tmp / "dir/inside"), fat);  // reached only through the link root
}

// Being reported does not depend on being changed: a universal file from which nothing is saved
// still gets a record, with a count of 0.
TEST_F(thin_walking, a_file_already_as_it_would_be_written_is_reported_with_zero) {
  write_file(tmp / "fat", make_fat({{7, 3, 12, pattern(100, 'a')}, {0x01000007, 3, 12, pattern(100, 'b')}}), 0755);
  EXPECT_EQ(walk({"-r", tmp / "fat", "--thin", "ppc"}), (record_list{{tmp / "fat", "0"}}));
}

TEST_F(thin_walking, the_swapped_universal_magic_is_refused_with_a_message) {
  // These are the bytes of the universal magic CA FE BA BE in reverse order. The length 8 has to
  // be given, because a string built from the bare literal would end at the first zero byte.
  std::string swapped = std::string("\xBE\xBA\xFE\xCA\0\0\0\x01", 8) + pattern(100, 's');
  write_file(tmp / "swapped", swapped, 0755);
  // The file is executable and so gets as far as the check of its contents. It is then refused
  // with a warning, gets no record and keeps its bytes.
  EXPECT_EQ(walk({"-r", tmp / "swapped", "--thin", "ppc"}), record_list{});
  EXPECT_EQ(captured_run::logs(), (logs{{LOG_WARNING, "input file (" + tmp / "swapped" + ") must be a fat file"}}));
  EXPECT_EQ(read_file(tmp / "swapped"), swapped);
}

TEST_F(thin_walking, blacklisted_bundles_are_skipped_whole) {
  std::string fat = fat_fixture();
  struct bundle {
    std::string dir;
    std::string identifier;  // empty: no Info.plist
    bool binary;
    bool thinned;
  } bundles[] = {
      {"A/Blocked.app", "com.example.blocked", false, false},
      {"A/Blocked.app/Contents/Frameworks/Inner.framework", "com.example.free", true, false},  // inside: skipped too
      {"A/BlockedBinary.app", "com.example.blocked2", true, false},
      {"A/Free.app", "com.example.free", false, true},
      {"A/CaseDiffers.app", "com.example.BLOCKED", true, true},
      {"A/NoPlist.app", "", false, true},
      {"A/Long.app", std::string(256, 'b'), true, true},
  };
  run.options.blacklist = {};
  std::vector<std::string> args = {"-r",     tmp / "A",
                                   "--thin", "ppc7400",
                                   "-b",     "com.example.blocked",
                                   "-b",     "com.example.blocked2",
                                   "-b",     std::string(256, 'b')};
  for (const bundle& b : bundles) {
    if (!b.identifier.empty()) write_plist(tmp / b.dir, b.identifier, b.binary);
    make_tree(tmp / b.dir, {"Contents/MacOS/"});
    write_file(tmp / (b.dir + "/Contents/MacOS/exe"), fat, 0755);
  }
  make_tree(tmp.path(), {"A/Broken.app/Contents/MacOS/"});
  write_file(tmp / "A/Broken.app/Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier</key><string>com.exa");
  write_file(tmp / "A/Broken.app/Contents/MacOS/exe", fat, 0755);
  // An Info.plist that is a link is never followed, even to a blacklisted bundle's.
  make_tree(tmp.path(), {"A/Linked.app/Contents/MacOS/",
                         "A/Linked.app/Contents/Info.plist->" + tmp / "A/Blocked.app/Contents/Info.plist"});
  write_file(tmp / "A/Linked.app/Contents/MacOS/exe", fat, 0755);
  record_list records = walk(args);
  EXPECT_NE(read_file(tmp / "A/Linked.app/Contents/MacOS/exe"), fat);
  for (const bundle& b : bundles) {
    bool reported = std::count_if(records.begin(), records.end(),
                                  [&](const auto& r) { return r.first == tmp / (b.dir + "/Contents/MacOS/exe"); });
    EXPECT_EQ(reported, b.thinned) << b.dir;
    EXPECT_EQ(read_file(tmp / (b.dir + "/Contents/MacOS/exe")) == fat, !b.thinned) << b.dir;
  }
  EXPECT_NE(read_file(tmp / "A/Broken.app/Contents/MacOS/exe"), fat);
  EXPECT_TRUE(captured_run::logs().empty());
}

TEST_F(thin_walking, excluded_paths_are_not_visited) {
  std::string fat = fat_fixture();
  make_tree(tmp.path(), {"A/keep/", "A/keep.app/", "A/go/"});
  for (const char* f : {"A/keep/x", "A/keep.app/x", "A/go/x"}) write_file(tmp / f, fat, 0755);
  // The excluded path works as a plain prefix of the path's text, not as a folder name: excluding
  // A/keep leaves out A/keep.app as well, and only A/go/x is thinned.
  EXPECT_EQ(walk({"-r", tmp / "A", "-x", tmp / "A/keep", "--thin", "ppc7400"}),
            (record_list{{tmp / "A/go/x", saved_by_thinning()}}));
}

// A leftover is a regular file named .pare-, a process id, a dash and a number, whose process no
// longer exists. Each other entry here breaks exactly one part of that and must stay.
TEST_F(thin_walking, leftovers_of_a_killed_run_are_removed_and_nothing_else) {
  // Process 2147483646 cannot exist (process ids stay far below it); process 1 always does.
  const std::string dead = ".pare-2147483646-";
  // Bears the id of this very process, which is alive, so the file could still be in use.
  const std::string mine = ".pare-" + std::to_string(::getpid()) + "-7";
  // The near misses are a live process 1, our own id, a number with a leading zero, a trailing
  // letter, an absent process id, a link and a folder. The entry in A/sub shows that the cleaning
  // reaches every folder the walk enters.
  make_tree(tmp.path(), {"A/" + dead + "0=left", "A/.pare-1-0=init's", "A/" + mine + "=ours", "A/" + dead + "01=zero",
                         "A/" + dead + "0x=suffix", "A/.pare--0=no pid", "A/" + dead + "2->" + dead + "0",
                         "A/" + dead + "3/", "A/sub/" + dead + "5=deep"});
  // Only root can give a file to another user, so the case of a foreign owner is tried only when
  // the tests run as root.
  bool root = ::geteuid() == 0;
  if (root) {
    write_file(tmp / ("A/" + dead + "4"), "another user's");
    ASSERT_EQ(::chown((tmp / ("A/" + dead + "4")).c_str(), 1234, 1234), 0);
  }
  // Removing a leftover yields a warning in the log but no record, so the list of results stays
  // empty.
  EXPECT_EQ(walk({"-r", tmp / "A", "--thin", "ppc7400"}), record_list{});
  EXPECT_FALSE(exists(tmp / ("A/" + dead + "0")));
  EXPECT_FALSE(exists(tmp / ("A/sub/" + dead + "5")));
  for (const std::string& kept : std::vector<std::string>{".pare-1-0", mine, dead + "01", dead + "0x",
                                                          std::string(".pare--0"), dead + "2", dead + "3"})
    EXPECT_TRUE(exists(tmp / ("A/" + kept))) << kept;
  if (root) {
    EXPECT_TRUE(exists(tmp / ("A/" + dead + "4")));
  }
  std::vector<log_line> got = captured_run::logs();
  // The walk may reach A and A/sub in either order, so the messages are put in order of their text
  // before they are compared.
  std::sort(got.begin(), got.end(), [](const log_line& a, const log_line& b) { return a.text < b.text; });
  EXPECT_EQ(
      got,
      (logs{{LOG_WARNING, "removed " + tmp / ("A/" + dead + "0") + ", left behind by an earlier run that was killed"},
            {LOG_WARNING,
             "removed " + tmp / ("A/sub/" + dead + "5") + ", left behind by an earlier run that was killed"}}));
}

namespace {
// Marks the file "cloud" as only in the cloud once the walk has looked at it, as it is opened.
dataless_seam* evicting = nullptr;
// Stands in for os.open_at. It matches the bare name "cloud", so it relies on the walk opening
// entries by name relative to their folder. The mark is set before the real open, so a look at the
// opened file already finds it evicted.
int evict_then_open(int dirfd, const char* path, int flags, mode_t mode) {
  struct stat st;
  if (std::strcmp(path, "cloud") == 0 && ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
    evicting->mark_inode(st.st_ino);
  return ::openat(dirfd, path, flags, mode);
}
}  // namespace

TEST_F(thin_walking, a_file_evicted_to_the_cloud_after_it_was_looked_at_is_not_read) {
  const std::string fat = fat_fixture();
  write_file(tmp / "cloud", fat, 0755);
  dataless_seam cloud(run.os);
  evicting = &cloud;
  run.os.open_at = evict_then_open;
  EXPECT_EQ(walk({"-r", tmp.path(), "--thin", "ppc7400"}), record_list{});
  EXPECT_EQ(read_file(tmp / "cloud"), fat);
  evicting = nullptr;
}

TEST_F(thin_walking, files_only_in_the_cloud_are_never_opened) {
  const std::string fat = fat_fixture();
  make_tree(tmp.path(), {"A/Cloud.app/Contents/MacOS/"});
  write_file(tmp / "A/cloud", fat, 0755);
  write_file(tmp / "A/local", fat, 0755);
  write_file(tmp / "A/Cloud.app/Contents/MacOS/exe", fat, 0755);
  write_plist(tmp / "A/Cloud.app", "com.example.cloud", false);
  dataless_seam cloud(run.os);
  cloud.mark(tmp / "A/cloud");
  cloud.mark(tmp / "A/Cloud.app/Contents/Info.plist");
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> thinned;
  } rows[] = {
      // No bundle can be skipped: the bundle's Info.plist is not needed, its executable is thinned.
      {{"-r", tmp / "A", "--thin", "ppc7400", "-s"}, {"A/Cloud.app/Contents/MacOS/exe", "A/local"}},
      // A bundle to skip may be the one whose Info.plist cannot be read: it is left alone.
      {{"-r", tmp / "A", "--thin", "ppc7400", "-b", "com.example.other"}, {"A/local"}},
      // Given by name, to thin and strip, or to strip alone: never opened either.
      {{"--thin", "ppc7400", "-s", "--thin-file", tmp / "A/cloud"}, {}},
      {{"-s", "--thin-file", tmp / "A/cloud"}, {}},
  };
  for (const row& r : rows) {
    for (const char* f : {"A/cloud", "A/local", "A/Cloud.app/Contents/MacOS/exe"}) write_file(tmp / f, fat, 0755);
    cloud.reset_opens();
    captured_run::output().clear();
    run.parse(r.args);
    if (!run.options.thin_arch_names.empty()) {
      ASSERT_TRUE(run.resolve_removals());
    }
    for (const char* file : run.options.thin_files)
      thin_file_at(run.cx, AT_FDCWD, file, file, run.options.thin_arch_names.empty() ? nullptr : &run.removals,
                   run.options.strip);
    for (const char* root : run.options.roots) thin_walk(run.cx, root, run.thin_settings());
    run.removals.clear();
    std::set<std::string> recorded, expected;
    for (const auto& [path, count] : run.records()) recorded.insert(path);
    for (const std::string& f : r.thinned) expected.insert(tmp / f);
    const std::string label = testing::PrintToString(r.args);
    EXPECT_EQ(recorded, expected) << label;
    EXPECT_EQ(cloud.opens(), 0) << label;
    EXPECT_EQ(read_file(tmp / "A/cloud"), fat) << label;
  }
  EXPECT_TRUE(captured_run::logs().empty());
}
