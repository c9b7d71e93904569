// Rewriting universal files: checks and their messages, slice removal, layout, attributes, failures.
#include "fat_builder.h"
#include "platform/os.h"
#include "test_support.h"
#include "thinning/arch_table.h"
#include "thinning/fat_file.h"
#include "thinning/thinning.h"

#include <dirent.h>
#include <fcntl.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace pare;
using namespace pare_test;

namespace {

// The expected messages print these values in decimal, so 0x01000007 appears there as 16777223 and
// 0x12 as 18.
constexpr int32_t cpu_x86 = 7, cpu_x86_64 = 0x01000007, cpu_ppc = 0x12, cpu_arm64 = 0x0100000C;

// Return code and byte count of one run, kept together so a test can check both after a single
// call.
struct thin_result {
  int rc;
  uint64_t saved;
};

using logs = std::vector<log_line>;

// Names are sorted because readdir gives no fixed order and the callers compare whole lists. Names
// with a leading dot are kept, apart from "." and "..", so a hidden temporary file left behind
// would show up. A directory that can't be opened gives an empty list.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (struct dirent* e = d ? ::readdir(d) : nullptr) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  if (d) ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Identifies the file behind a name: a rewrite that puts a new file in place changes the number,
// while one that leaves the file alone does not. lstat looks at the name itself without following
// a symbolic link, and 0 stands for a failed lookup.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Gives each test its own directory holding one file called "bin", plus captured logs and
// replaceable system calls in `run`. A test that checks for leftovers can therefore expect the
// directory to list exactly "bin".
class thinning_file : public testing::Test {
 protected:
  // Writes `bytes` as an executable and thins it with the given --thin names.
  thin_result thin_bytes(const std::string& bytes, std::vector<const char*> names) {
    write_file(file, bytes, 0755);
    return thin(names);
  }
  // Works on the file as it now stands, without writing it first. Tests use it directly to run a
  // second pass over an earlier result, or when the file needs special set-up such as holes, links
  // or another owner.
  thin_result thin(std::vector<const char*> names) {
    EXPECT_TRUE(parse_removal_list(run.cx, names, &run.removals));
    // The byte count starts at a value no test expects, so a run that returns 0 without setting it
    // fails the checks for 0 saved.
    thin_result r{0, 12345};
    r.rc = thin_universal_file(run.cx, run.removals, file.c_str(), &r.saved);
    return r;
  }
  std::string slice_of(const std::string& bytes, uint64_t offset, uint64_t size) { return bytes.substr(offset, size); }

  temp_dir tmp;
  captured_run run;
  // Must stay declared after `tmp`: members are initialised in declaration order, and this
  // initialiser uses the directory's path.
  std::string file = tmp / "bin";
};

}  // namespace

// Removing one of two slices leaves a single one, which must come out as a bare image with no
// universal header. The expected bytes come from lipo, so the result is checked against an
// independent tool.
TEST_F(thinning_file, fixture_loses_its_ppc_slice_and_becomes_the_i386_image) {
  std::string input = read_file(fixture("fat-i386-ppc-hello"));
  thin_result r = thin_bytes(input, {"ppc7400"});
  ASSERT_EQ(r.rc, 0);
  // The i386 slice sits at 4096; its size is in the table.
  std::string i386 =
      shell_output(lipo_tool() + " -thin i386 -output /dev/stdout '" + fixture("fat-i386-ppc-hello") + "'");
  EXPECT_EQ(read_file(file), i386);
  EXPECT_EQ(r.saved, input.size() - i386.size());
  EXPECT_NE(shell_output(lipo_tool() + " -info '" + file + "'").find("Non-fat file"), std::string::npos);
  EXPECT_TRUE(captured_run::logs().empty());
}

TEST_F(thinning_file, fixture_with_three_names_keeps_x86_64) {
  std::string input = read_file(fixture("fat-i386-x86_64-hello"));
  // "x86" must take out the i386 slice and leave x86_64 alone; the two CPU types differ only in
  // the 0x01000000 bit.
  thin_result r = thin_bytes(input, {"x86", "ppc"});  // ppc matches nothing, silently
  ASSERT_EQ(r.rc, 0);
  std::string x86_64 =
      shell_output(lipo_tool() + " -thin x86_64 -output /dev/stdout '" + fixture("fat-i386-x86_64-hello") + "'");
  EXPECT_EQ(read_file(file), x86_64);
  EXPECT_EQ(r.saved, input.size() - x86_64.size());
}

