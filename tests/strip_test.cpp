// Stripping: which files reach the strip program, attributes restored, records, failures.
#include "fat_builder.h"
#include "platform/os.h"
#include "pare/options.h"
#include "strip_config.h"
#include "test_support.h"
#include "thinning/arch_table.h"
#include "thinning/fat_file.h"
#include "thinning/macho_signature.h"
#include "thinning/magic.h"
#include "thinning/thinning.h"
#include "walk/records.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>

using namespace pare;
using namespace pare_test;

namespace {

using logs = std::vector<log_line>;

uint32_t magic_of(const std::string& bytes) {
  uint32_t m = 0;
  std::memcpy(&m, bytes.data(), 4);  // little-endian host, as the walk reads it
  return m;
}

// What the strip program was given: the bytes of each copy it was asked to strip.
std::vector<std::string> spawned;
// Stands in for the strip program: checks that it works on a copy in a private folder, records the
// copy's bytes, and makes it `shrink` bytes smaller or `growth` bytes larger.
long shrink = 0, growth = 0;
// Called while the "program" runs, to change the world under the tool.
std::function<void()> while_running;
int fake_strip(const char*, char* const argv[], int, const std::function<bool()>&, int* status) {
  int last = 0;
  while (argv[last + 1] != nullptr) ++last;
  std::string copy = argv[last];
  struct stat folder;
  std::string dir = copy.substr(0, copy.rfind('/'));
  EXPECT_EQ(::lstat(dir.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u) << dir;
  EXPECT_EQ(folder.st_uid, ::geteuid());
  spawned.push_back(read_file(copy));
  struct stat st;
  ::stat(copy.c_str(), &st);
  if (shrink > 0) {
    EXPECT_EQ(::truncate(copy.c_str(), st.st_size - shrink), 0);
  }
  if (growth > 0) {
    EXPECT_EQ(::truncate(copy.c_str(), st.st_size + growth), 0);
  }
  if (while_running) while_running();
  *status = 0;
  return 0;
}
int failing_fork(const char*, char* const[], int, const std::function<bool()>&, int*) {
  errno = EAGAIN;
  return -1;
}
int missing_program(const char*, char* const argv[], int limit, const std::function<bool()>& stop, int* status) {
  return os_defaults().run_program("/nonexistent/strip", argv, limit, stop, status);
}
int out_of_time(const char*, char* const[], int, const std::function<bool()>&, int*) { return 1; }

class stripping : public testing::Test {
 protected:
  void SetUp() override {
    spawned.clear();
    shrink = growth = 0;
    while_running = nullptr;
  }
  // Nothing is left in the private base by a strip: its folder is gone with the copy.
  void TearDown() override {
    std::string leftovers = shell_output("ls -a '" + std::string(private_temp_base()) + "' | grep '^pare-strip-" +
                                         std::to_string(::getpid()) + "-' || true");
    EXPECT_EQ(leftovers, "");
  }
  signature_state signature_of(const std::string& bytes) {
    return file_signature(run.cx, memory_source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Copies a fixture into the temporary folder as an executable and strips it.
  std::string strip_copy(const std::string& from, const std::string& name = "exe") {
    std::string path = tmp / name;
    copy_file(from, path, 0755);
    strip_binary(run.cx, path.c_str(), magic_of(read_file(path)));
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
  strip_binary(run.cx, path.c_str(), magic_of(read_file(path)));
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
  EXPECT_EQ(shell_output(otool_tool() + " -h '" + path + "' >/dev/null 2>&1; echo $?"), "0\n");
  EXPECT_TRUE(captured_run::logs().empty());
}

namespace {
int refusing_fchown(int, uid_t, gid_t) {
  errno = EPERM;
  return -1;
}
}  // namespace

TEST_F(stripping, set_user_id_comes_back_only_with_the_owner) {
  run.os.run_program = fake_strip;
  shrink = 10;
  run.os.fchown = refusing_fchown;
  std::string path = tmp / "exe";
  copy_file(fixture("x86_64-hello"), path, 0755);
  ASSERT_EQ(::chmod(path.c_str(), 06755), 0);
  strip_binary(run.cx, path.c_str(), magic_of(read_file(path)));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(stripping, signed_images_and_files_that_are_not_mach_o_are_left_alone) {
  run.os.run_program = fake_strip;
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
  strip_binary(run.cx, (tmp / "fat64").c_str(), magic_of(fat64));
  write_file(tmp / "script", "#!/bin/sh\necho hi\n", 0755);
  strip_binary(run.cx, (tmp / "script").c_str(), magic_of("#!/b"));
  EXPECT_EQ(spawned, std::vector<std::string>{});
  EXPECT_EQ(captured_run::output(), "");
}

TEST_F(stripping, malformed_images_never_reach_the_strip_program) {
  run.os.run_program = fake_strip;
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
  strip_binary(run.cx, (tmp / "tiny_command").c_str(), magic_of(tiny_command));
  // Universal tables and slices that break the file's bounds.
  strip_copy(fixture("fat-i386-ppc-hello"), "fine");
  write_file(tmp / "table", make_raw_fat(1000, {}, 64), 0755);
  write_file(tmp / "slice", make_raw_fat(1, {{7, 3, 4096, 1 << 20, 12}}, 4200), 0755);
  for (const char* name : {"table", "slice"})
    strip_binary(run.cx, (tmp / name).c_str(), magic_of(read_file(tmp / name)));
  EXPECT_EQ(spawned, std::vector<std::string>{read_file(fixture("fat-i386-ppc-hello"))});
}

TEST_F(stripping, the_swapped_universal_magic_counts_as_unsigned) {
  run.os.run_program = fake_strip;
  std::string swapped = std::string("\xBE\xBA\xFE\xCA\0\0\0\x01", 8) + pattern(100, 's');
  write_file(tmp / "swapped", swapped, 0755);
  strip_binary(run.cx, (tmp / "swapped").c_str(), magic_of(swapped));
  EXPECT_EQ(spawned, std::vector<std::string>{swapped});
  EXPECT_EQ(captured_run::output(), "");  // no size change, no record
}

TEST_F(stripping, a_result_that_is_larger_or_malformed_is_never_installed) {
  run.os.run_program = fake_strip;
  growth = 10;
  std::string original = read_file(fixture("x86_64-hello"));
  std::string path = strip_copy(fixture("x86_64-hello"));
  EXPECT_EQ(read_file(path), original);
  growth = 0;
  // The program cut the image inside its load commands.
  shrink = static_cast<long>(original.size()) - 40;
  strip_copy(fixture("x86_64-hello"));
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(captured_run::output(), "");
  EXPECT_EQ(captured_run::logs(),
            (logs{{LOG_ERR, "stripping " + path + " would make it larger (" + std::to_string(original.size()) + " to " +
                                std::to_string(original.size() + 10) + " bytes); it is left as it was"},
                  {LOG_ERR, "the strip program left a malformed file for " + path + "; it is left as it was"}}));
}

TEST_F(stripping, failures_to_start_or_finish_the_program_are_logged_and_the_run_goes_on) {
  run.os.run_program = failing_fork;
  std::string path = strip_copy(fixture("x86_64-hello"));
  run.os.run_program = missing_program;
  ::chmod(path.c_str(), 0700);
  std::string before = read_file(path);
  strip_binary(run.cx, path.c_str(), magic_of(before));
  run.os.run_program = out_of_time;
  strip_binary(run.cx, path.c_str(), magic_of(before));
  EXPECT_EQ(
      captured_run::logs(),
      (logs{{LOG_ERR, "fork() failed: Resource temporarily unavailable"},
            {LOG_ERR, "execv(\"" + std::string(strip_program) + "\") failed"},
            {LOG_ERR, std::string(strip_program) + " took longer than " + std::to_string(strip_time_limit_seconds) +
                          " seconds to strip " + path + " and was stopped; the file is left as it was"}}));
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(captured_run::output(), "");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

namespace {
// The descriptors the wait was given to sleep on, for the test to see that each is closed after.
std::vector<int> watches;
int recorded_watch(pid_t pid) {
  int fd = os_defaults().watch_child(pid);
  watches.push_back(fd);
  return fd;
}
int no_process_descriptors(pid_t) {
  errno = ENOSYS;
  return -1;
}
}  // namespace

// The same, whether the wait sleeps on a descriptor of the child's end or, where the system has
// none, looks now and then.
TEST(program_runs, a_program_past_its_time_limit_is_killed_and_none_shares_the_record_stream) {
  for (auto watch : {recorded_watch, no_process_descriptors}) {
    SCOPED_TRACE(watch == recorded_watch ? "descriptor" : "no descriptor");
    watches.clear();
    int status = -1;
    char* sleeper[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(system_run_program(watch, "/bin/sleep", sleeper, 50, nullptr, &status), 1);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Standard input and output are /dev/null; standard error is shared. The exit status is the
    // program's.
    temp_dir tmp;
    std::string script =
        "[ /dev/fd/0 -ef /dev/null ] && [ /dev/fd/1 -ef /dev/null ] && echo both > '" + tmp / "fds" + "'; exit 3";
    char* shell[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
    EXPECT_EQ(system_run_program(watch, "/bin/sh", shell, 10000, nullptr, &status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_EQ(read_file(tmp / "fds"), "both\n");
    char* missing[] = {const_cast<char*>("x"), nullptr};
    EXPECT_EQ(system_run_program(watch, "/nonexistent/x", missing, 1000, nullptr, &status), -1);
    EXPECT_EQ(errno, ENOENT);
    // A stop ends it long before its time limit, asked before the first sleep and between sleeps.
    EXPECT_EQ(system_run_program(
                  watch, "/bin/sleep", sleeper, 600000, [] { return true; }, &status),
              2);
    EXPECT_TRUE(WIFSIGNALED(status));
    static int asked;
    asked = 0;
    EXPECT_EQ(system_run_program(
                  watch, "/bin/sleep", sleeper, 600000, [] { return ++asked == 3; }, &status),
              2);
    EXPECT_TRUE(WIFSIGNALED(status));
    if (watch == recorded_watch) {
      EXPECT_EQ(watches.size(), 4u);
      for (int fd : watches) {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor of the child's end was left open";
      }
    }
  }
}

TEST_F(stripping, thinning_then_stripping_gives_two_records) {
  // x86_64 with debugging symbols plus a slice to drop: thinned to the plain image, then stripped.
  std::string x86_64 = read_file(built_fixture("x86_64-debug"));
  std::string fat = make_fat({{0x12, 10, 12, read_file(fixture("ppc-hello"))}, {0x01000007, 3, 12, x86_64}});
  write_file(tmp / "both", fat, 0755);
  run.parse({"-r", tmp / "both", "--thin", "ppc7400", "-s"});
  ASSERT_TRUE(run.resolve_removals());
  thin_walk(run.cx, (tmp / "both").c_str(), run.thin_settings());
  run.removals.clear();
  record_list records = run.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0],
            (std::pair<std::string, std::string>{tmp / "both", std::to_string(fat.size() - x86_64.size())}));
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

namespace {
std::vector<std::string> entries_in(const std::string& dir) {
  std::string listing = shell_output("ls -A '" + dir + "'");
  std::vector<std::string> names;
  for (size_t at = 0; at < listing.size();) {
    size_t end = listing.find('\n', at);
    names.push_back(listing.substr(at, end - at));
    at = end + 1;
  }
  return names;
}
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
}  // namespace

// What the strip program works on cannot be redirected: a folder on the file's path swapped for a
// link while it runs changes nothing outside the roots.
TEST_F(stripping, a_folder_swapped_for_a_link_while_the_program_runs_redirects_nothing) {
  run.os.run_program = fake_strip;
  shrink = 10;
  std::string original = read_file(fixture("x86_64-hello"));
  make_tree(tmp.path(), {"app/dir/", "outside/"});
  write_file(tmp / "app/dir/exe", original, 0755);
  write_file(tmp / "outside/exe", original, 04755);
  while_running = [&] {
    ASSERT_EQ(::rename((tmp / "app/dir").c_str(), (tmp / "app/moved").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "app/dir").c_str()), 0);
  };
  run.parse({"-r", tmp / "app", "--thin", "ppc", "-s"});
  ASSERT_TRUE(run.resolve_removals());
  thin_walk(run.cx, (tmp / "app").c_str(), run.thin_settings());
  run.removals.clear();
  EXPECT_EQ(read_file(tmp / "outside/exe"), original);
  EXPECT_EQ(mode_of(tmp / "outside/exe"), 04755u);
  EXPECT_EQ(entries_in(tmp / "outside"), std::vector<std::string>{"exe"});
  // The folder that was examined got the stripped file, under the path the walk knew it by.
  EXPECT_EQ(read_file(tmp / "app/moved/exe"), original.substr(0, original.size() - 10));
  EXPECT_EQ(run.records(), (record_list{{tmp / "app/dir/exe", "10"}}));
}

// Another version put in place while the program runs is never overwritten, nor given the old
// file's owner or mode: it stays exactly as its writer made it.
TEST_F(stripping, a_new_version_put_in_place_meanwhile_stays_as_its_writer_made_it) {
  run.os.run_program = fake_strip;
  shrink = 10;
  std::string path = tmp / "exe";
  copy_file(fixture("x86_64-hello"), path, 04755);
  ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
  while_running = [&] {
    write_file(tmp / "update", "#!/bin/sh\necho new\n", 0755);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((tmp / "update").c_str(), 1234, 1234), 0);
    }
    ASSERT_EQ(::rename((tmp / "update").c_str(), path.c_str()), 0);
  };
  strip_binary(run.cx, path.c_str(), magic_of(read_file(path)));
  EXPECT_EQ(read_file(path), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of(path), 0755u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1234u);
  }
  EXPECT_EQ(entries_in(tmp.path()), std::vector<std::string>{"exe"});
  EXPECT_EQ(captured_run::output(), "");
  EXPECT_EQ(captured_run::logs(),
            (logs{{LOG_WARNING, path + " changed while it was being rewritten; it is left as it now is"}}));
}

TEST_F(stripping, hard_linked_files_are_left_alone_and_refused_rewrites_still_strip) {
  run.os.run_program = fake_strip;
  shrink = 10;
  std::string original = read_file(fixture("x86_64-hello"));
  write_file(tmp / "exe", original, 0755);
  ASSERT_EQ(::link((tmp / "exe").c_str(), (tmp / "twin").c_str()), 0);
  strip_binary(run.cx, (tmp / "exe").c_str(), magic_of(original));
  EXPECT_TRUE(spawned.empty());
  EXPECT_EQ(read_file(tmp / "twin"), original);
  EXPECT_EQ(captured_run::logs(),
            (logs{{LOG_WARNING, tmp / "exe" + " has more than one link; rewriting one of its names "
                                              "would free nothing, so it is left as it is"}}));
  // A universal file whose only slice the list removes is refused by the rewrite, yet stripped.
  captured_run::logs().clear();
  // Padding after the slice, so that the stand-in's cut leaves a sound file.
  std::string fat = make_fat({{0x01000007, 3, 12, read_file(built_fixture("x86_64-debug"))}}) + std::string(64, '\0');
  write_file(tmp / "fat", fat, 0755);
  run.parse({"-r", tmp / "fat", "--thin", "x86_64", "-s"});
  ASSERT_TRUE(run.resolve_removals());
  thin_walk(run.cx, (tmp / "fat").c_str(), run.thin_settings());
  run.removals.clear();
  EXPECT_EQ(spawned, std::vector<std::string>{fat});
  EXPECT_EQ(run.records(), (record_list{{tmp / "fat", "10"}}));
  EXPECT_EQ(captured_run::logs(), (logs{{LOG_WARNING, "-remove's specified would result in an empty fat file"}}));
}

namespace {
// A pid that no process has: a child's, once it has ended and been waited for.
pid_t pid_of_an_ended_process() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  ::waitpid(child, &status, 0);
  return child;
}
}  // namespace

// The sweep a front end makes before it measures strips removes the private folders that killed runs
// of the same user left, and nothing that could still be in use or that is not such a folder.
TEST(stale_strip_folders, the_sweep_removes_only_a_gone_processs_own_folders) {
  const std::string base = private_temp_base();
  const std::string dead = std::to_string(pid_of_an_ended_process());
  const std::string stale = base + "/pare-strip-" + dead + "-0123abcd";
  make_tree(stale, {"binary=left behind"});
  temp_dir tmp;
  make_tree(tmp.path(), {"target/keep=1"});
  std::vector<std::string> kept = {
      base + "/pare-strip-" + std::to_string(::getpid()) + "-0123abcd",  // a live process's
      base + "/pare-strip-" + dead + "-0123abc",                         // names of other forms
      base + "/pare-strip-0" + dead + "-0123abcd",
      base + "/pare-strip-" + dead + "-0123ABCD",
      base + "/pare-strip-" + dead + "-0123abcd.old",
      base + "/.pare-" + dead + "-1",
  };
  for (const std::string& k : kept) make_tree(k, {"binary=in use"});
  const std::string other_user = base + "/pare-strip-" + dead + "-89abcdef";
  if (::geteuid() == 0) {
    make_tree(other_user, {"binary=theirs"});
    ASSERT_EQ(::chown(other_user.c_str(), 1234, 1234), 0);
    kept.push_back(other_user);
  }
  const std::string link = base + "/pare-strip-" + dead + "-fedcba98";
  ASSERT_EQ(::symlink((tmp / "target").c_str(), link.c_str()), 0);

  captured_run run;
  remove_stale_private_dirs(run.cx);
  EXPECT_FALSE(exists(stale));
  for (const std::string& k : kept) EXPECT_TRUE(exists(k + "/binary")) << k;
  EXPECT_EQ(read_file(link + "/keep"), "1");
  for (const std::string& k : kept) shell_output("rm -rf '" + k + "'");
  shell_output("rm -rf '" + stale + "'");
  ::unlink(link.c_str());
}

namespace {
constexpr int32_t cpu_x86 = 7, cpu_x86_64 = 0x01000007, cpu_arm64 = 0x0100000C;

// `records` as a universal table with each image at its record's offset, the file `size` bytes long.
std::string fat_with(const std::vector<raw_record>& records, const std::vector<std::string>& images, size_t size) {
  std::string bytes = make_raw_fat(static_cast<uint32_t>(records.size()), records, size);
  for (size_t i = 0; i < images.size(); ++i) bytes.replace(records[i].offset, images[i].size(), images[i]);
  return bytes;
}
}  // namespace

// The strip step reads the universal table with the rewrite's own rules, only quietly: a file the
// rewrite refuses is never stripped, however its slices look, and the strip step says nothing.
TEST_F(stripping, a_table_the_rewrite_refuses_is_never_stripped) {
  run.os.run_program = fake_strip;
  const std::string plain = read_file(fixture("x86_64-hello"));
  const std::string signed_image = read_file(built_fixture("arm64-signed"));
  const uint64_t plain_size = plain.size(), signed_size = signed_image.size();
  struct row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"the same architecture twice",
       fat_with({{cpu_x86_64, 3, 4096, plain_size, 12}, {cpu_x86_64, 3, 4096, 10, 12}}, {plain}, 4096 + plain.size())},
      {"an align above 2^15", fat_with({{cpu_x86_64, 3, 65536, plain_size, 16}}, {plain}, 65536 + plain.size())},
      // The record after a signed slice breaks the rules: the file is refused before any slice is read.
      {"a signed slice, then a misaligned one",
       fat_with({{cpu_arm64, 0, 16384, signed_size, 14}, {cpu_x86, 3, 4100, 10, 12}}, {signed_image},
                16384 + signed_image.size())},
  };
  for (const row& r : rows) {
    EXPECT_EQ(signature_of(r.bytes), signature_state::malformed) << r.what;
    write_file(tmp / "fat", r.bytes, 0755);
    strip_binary(run.cx, (tmp / "fat").c_str(), magic_of(r.bytes));
    EXPECT_EQ(read_file(tmp / "fat"), r.bytes) << r.what;
  }
  EXPECT_EQ(spawned, std::vector<std::string>{});
  EXPECT_EQ(captured_run::logs(), logs{});
  EXPECT_EQ(captured_run::output(), "");
}

namespace {
int reads = 0;
ssize_t counted_read_at(int fd, void* buf, size_t len, off_t offset) {
  ++reads;
  return ::pread(fd, buf, len, offset);
}
}  // namespace

TEST_F(stripping, a_table_claiming_four_billion_records_costs_the_strip_check_one_read) {
  run.os.run_program = fake_strip;
  run.os.read_at = counted_read_at;
  for (bool is64 : {false, true}) {
    // A sparse file big enough to hold every record it claims.
    const std::string path = tmp / (is64 ? "huge64" : "huge");
    write_file(path, make_raw_fat(0xFFFFFFFFu, {}, 8, is64), 0755);
    if (::truncate(path.c_str(), static_cast<off_t>(8 + fat_record_size(is64) * 0xFFFFFFFFull)) != 0)
      GTEST_SKIP() << "no sparse files here";
    reads = 0;
    strip_binary(run.cx, path.c_str(), is64 ? magic_universal_64 : magic_universal);
    EXPECT_LE(reads, 2) << path;
  }
  EXPECT_EQ(spawned, std::vector<std::string>{});
  EXPECT_EQ(captured_run::logs(), logs{});
  EXPECT_EQ(captured_run::output(), "");
}

// Slices never share bytes in a universal file the strip program accepts. A table that points many
// architectures at one image would have the check walk that image's load commands once for each of
// them, so it is refused before any slice is read.
TEST_F(stripping, slices_that_share_bytes_are_never_stripped_and_cost_no_walk_of_their_images) {
  run.os.run_program = fake_strip;
  run.os.read_at = counted_read_at;
  const std::string plain = read_file(fixture("x86_64-hello"));
  const uint64_t plain_size = plain.size();
  std::vector<raw_record> shared;
  // Past the table's 4096 records.
  for (int32_t k = 0; k < 4096; ++k) shared.push_back({cpu_x86_64 + k, 3, 98304, plain_size, 12});
  struct row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"one image under 4096 architectures", fat_with(shared, {plain}, 98304 + plain.size())},
      {"a slice that begins inside the one before",
       fat_with({{cpu_x86_64, 3, 16384, plain_size, 12}, {cpu_x86, 3, 16384 + 4096, plain_size, 12}}, {plain},
                16384 + 4096 + plain.size())},
  };
  for (const row& r : rows) {
    write_file(tmp / "fat", r.bytes, 0755);
    reads = 0;
    strip_binary(run.cx, (tmp / "fat").c_str(), magic_of(r.bytes));
    EXPECT_LE(reads, 3) << r.what;
    EXPECT_EQ(signature_of(r.bytes), signature_state::malformed) << r.what;
    EXPECT_EQ(read_file(tmp / "fat"), r.bytes) << r.what;
  }
  EXPECT_EQ(spawned, std::vector<std::string>{});
  EXPECT_EQ(captured_run::logs(), logs{});
  EXPECT_EQ(captured_run::output(), "");
}

namespace {
// A strip program that starts a program of its own, as a launcher does, tells both process ids
// (once they run, through a file put in place whole) and then waits far longer than any test.
// `waited` is what the wait returned.
std::string pid_file;
int waited = -1;
int lingering_strip(const char*, char* const[], int limit, const std::function<bool()>& stop, int* status) {
  std::string script =
      "sleep 600 & echo $$ $! > '" + pid_file + ".new' && mv '" + pid_file + ".new' '" + pid_file + "' && wait";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
  waited = os_defaults().run_program("/bin/sh", argv, limit, stop, status);
  return waited;
}
// Standard input becomes readable once the program runs.
int readable_once_running() { return exists(pid_file) ? 1 : 0; }
// True once `pid`, which is not our child, is gone or a zombie; false if it still runs after 10 s.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // Killed, it waits for whoever adopted it to reap it; /proc tells (where there is one).
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
    ::usleep(10000);
  }
  return false;
}
}  // namespace

