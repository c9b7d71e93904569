// Stripping: which files reach the strip program, attributes restored, records, failures.
#include "fat_builder.h"
#include "platform/os.h"
#include "run/options.h"
#include "strip_config.h"
#include "test_support.h"
#include "thinning/arch_table.h"
#include "thinning/fat_file.h"
#include "thinning/macho_signature.h"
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

uint32_t magic_of(const std::string& bytes) {
  uint32_t m = 0;
  std::memcpy(&m, bytes.data(), 4);  // little-endian host, as the walk reads it
  return m;
}

signature_state signature_of(const std::string& bytes) {
  return file_signature(memory_source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::string> spawned;
// Stands in for the strip program: records the call and makes the file `growth` bytes larger.
long growth = 0;
int fake_strip(const char*, char* const argv[]) {
  int last = 0;
  while (argv[last + 1] != nullptr) ++last;
  spawned.push_back(argv[last]);
  if (growth > 0) {
    int fd = ::open(argv[last], O_WRONLY | O_APPEND);
    std::string extra(static_cast<size_t>(growth), 'g');
    (void)!::write(fd, extra.data(), extra.size());
    ::close(fd);
  }
  return 0;
}
int failing_fork(const char*, char* const[]) {
  errno = EAGAIN;
  return -1;
}
int missing_program(const char*, char* const argv[]) { return os_defaults().spawn_and_wait("/nonexistent/strip", argv); }
// The child process logs through the seam too; a file lets the parent see what it wrote.
std::string child_log_path;
void log_to_file(int priority, const char* text) {
  int fd = ::open(child_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  std::string line = std::to_string(priority) + " " + text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

class stripping : public testing::Test {
 protected:
  void SetUp() override {
    spawned.clear();
    growth = 0;
  }
  // Copies a fixture into the temporary folder as an executable and strips it.
  std::string strip_copy(const std::string& from, const std::string& name = "exe") {
    std::string path = tmp / name;
    copy_file(from, path, 0755);
    strip_binary(path.c_str(), magic_of(read_file(path)));
    return path;
  }
  temp_dir tmp;
  captured_run run;
};

}  // namespace

TEST_F(stripping, an_unsigned_executable_is_stripped_and_keeps_its_attributes) {
  std::string path = tmp / "exe";
  copy_file(built_fixture("x86_64-debug"), path, 0755);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), root ? 04751 : 0751), 0);
  size_t before = read_file(path).size();
  strip_binary(path.c_str(), magic_of(read_file(path)));
  size_t after = read_file(path).size();
  ASSERT_LT(after, before);
  EXPECT_EQ(run.records(), (record_list{{path, std::to_string(before - after)}}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, root ? 04751u : 0751u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  // The symbol table lost its debugging and local entries; the image is still a valid Mach-O file.
  EXPECT_EQ(shell_output("llvm-otool-14 -h '" + path + "' >/dev/null 2>&1; echo $?"), "0\n");
  EXPECT_TRUE(captured_run::logs().empty());
}

namespace {
int refusing_fchown(int, uid_t, gid_t) {
  errno = EPERM;
  return -1;
}
}  // namespace

TEST_F(stripping, set_user_id_comes_back_only_with_the_owner) {
  os.spawn_and_wait = fake_strip;
  os.fchown = refusing_fchown;
  std::string path = tmp / "exe";
  copy_file(fixture("x86_64-hello"), path, 0755);
  ASSERT_EQ(::chmod(path.c_str(), 06755), 0);
  strip_binary(path.c_str(), magic_of(read_file(path)));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(stripping, signed_images_and_files_that_are_not_mach_o_are_left_alone) {
  os.spawn_and_wait = fake_strip;
  for (const char* signed_one : {"arm64-signed", "x86_64-signed", "fat-x86_64-arm64"}) {
    EXPECT_EQ(signature_of(read_file(built_fixture(signed_one))), signature_state::present) << signed_one;
    strip_copy(built_fixture(signed_one));
  }
  // A 64-bit universal file whose second slice is signed.
  std::string fat64 = make_fat({{0x01000007, 3, 12, read_file(built_fixture("x86_64-debug"))},
                                {0x0100000C, 0, 14, read_file(built_fixture("arm64-signed"))}},
                               true);
  EXPECT_EQ(signature_of(fat64), signature_state::present);
  write_file(tmp / "fat64", fat64, 0755);
  strip_binary((tmp / "fat64").c_str(), magic_of(fat64));
  write_file(tmp / "script", "#!/bin/sh\necho hi\n", 0755);
  strip_binary((tmp / "script").c_str(), magic_of("#!/b"));
  EXPECT_EQ(spawned, std::vector<std::string>{});
  EXPECT_EQ(captured_run::output(), "");
}

TEST_F(stripping, malformed_images_never_reach_the_strip_program) {
  os.spawn_and_wait = fake_strip;
  struct row {
    const char* fixture;
    signature_state expected;
  } rows[] = {
      {"ppc-hello", signature_state::none},  // big-endian header, well formed
      {"i386-hello", signature_state::none},
      {"bad-big-endian-header", signature_state::none},
      {"bad-truncated-load-commands", signature_state::malformed},
      // Their commands fit inside the image: only other tools' stricter rules reject them.
      {"bad-cmdsize-too-large", signature_state::none},
      {"bad-cmdsize-too-small", signature_state::none},
      {"bad-fat-header-only", signature_state::none},
  };
  for (const row& r : rows) {
    EXPECT_EQ(signature_of(read_file(fixture(r.fixture))), r.expected) << r.fixture;
  }
  strip_copy(fixture("bad-truncated-load-commands"), "truncated");
  std::string tiny_command = read_file(fixture("bad-cmdsize-too-small"));
  tiny_command[36] = 4;  // cmdsize 4: smaller than a load command's own prefix
  EXPECT_EQ(signature_of(tiny_command), signature_state::malformed);
  write_file(tmp / "tiny_command", tiny_command, 0755);
  strip_binary((tmp / "tiny_command").c_str(), magic_of(tiny_command));
  // Universal tables and slices that break the file's bounds.
  strip_copy(fixture("fat-i386-ppc-hello"), "fine");
  write_file(tmp / "table", make_raw_fat(1000, {}, 64), 0755);
  write_file(tmp / "slice", make_raw_fat(1, {{7, 3, 4096, 1 << 20, 12}}, 4200), 0755);
  for (const char* name : {"table", "slice"}) strip_binary((tmp / name).c_str(), magic_of(read_file(tmp / name)));
  EXPECT_EQ(spawned, std::vector<std::string>{tmp / "fine"});
}

TEST_F(stripping, the_swapped_universal_magic_counts_as_unsigned) {
  os.spawn_and_wait = fake_strip;
  std::string swapped = std::string("\xBE\xBA\xFE\xCA\0\0\0\x01", 8) + pattern(100, 's');
  write_file(tmp / "swapped", swapped, 0755);
  strip_binary((tmp / "swapped").c_str(), magic_of(swapped));
  EXPECT_EQ(spawned, std::vector<std::string>{tmp / "swapped"});
  EXPECT_EQ(captured_run::output(), "");  // no size change, no record
}

TEST_F(stripping, growth_is_reported_as_its_unsigned_complement) {
  os.spawn_and_wait = fake_strip;
  growth = 10;
  std::string path = strip_copy(fixture("x86_64-hello"));
  EXPECT_EQ(run.records(), (record_list{{path, "18446744073709551606"}}));
}

TEST_F(stripping, failures_to_start_the_program_are_logged_and_the_run_goes_on) {
  os.spawn_and_wait = failing_fork;
  std::string path = strip_copy(fixture("x86_64-hello"));
  EXPECT_EQ(captured_run::logs(), (logs{{LOG_ERR, "fork() failed: Resource temporarily unavailable"}}));

  child_log_path = tmp / "child.log";
  os.spawn_and_wait = missing_program;
  os.log = log_to_file;
  ::chmod(path.c_str(), 0700);
  std::string before = read_file(path);
  strip_binary(path.c_str(), magic_of(before));
  EXPECT_EQ(read_file(child_log_path), std::to_string(LOG_ERR) + " execv(\"/nonexistent/strip\") failed\n");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(captured_run::output(), "");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(stripping, thinning_then_stripping_gives_two_records) {
  // x86_64 with debugging symbols plus a slice to drop: thinned to the plain image, then stripped.
  std::string x86_64 = read_file(built_fixture("x86_64-debug"));
  std::string fat = make_fat({{0x12, 10, 12, read_file(fixture("ppc-hello"))}, {0x01000007, 3, 12, x86_64}});
  write_file(tmp / "both", fat, 0755);
  run.parse({"-r", tmp / "both", "--thin", "ppc7400", "-s"});
  ASSERT_TRUE(parse_removal_list(options.thin_arch_names));
  thin_walk((tmp / "both").c_str());
  release_removal_list();
  record_list records = run.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (std::pair<std::string, std::string>{tmp / "both", std::to_string(fat.size() - x86_64.size())}));
  EXPECT_EQ(records[1].first, tmp / "both");
  EXPECT_EQ(std::stoull(records[1].second), x86_64.size() - read_file(tmp / "both").size());
}

TEST(strip_settings, the_program_is_fixed_when_the_tool_is_built) {
  EXPECT_EQ(strip_program[0], '/');
#ifdef __APPLE__
  EXPECT_STREQ(strip_program, "/usr/bin/strip");
#endif
  std::vector<std::string> args;
  for (const char* const* a = strip_leading_args; *a; ++a) args.push_back(*a);
  ASSERT_FALSE(args.empty());
}