TEST_F(thinning_file, kept_slices_are_laid_out_afresh_after_the_table) {
  std::vector<slice_spec> slices = {{cpu_ppc, 10, 12, read_file(fixture("ppc-hello"))},
                                    {cpu_x86, 3, 12, read_file(fixture("i386-hello"))},
                                    {cpu_x86_64, 3, 12, read_file(fixture("x86_64-hello"))}};
  std::string input = make_fat(slices);
  thin_result r = thin_bytes(input, {"ppc7400"});
  ASSERT_EQ(r.rc, 0);
  // The table for two slices ends at 8 + 2 * 20 = 48, so the bytes from 48 up to 4095 are padding
  // and are checked to be zero further down.
  std::string out = read_file(file);
  // 8 + 2 * 20 rounded up to 2^12, then the next multiple of 4096 after the first slice's end.
  const uint64_t first = 4096, second = (first + slices[1].bytes.size() + 4095) / 4096 * 4096;
  EXPECT_EQ(out.size(), second + slices[2].bytes.size());
  EXPECT_EQ(out.substr(first, slices[1].bytes.size()), slices[1].bytes);
  EXPECT_EQ(out.substr(second, slices[2].bytes.size()), slices[2].bytes);
  EXPECT_EQ(out.substr(48, first - 48), std::string(first - 48, '\0'));
  EXPECT_EQ(r.saved, input.size() - out.size());
  // Reading the table back through otool and lipo checks the written header fields, which the byte
  // comparisons above do not cover.
  std::string otool = shell_output(otool_tool() + " -fv '" + file + "' 2>&1");
  EXPECT_NE(otool.find("nfat_arch 2"), std::string::npos) << otool;
  EXPECT_NE(otool.find("offset 4096\n"), std::string::npos) << otool;
  EXPECT_NE(otool.find("offset " + std::to_string(second) + "\n"), std::string::npos) << otool;
  EXPECT_NE(shell_output(lipo_tool() + " -info '" + file + "'").find("are: i386 x86_64"), std::string::npos);
}

// The arm64 slice comes first in the input but has the larger alignment, 2^14 against 2^12, so the
// output must list x86_64 first. Copying slices in input order would fail both the lipo check and
// the offsets.
TEST_F(thinning_file, slices_are_sorted_by_alignment) {
  std::vector<slice_spec> slices = {{cpu_arm64, 0, 14, read_file(built_fixture("arm64-signed"))},
                                    {cpu_x86_64, 3, 12, read_file(fixture("x86_64-hello"))},
                                    {cpu_ppc, 0, 12, pattern(50, 'c')}};
  thin_result r = thin_bytes(make_fat(slices), {"ppc"});
  ASSERT_EQ(r.rc, 0);
  std::string out = read_file(file);
  EXPECT_NE(shell_output(lipo_tool() + " -info '" + file + "'").find("are: x86_64 arm64"), std::string::npos);
  // Rounds the end of the first slice up to a multiple of 2^14, the alignment of the slice that
  // follows it.
  const uint64_t second = (4096 + slices[1].bytes.size() + 16383) / 16384 * 16384;
  EXPECT_EQ(out.substr(4096, slices[1].bytes.size()), slices[1].bytes);
  EXPECT_EQ(out.substr(second, slices[0].bytes.size()), slices[0].bytes);
  EXPECT_EQ(out.size(), second + slices[0].bytes.size());
}

// A name that matches nothing does not mean the file is left alone. The slices are reordered by
// alignment and the trailing bytes dropped: x86_64 takes 4096 to 4296, arm64 starts at the next
// multiple of 16384, and the file ends at 16484.
TEST_F(thinning_file, nothing_removed_still_lays_out_afresh) {
  std::vector<slice_spec> slices = {{cpu_arm64, 0, 14, pattern(100, 'a')}, {cpu_x86_64, 3, 12, pattern(200, 'b')}};
  std::string input = make_fat(slices) + "trailing bytes";
  thin_result r = thin_bytes(input, {"ppc"});
  ASSERT_EQ(r.rc, 0);
  std::string out = read_file(file);
  EXPECT_EQ(out.size(), 16384u + 100u);
  EXPECT_EQ(r.saved, input.size() - out.size());

  // Laid out that way already: the same bytes, the same file, and 0 saved.
  ino_t before = inode_of(file);
  // Runs on the output of the first pass, not on the original input, so this checks that a second
  // pass has nothing left to do.
  thin_result again = thin({"ppc"});
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(again.saved, 0u);
  EXPECT_EQ(read_file(file), out);
  EXPECT_EQ(inode_of(file), before);
}