// A stop while the strip program runs ends it at once: it is killed and waited for, the file stays
// exactly as it was, and there is no record and no message.
TEST_F(stripping, a_stop_while_the_program_runs_ends_it_and_leaves_the_file_as_it_was) {
  pid_file = tmp / "pid";
  run.os.run_program = lingering_strip;
  run.os.poll_stdin = readable_once_running;
  const std::string path = tmp / "exe";
  copy_file(fixture("x86_64-hello"), path, 04751);
  ASSERT_EQ(::chmod(path.c_str(), 04751), 0);
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  strip_binary(run.cx, path.c_str(), magic_of(read_file(path)));
  EXPECT_EQ(waited, 2);
  long program = 0, started = 0;
  ASSERT_EQ(std::sscanf(read_file(pid_file).c_str(), "%ld %ld", &program, &started), 2);
  EXPECT_EQ(::kill(static_cast<pid_t>(program), 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the program was not waited for";
  EXPECT_TRUE(ends_soon(static_cast<pid_t>(started))) << "what the program started outlived it";
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_TRUE(is_same_version(before, after));
  EXPECT_EQ(after.st_mode & 07777, 04751u);
  EXPECT_EQ(read_file(path), read_file(fixture("x86_64-hello")));
  EXPECT_EQ(captured_run::output(), "");
  EXPECT_EQ(captured_run::logs(), logs{});

  // A front end's measure hears its own stop the same way, and says nothing either.
  ::unlink(pid_file.c_str());
  waited = -1;
  uint64_t stripped = 0;
  const std::string image = read_file(fixture("x86_64-hello"));
  auto fill = [&](int out, uint64_t* written) {
    *written += image.size();
    return ::pwrite(out, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size());
  };
  EXPECT_FALSE(measure_strip(
      run.cx, fill, image.size(), path.c_str(), [] { return exists(pid_file); }, &stripped));
  EXPECT_EQ(waited, 2);
  EXPECT_EQ(captured_run::logs(), logs{});
}

namespace {
bool stop_heard = false;
int asks_for_a_stop(const char*, char* const[], int, const std::function<bool()>& stop, int* status) {
  stop_heard = stop != nullptr && stop();
  *status = 0;
  return 0;
}
}  // namespace

// The strip step's stop is the helper's: standard input readable, unless it was closed at start (it
// then reads as /dev/null, always readable, and must never stop anything).
TEST_F(stripping, standard_input_closed_at_start_never_stops_a_strip) {
  const std::string path = tmp / "exe";
  copy_file(fixture("x86_64-hello"), path, 0755);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(0);
    run.os.poll_stdin = os_defaults().poll_stdin;
    run.os.run_program = asks_for_a_stop;
    {
      standard_channel closed_at_start(run.os);
      closed_at_start.prepare_standard_descriptors();
      strip_binary({run.os, closed_at_start, run.budget}, path.c_str(), magic_of(read_file(path)));
    }
    const bool heard_when_closed = stop_heard;
    // A channel of its own, as if /dev/null had been standard input from the start.
    standard_channel from_dev_null(run.os);
    strip_binary({run.os, from_dev_null, run.budget}, path.c_str(), magic_of(read_file(path)));
    ::_exit((heard_when_closed ? 1 : 0) | (stop_heard ? 0 : 2));
  }
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a closed standard input stopped the strip";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a readable standard input did not stop the strip";
}

namespace {
int program_runs = 0;
int counted_strip_runs(const char* program, char* const argv[], int limit_ms, const std::function<bool()>& stop,
                       int* status) {
  ++program_runs;
  return os_defaults().run_program(program, argv, limit_ms, stop, status);
}
}  // namespace

// A batch is measured with one run of the program, and gives each file what measuring it alone
// gives; where the batch's run fails (the program stops at a file it cannot strip, leaving the rest
// as they were), each file is measured alone, its messages its own.
TEST_F(stripping, a_batch_measures_each_file_as_it_would_be_alone) {
  const std::vector<std::string> images = {read_file(fixture("x86_64-hello")), read_file(built_fixture("x86_64-debug")),
                                           read_file(built_fixture("fat-x86_64-arm64")),
                                           std::string("\xca\xfe\xba\xbe", 4) + std::string(60, '\0')};
  const std::vector<std::string> names = {"hello", "debug", "universal", "empty table"};
  auto fill_with = [](const std::string& image) {
    return [&image](int out, uint64_t* written) {
      *written += image.size();
      return ::pwrite(out, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size());
    };
  };
  run.os.run_program = counted_strip_runs;
  std::vector<bool> alone_measured;
  std::vector<uint64_t> alone_stripped;
  std::vector<logs> alone_logs;
  for (size_t i = 0; i < images.size(); ++i) {
    captured_run::logs().clear();
    uint64_t stripped = 0;
    alone_measured.push_back(
        measure_strip(run.cx, fill_with(images[i]), images[i].size(), names[i].c_str(), nullptr, &stripped));
    alone_stripped.push_back(stripped);
    alone_logs.push_back(captured_run::logs());
  }
  ASSERT_TRUE(alone_measured[0] && alone_measured[1]);
  ASSERT_LT(alone_stripped[1], images[1].size());

  // The first three strip in one run; the last makes the program fail, and each goes alone.
  for (size_t count : {3u, 4u}) {
    program_runs = 0;
    captured_run::logs().clear();
    std::vector<std::string> order;
    std::vector<strip_measurement> batch;
    for (size_t i = 0; i < count; ++i)
      batch.push_back({fill_with(images[i]), images[i].size(), names[i].c_str(),
                       [&order, &names, i] { order.push_back(names[i]); }});
    measure_strips(run.cx, &batch, nullptr);
    logs expected;
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(batch[i].measured, alone_measured[i]) << names[i] << " in " << count;
      if (batch[i].measured) {
        EXPECT_EQ(batch[i].stripped, alone_stripped[i]) << names[i] << " in " << count;
      }
      expected.insert(expected.end(), alone_logs[i].begin(), alone_logs[i].end());
    }
    EXPECT_EQ(captured_run::logs(), expected) << count;
    EXPECT_EQ(program_runs, count == 3 ? 1 : 4);  // the batch, then hello, debug and the empty table alone
    EXPECT_EQ(order.front(), "hello");
  }
}