TEST_F(thinning_file, a_stray_byte_in_any_gap_makes_a_laid_out_file_differ) {
  // Laid out as the rewrite would, but for one byte that is not zero: after the table (in the first
  // page, which is read once and looked at from memory), and between the slices (past it).
  std::vector<slice_spec> slices = {{cpu_x86_64, 3, 12, pattern(200, 'b')}, {cpu_arm64, 0, 14, pattern(100, 'a')}};
  const std::string laid_out = make_fat(slices);
  // Pins the layout that the positions below rely on; if the builder placed slices elsewhere, the
  // stray bytes could land inside slice data.
  ASSERT_EQ(fat_offsets(slices), (std::vector<uint64_t>{4096, 16384}));
  // Without a stray byte the file counts as already laid out. This is the control for the loop
  // that follows.
  ASSERT_EQ(thin_bytes(laid_out, {"ppc"}).saved, 0u);
  ASSERT_EQ(read_file(file), laid_out);
  // These are the first and last byte of both gaps: 48 just after the table, 4095 just before the
  // first slice, 4296 just after its 200 bytes, and 16383 just before the second slice. A
  // comparison that is off by one at either end of a gap misses one of them.
  for (size_t at : {size_t{8 + 2 * 20}, size_t{4095}, size_t{4096 + 200}, size_t{16383}}) {
    std::string stray = laid_out;
    stray[at] = 'x';
    write_file(file, stray, 0755);
    ino_t before = inode_of(file);
    thin_result r = thin({"ppc"});
    ASSERT_EQ(r.rc, 0) << at;
    EXPECT_EQ(read_file(file), laid_out) << at;
    // The size is the same before and after, so a changed inode is the sign that the file was
    // really replaced.
    EXPECT_NE(inode_of(file), before) << at;
  }
}

// With one slice left the universal wrapper is dropped even though nothing was removed, so the
// saving is the header and its padding.
TEST_F(thinning_file, a_single_unmatched_slice_becomes_a_plain_image) {
  std::string input = make_fat({{cpu_x86_64, 3, 12, pattern(3000, 's')}});
  thin_result r = thin_bytes(input, {"ppc"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(read_file(file), pattern(3000, 's'));
  EXPECT_EQ(r.saved, input.size() - 3000);
}

// The stored subtype 0x80000003 must match as plain 3. Compared raw, the x86_64 slice would not
// match, both slices would stay, and the result would not be the bare x86 image.
TEST_F(thinning_file, the_capability_bits_are_ignored_when_matching) {
  std::string input = make_fat(
      {{cpu_x86_64, static_cast<int32_t>(0x80000003), 12, pattern(100, 'a')}, {cpu_x86, 3, 12, pattern(200, 'b')}});
  ASSERT_EQ(thin_bytes(input, {"x86_64"}).rc, 0);
  EXPECT_EQ(read_file(file), pattern(200, 'b'));
}

TEST_F(thinning_file, refusals_log_exactly_and_leave_the_file_as_it_was) {
  const std::string p = tmp / "bin";
  const std::string refusal = "input file (" + p + ") must be a fat file";
  struct row {
    std::string what;
    std::string bytes;
    logs expected;
  };
  // These inputs have no 64-bit twin. The first holds the magic but no slice count. The second has
  // its bytes reversed and needs an explicit string length because it contains NUL bytes. Both
  // give just the warning, without an error line before it.
  std::vector<row> rows = {
      {"4-byte file", std::string("\xCA\xFE\xBA\xBE", 4), {{LOG_WARNING, refusal}}},
      {"magic stored little-endian",
       std::string("\xBE\xBA\xFE\xCA\0\0\0\x01", 8) + pattern(100, 'q'),
       {{LOG_WARNING, refusal}}},
      {"zero slices",
       read_file(fixture("bad-fat-header-only")),
       {{LOG_WARNING, "-remove's specified would result in an empty fat file"}}},
  };
  // Every table rule reads the same in the 64-bit form.
  for (bool is64 : {false, true}) {
    // Sizes are picked so that one rule fails at a time. Three records end at 8 + 60 = 68 in a
    // 60-byte file, or at 8 + 96 = 104 in a 100-byte one. 0xFFFFF000 + 0x2000 would wrap in 32
    // bits to 4096, which lies inside the 4100-byte file, so the sum must be taken in 64 bits.
    // Offset 65536 is a multiple of 2^16, leaving the alignment limit as the sole complaint.
    // Subtypes 0xFF000003 and 0x80000003 are both reported as 3, so the top byte is masked before
    // printing and comparing.
    std::vector<row> twins = {
        {"table past the end",
         make_raw_fat(3, {{cpu_x86, 3, 4096, 10, 12}}, is64 ? 100 : 60, is64),
         {{LOG_ERR, "truncated or malformed fat file (fat_arch structs would extend past the end of the file) " + p},
          {LOG_WARNING, refusal}}},
        {"huge count",
         make_raw_fat(0xFFFFFFFF, {}, 100, is64),
         {{LOG_ERR, "truncated or malformed fat file (fat_arch structs would extend past the end of the file) " + p},
          {LOG_WARNING, refusal}}},
        {"slice past the end",
         make_raw_fat(1, {{cpu_x86, static_cast<int32_t>(0xFF000003), 4096, 100, 12}}, 4100, is64),
         {{LOG_ERR,
           "truncated or malformed fat file (offset plus size of cputype (7) cpusubtype (3) extends past the "
           "end of the file) " +
               p},
          {LOG_WARNING, refusal}}},
        {"offset near 2^32",
         make_raw_fat(1, {{cpu_x86, 3, 0xFFFFF000, 0x2000, 12}}, 4100, is64),
         {{LOG_ERR,
           "truncated or malformed fat file (offset plus size of cputype (7) cpusubtype (3) extends past the "
           "end of the file) " +
               p},
          {LOG_WARNING, refusal}}},
        {"align 16",
         make_raw_fat(1, {{cpu_x86_64, 3, 65536, 10, 16}}, 65546, is64),
         {{LOG_ERR, "align (2^16) too large of fat file " + p + " (cputype (16777223) cpusubtype (3)) (maximum 2^15)"},
          {LOG_WARNING, refusal}}},
        {"misaligned",
         make_raw_fat(1, {{cpu_ppc, 0, 4100, 10, 12}}, 4110, is64),
         {{LOG_ERR,
           "offset 4100 of fat file " + p + " (cputype (18) cpusubtype (0)) not aligned on it's alignment (2^12)"},
          {LOG_WARNING, refusal}}},
        {"same architecture twice",
         make_raw_fat(3,
                      {{cpu_ppc, 0, 4096, 10, 12},
                       {cpu_x86, 3, 8192, 10, 12},
                       {cpu_x86, static_cast<int32_t>(0x80000003), 12288, 10, 12}},
                      12298, is64),
         {{LOG_ERR, "fat file " + p + " contains two of the same architecture (cputype (7) cpusubtype (3))"},
          {LOG_WARNING, refusal}}},
        {"first bad slice decides",
         make_raw_fat(2, {{cpu_x86, 3, 4100, 10, 12}, {cpu_ppc, 0, 4096, 10, 16}}, 4200, is64),
         {{LOG_ERR,
           "offset 4100 of fat file " + p + " (cputype (7) cpusubtype (3)) not aligned on it's alignment (2^12)"},
          {LOG_WARNING, refusal}}},
        {"only slice removed",
         make_fat({{cpu_ppc, 0, 12, pattern(10, 'p')}}, is64),
         {{LOG_WARNING, "-remove's specified would result in an empty fat file"}}},
    };
    // Marks the label with the table form, since both forms share the same names and a failure
    // would otherwise not tell which one broke.
    for (row& twin : twins) twin.what += is64 ? " (64-bit)" : " (32-bit)";
    rows.insert(rows.end(), twins.begin(), twins.end());
  }
  for (const row& r : rows) {
    // Each row compares the complete log, so lines from the row before have to go first.
    captured_run::logs().clear();
    thin_result got = thin_bytes(r.bytes, {"ppc"});
    EXPECT_NE(got.rc, 0) << r.what;
    EXPECT_EQ(captured_run::logs(), r.expected) << r.what;
    EXPECT_EQ(read_file(file), r.bytes) << r.what;
    // A refused file must not leave a half-made output beside it.
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{"bin"}) << r.what;
  }
}

TEST_F(thinning_file, overlapping_slices_are_separated_only_when_the_file_does_not_grow) {
  // Bytes after the slices leave room to lay the two overlapping slices out apart.
  std::string input = make_raw_fat(2, {{cpu_x86, 3, 4096, 200, 12}, {cpu_x86_64, 3, 4096, 100, 12}}, 16384);
  input.replace(4096, 200, pattern(200, 'o'));
  thin_result r = thin_bytes(input, {"ppc"});
  ASSERT_EQ(r.rc, 0);
  std::string out = read_file(file);
  EXPECT_EQ(out.substr(4096, 200), pattern(200, 'o'));
  // The second slice covers the first 100 bytes of the same data, so after the split those bytes
  // are stored twice.
  EXPECT_EQ(out.substr(8192, 100), pattern(100, 'o'));
  EXPECT_EQ(r.saved, 16384u - 8292u);
  // Without that room the result would be larger than the input: refused, never a wrapped count.
  input.resize(4096 + 200);
  r = thin_bytes(input, {"ppc"});
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(read_file(file), input);
  // The log was not cleared after the first run, so this also shows that the successful rewrite
  // logged nothing.
  EXPECT_EQ(captured_run::logs(),
            (logs{{LOG_ERR,
                   "can't rewrite " + file + ": the result (8292 bytes) would be larger than the file (4296 bytes)"}}));
  EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{"bin"});
}

namespace {
// Counts the storage really allocated, in units of 512 bytes, which for a file with holes is far
// less than its size. A failed lookup gives 0.
uint64_t blocks_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) : 0;
}
}  // namespace

TEST_F(thinning_file, holes_stay_holes_and_disk_use_never_grows) {
  // A 64 MiB slice that is all hole but for its first and last page, beside a small one.
  const uint64_t big = 64u << 20;
  std::string head = make_raw_fat(2, {{cpu_x86, 3, 4096, big, 12}, {cpu_ppc, 0, 4096 + big, 4096, 12}}, 4096);
  write_file(file, head + pattern(4096, 'a'), 0755);
  int fd = ::open(file.c_str(), O_WRONLY);
  // The offset works out to `big`, the last page of the first slice, which runs from 4096 to 4096
  // + big. What lies between its first and last page is never written and stays a hole.
  ASSERT_EQ(::pwrite(fd, pattern(4096, 'z').data(), 4096, static_cast<off_t>(4096 + big - 4096)), 4096);
  ASSERT_EQ(::pwrite(fd, pattern(4096, 'p').data(), 4096, static_cast<off_t>(4096 + big)), 4096);
  ::close(fd);
  uint64_t before = blocks_of(file);
  // Guards the test itself: where holes are filled in, the block comparison below would prove
  // nothing.
  ASSERT_LT(before * 512, big / 4) << "this file system does not keep holes";
  thin_result r = thin({"ppc"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(read_file(file).size(), big);  // the plain image, its holes reading as zeros
  // A plain copy would write out the zeros and allocate the full 64 MiB, so the holes have to be
  // carried over to the new file.
  EXPECT_LE(blocks_of(file), before);
  EXPECT_EQ(read_file(file).substr(big - 4096), pattern(4096, 'z'));

  // Two slices over the same data stretch in a sparse file: apart they would take twice its blocks.
  write_file(
      file, make_raw_fat(2, {{cpu_x86, 3, 4096, 4096, 12}, {cpu_x86_64, 3, 4096, 4096, 12}}, 4096) + pattern(4096, 'd'),
      0755);
  // Growing the file to 1 MiB adds size but no data. Apart, the slices would end at 12288, well
  // within that size, so the check on file size passes and the refusal has to come from counting
  // disk blocks.
  ASSERT_EQ(::truncate(file.c_str(), 1 << 20), 0);
  std::string sparse = read_file(file);
  captured_run::logs().clear();
  EXPECT_NE(thin({"ppc"}).rc, 0);
  EXPECT_EQ(read_file(file), sparse);
  EXPECT_EQ(captured_run::logs(),
            (logs{{LOG_ERR, "can't rewrite " + file + ": the result would take more disk space than the file does"}}));
  EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{"bin"});
}

TEST_F(thinning_file, a_table_longer_than_any_real_file_is_refused_unread) {
  // Four billion records claimed, in a sparse file big enough to hold them.
  write_file(file, make_raw_fat(0xFFFFFFFFu, {}, 8), 0755);
  // The table would take 8 + 20 * 4294967295 bytes, about 80 GiB, and the file is made exactly
  // that long. The rule about a table past the end of the file therefore does not apply, and the
  // limit on the count has to stop it. The ull suffix keeps the product from wrapping in 32 bits.
  if (::truncate(file.c_str(), static_cast<off_t>(8 + 20 * 0xFFFFFFFFull)) != 0) GTEST_SKIP() << "no sparse files here";
  static int reads;
  // A static is initialised once per process, so the counter is reset here in case the test is
  // repeated in the same run.
  reads = 0;
  run.os.read_at = [](int fd, void* buf, size_t len, off_t offset) {
    ++reads;
    return ::pread(fd, buf, len, offset);
  };
  EXPECT_NE(thin({"ppc"}).rc, 0);
  // The limit has to be checked before the table is fetched; reading it first would mean tens of
  // gigabytes of reads.
  EXPECT_LE(reads, 2);
  EXPECT_EQ(captured_run::logs(),
            (logs{{LOG_ERR, "fat file " + file + " has too many architectures (4294967295, at most 65536 are handled)"},
                  {LOG_WARNING, "input file (" + file + ") must be a fat file"}}));
}

// Calls the planner directly, as no file could have these sizes. Four slices of 2^62 bytes add up
// to 2^64, which wraps to 0 in a uint64_t, so an unchecked sum would look like a tiny, acceptable
// file. `is64` is set so that the 32-bit limit is not what refuses it.
TEST(fat_layout, sums_that_wrap_in_64_bits_are_refused) {
  captured_run run;
  fat_layout layout;
  layout.is64 = true;
  for (int i = 0; i < 4; ++i) layout.slices.push_back(fat_slice{cpu_x86 + i, 3, 4096, 0, 1ull << 62, 12, 0});
  uint64_t size = 0;
  EXPECT_FALSE(fat_plan_layout(run.cx, &layout, "/A/X", &size));
  EXPECT_EQ(captured_run::logs(),
            (logs{{LOG_ERR,
                   "can't write output file: /A/X (its slices would lie beyond the 16 EiB that a 64-bit fat "
                   "file can address)"}}));
}

TEST_F(thinning_file, a_layout_beyond_32_bits_is_refused) {
  // Two overlapping 3 GiB slices in a sparse file: apart, they would need offsets past 4 GiB.
  const uint64_t big = 3ull << 30;
  write_file(file, make_raw_fat(2, {{cpu_x86, 3, 4096, big, 12}, {cpu_x86_64, 3, 4096, big, 12}}, 4096), 0755);
  // Apart, the second slice would start at 3221229568 and end at 6442455040, beyond both 4 GiB and
  // the input's own length.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(4096 + big)), 0);
  thin_result r = thin({"ppc"});
  EXPECT_NE(r.rc, 0);
  // Stops here unless there is exactly one line, because the checks below index into the log. They
  // pin the priority and the file name, not the wording.
  ASSERT_EQ(captured_run::logs().size(), 1u);
  EXPECT_EQ(captured_run::logs()[0].priority, LOG_ERR);
  EXPECT_NE(captured_run::logs()[0].text.find(file), std::string::npos);
  EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{"bin"});
}

TEST_F(thinning_file, owner_group_and_set_user_id_are_kept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  write_file(file, make_fat({{cpu_ppc, 0, 12, pattern(10, 'p')}, {cpu_x86, 3, 12, pattern(20, 'x')}}), 0755);
  ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  // Must come after chown, which clears the set-user-ID and set-group-ID bits of an executable on
  // Linux, even for root. In the other order the file would lose the bits before the rewrite
  // starts.
  ASSERT_EQ(::chmod(file.c_str(), 06751), 0);
  ASSERT_EQ(thin({"ppc"}).rc, 0);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 06751u);
  EXPECT_EQ(read_file(file), pattern(20, 'x'));
}

namespace {
// Number of writes that still succeed: 0 fails the very first one, 3 lets three through and fails
// the fourth. It goes on falling after the failure, so it has to be set again before each run.
int writes_until_failure = 0;
ssize_t failing_write_at(int fd, const void* buf, size_t len, off_t offset) {
  if (--writes_until_failure < 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::pwrite(fd, buf, len, offset);
}
ssize_t shrunk_read_at(int fd, void* buf, size_t len, off_t offset) {
  // Returning 0 is how pread reports the end of a file, so errno says nothing here and the copy
  // has to treat a short read as a failure by itself. The first page still reads normally, which
  // lets the header and table pass their checks.
  if (offset >= 4096) return 0;  // the file ends early, as if it had been cut while being read
  return ::pread(fd, buf, len, offset);
}
// EIO is a real failure, unlike the EINVAL in a later test, which means the exchange is
// unsupported and makes the code fall back to a rename.
int failing_rename(int, const char*, int, const char*) {
  errno = EIO;
  return -1;
}
}  // namespace

TEST_F(thinning_file, a_rewrite_that_fails_part_way_leaves_the_input_and_no_stray_file) {
  std::string input = make_fat({{cpu_ppc, 0, 12, pattern(10, 'p')},
                                {cpu_x86, 3, 12, pattern(3000, 'x')},
                                {cpu_x86_64, 3, 12, pattern(3000, 'y')}});
  // Two slices are kept, so the output needs a table. The first write is the header, the second
  // belongs to the table and the fourth is slice data, and the allowed counts 0, 1 and 3 stop the
  // rewrite at each of these.
  struct row {
    const char* what;
    int writes_allowed;
    std::string message;
  } rows[] = {
      {"header", 0, "can't write fat header to output file: "},
      {"table", 1, "can't write fat arch to output file: "},
      {"slice", 3, "can't write to output file: "},
  };
  for (const row& r : rows) {
    captured_run::logs().clear();
    writes_until_failure = r.writes_allowed;
    run.os.write_at = failing_write_at;
    EXPECT_NE(thin_bytes(input, {"ppc"}).rc, 0) << r.what;
    EXPECT_EQ(captured_run::logs(), (logs{{LOG_ERR, r.message + file}})) << r.what;
    EXPECT_EQ(read_file(file), input) << r.what;
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{"bin"}) << r.what;
  }
  // Puts the real write back, so that the shortened read is the one thing that can fail in the
  // next run.
  run.os.write_at = os_defaults().write_at;
  captured_run::logs().clear();
  run.os.read_at = shrunk_read_at;
  EXPECT_NE(thin_bytes(input, {"ppc"}).rc, 0);
  EXPECT_EQ(captured_run::logs(), (logs{{LOG_ERR, "can't read input file: " + file}}));
  EXPECT_EQ(read_file(file), input);
  EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{"bin"});

  run.os.read_at = os_defaults().read_at;
  // The new file could not be made durable, or could not take the input's place.
  struct late_failure {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing; they
    // get the call table to change as an argument.
    void (*install)(os_calls& os);
    std::string message;
  } late[] = {
      {"fsync",
       [](os_calls& os) {
         os.fsync = [](int) {
           errno = EIO;
           return -1;
         };
       },
       "can't write to output file: "},
      {"exchange", [](os_calls& os) { os.exchange_at = failing_rename; }, "can't create output file: "},
      {"unnamed",
       [](os_calls& os) {
         // With unnamed files refused, the new file needs a name in the directory, so this row
         // also checks that the name is removed when the exchange fails.
         os.open_unnamed_at = [](int, mode_t) {
           errno = EOPNOTSUPP;
           return -1;
         };
         os.exchange_at = failing_rename;
       },
       "can't create output file: "},
  };
  for (const late_failure& f : late) {
    captured_run::logs().clear();
    f.install(run.os);
    EXPECT_NE(thin_bytes(input, {"ppc"}).rc, 0) << f.what;
    EXPECT_EQ(captured_run::logs(), (logs{{LOG_ERR, f.message + file}})) << f.what;
    EXPECT_EQ(read_file(file), input) << f.what;
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{"bin"}) << f.what;
    // Brings back the normal calls; otherwise the failing fsync of the first row would still be
    // active in the next one and hide the failure that row is about.
    run.reset_seam();
  }
}

// EOPNOTSUPP and EINVAL stand for a system that lacks these calls. That is not an error: the
// rewrite has to succeed by other means, with nothing logged and no temporary name left.
TEST_F(thinning_file, without_exchange_or_unnamed_files_a_checked_rename_does_the_same) {
  run.os.open_unnamed_at = [](int, mode_t) {
    errno = EOPNOTSUPP;
    return -1;
  };
  run.os.exchange_at = [](int, const char*, int, const char*) {
    errno = EINVAL;
    return -1;
  };
  std::string input = make_fat({{cpu_ppc, 0, 12, pattern(10, 'p')}, {cpu_x86, 3, 12, pattern(20, 'x')}});
  thin_result r = thin_bytes(input, {"ppc"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(read_file(file), pattern(20, 'x'));
  EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{"bin"});
  EXPECT_TRUE(captured_run::logs().empty());
}

TEST_F(thinning_file, a_full_file_system_leaves_the_input_intact) {
#if !defined(__linux__)
  GTEST_SKIP() << "mounts a small tmpfs, which only Linux has";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  std::string mnt = tmp / "small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  std::string input = make_fat({{cpu_ppc, 0, 12, pattern(10, 'p')},
                                {cpu_x86, 3, 12, pattern(20000, 'x')},
                                {cpu_x86_64, 3, 12, pattern(20000, 'y')}});
  file = mnt + "/bin";
  write_file(file, input, 0755);
  // Fill what is left, so the new file cannot be written whole.
  std::string filler = mnt + "/filler";
  // Leaves at most 8192 bytes free on the 64 KiB file system, while the two kept slices alone need
  // 40000. The new file exists beside the input until it is finished, so its writes run out of
  // space.
  write_file(filler, std::string(64 * 1024 - input.size() - 8192, 'f'), 0644);
  thin_result r = thin({"ppc"});
  // Results are gathered before the unmount, which takes the files away. The checks come after it,
  // so that a failing ASSERT, which returns at once, can't leave the file system mounted.
  std::string after = read_file(file);
  std::vector<std::string> left = entries_of(mnt);
  ::umount(mnt.c_str());
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(after, input);
  EXPECT_EQ(left, (std::vector<std::string>{"bin", "filler"}));
  // Calling back() on an empty log is undefined, so the test stops here if nothing was logged.
  ASSERT_FALSE(captured_run::logs().empty());
  EXPECT_EQ(captured_run::logs().back().text, "can't write to output file: " + file);
#endif
}

TEST_F(thinning_file, sixty_four_bit_universal_files_are_thinned_alike) {
  std::vector<slice_spec> slices = {{cpu_ppc, 0, 12, pattern(10, 'p')},
                                    {cpu_x86, 3, 12, pattern(3000, 'x')},
                                    {cpu_x86_64, 3, 14, pattern(3000, 'y')}};
  std::string input = make_fat(slices, true);
  thin_result r = thin_bytes(input, {"ppc"});
  ASSERT_EQ(r.rc, 0);
  std::string out = read_file(file);
  // 0xCAFEBABF marks the 64-bit table form, which the output keeps, followed by a big-endian count
  // of 2. The explicit length is needed because the literal contains NUL bytes.
  EXPECT_EQ(out.substr(0, 8), std::string("\xCA\xFE\xBA\xBF\0\0\0\x02", 8));
  // 8 + 2 * 32 rounded up to 2^12, then 2^14.
  EXPECT_EQ(out.substr(4096, 3000), slices[1].bytes);
  EXPECT_EQ(out.substr(16384, 3000), slices[2].bytes);
  EXPECT_EQ(out.size(), 16384u + 3000u);

  // A second pass over the result leaves a single slice, which becomes a bare image just as it
  // does with the 32-bit form.
  ASSERT_EQ(thin({"x86"}).rc, 0);
  EXPECT_EQ(read_file(file), slices[2].bytes);

  captured_run::logs().clear();
  std::string bad = make_raw_fat(1, {{cpu_x86, 3, 4100, 10, 12}}, 4200, true);
  EXPECT_NE(thin_bytes(bad, {"ppc"}).rc, 0);
  EXPECT_EQ(captured_run::logs(), (logs{{LOG_ERR, "offset 4100 of fat file " + file +
                                                      " (cputype (7) cpusubtype (3)) not aligned on it's "
                                                      "alignment (2^12)"},
                                        {LOG_WARNING, "input file (" + file + ") must be a fat file"}}));
  captured_run::logs().clear();
  // 64-bit offsets are checked as exact sums too.
  bad = make_raw_fat(1, {{cpu_x86, 3, 0xFFFFFFFFFFFFF000ull, 0x2000, 12}}, 4200, true);
  EXPECT_NE(thin_bytes(bad, {"ppc"}).rc, 0);
  EXPECT_EQ(captured_run::logs().size(), 2u);
  EXPECT_EQ(read_file(file), bad);
}

namespace {
// Path the simulated update will replace; empty means no update is pending.
std::string update_target;
// Lets the update land at the first write, when the input has already been opened and its table
// read but the new file is not yet in place.
ssize_t write_after_an_update(int fd, const void* buf, size_t len, off_t offset) {
  if (!update_target.empty()) {
    // An update of the application lands while the rewrite is under way.
    write_file(update_target + ".new", "version 2", 0755);
    // The rename puts a different file under the name, so the rewrite goes on reading the old one
    // through its open descriptor and has to notice the change before it replaces anything.
    EXPECT_EQ(::rename((update_target + ".new").c_str(), update_target.c_str()), 0);
    // Makes the update happen once; later writes go straight through.
    update_target.clear();
  }
  return ::pwrite(fd, buf, len, offset);
}
}  // namespace

TEST_F(thinning_file, an_update_that_lands_during_the_rewrite_is_kept) {
  std::string input = make_fat({{cpu_ppc, 0, 12, pattern(10, 'p')},
                                {cpu_x86, 3, 12, pattern(3000, 'x')},
                                {cpu_x86_64, 3, 12, pattern(3000, 'y')}});
  // The order matters: the replacement for unnamed files is not undone inside the loop, so the
  // pass that uses the normal call has to run first.
  for (bool unnamed : {true, false}) {
    captured_run::logs().clear();
    if (!unnamed)
      run.os.open_unnamed_at = [](int, mode_t) {
        errno = EOPNOTSUPP;
        return -1;
      };
    run.os.write_at = write_after_an_update;
    // The hook clears this once it has fired, so it is set again for the second pass.
    update_target = file;
    thin_result r{};
    write_file(file, input, 0755);
    r = thin({"ppc"});
    EXPECT_NE(r.rc, 0);
    // The newer content must win over the finished rewrite, which was made from the old file. The
    // run reports failure, but as a warning, since nothing was lost.
    EXPECT_EQ(read_file(file), "version 2");
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{"bin"});
    EXPECT_EQ(captured_run::logs(),
              (logs{{LOG_WARNING, file + " changed while it was being rewritten; it is left as it now is"}}));
  }
}

TEST_F(thinning_file, a_hard_linked_file_is_not_split) {
  std::string input = make_fat({{cpu_ppc, 0, 12, pattern(10, 'p')}, {cpu_x86, 3, 12, pattern(20, 'x')}});
  write_file(file, input, 0755);
  ASSERT_EQ(::link(file.c_str(), (tmp / "twin").c_str()), 0);
  EXPECT_NE(thin({"ppc"}).rc, 0);
  // Both names must still lead to the same file. Replacing one of them would leave the old data
  // alive under the other, using more space instead of less.
  EXPECT_EQ(inode_of(file), inode_of(tmp / "twin"));
  EXPECT_EQ(read_file(file), input);
  EXPECT_EQ(captured_run::logs(),
            (logs{{LOG_WARNING, file + " has more than one link; rewriting one of its names would "
                                       "free nothing, so it is left as it is"}}));
  // One that needs no change is still reported with 0.
  captured_run::logs().clear();
  // These two slices are already in the layout a rewrite would give and "ppc" matches neither, so
  // there is nothing to replace and no reason to warn.
  std::string laid_out = make_fat({{cpu_x86, 3, 12, pattern(20, 'x')}, {cpu_x86_64, 3, 12, pattern(20, 'y')}});
  write_file(file, laid_out, 0755);
  thin_result r = thin({"ppc"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.saved, 0u);
  EXPECT_TRUE(captured_run::logs().empty());
}
