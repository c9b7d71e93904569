// The real binary thinning and stripping real executables, with the system log read back.
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

using namespace pare_test;

namespace {

using logs = std::vector<log_line>;

std::string slice_bytes(const std::string& fat, const std::string& arch) {
  // Writing to /dev/stdout lets shell_output return the slice without a temporary file.
  return shell_output(lipo_tool() + " -thin " + arch + " -output /dev/stdout '" + fat + "'");
}

std::string lipo_info(const std::string& path) { return shell_output(lipo_tool() + " -info '" + path + "' 2>&1"); }

}  // namespace

// The surviving half must equal, byte for byte, the single-architecture file it is compared with.
// The result is therefore a plain executable, not a universal file with one slice.
TEST(thinning_end_to_end, todays_universal_executables_lose_either_half) {
  temp_dir tmp;
  std::string fat = built_fixture("fat-x86_64-arm64");
  struct row {
    const char* drop;
    std::string keeps;
  } rows[] = {{"arm64", read_file(built_fixture("x86_64-debug"))},
              {"x86_64", read_file(built_fixture("arm64-signed"))}};
  for (const row& r : rows) {
    // Copied afresh for each row, since the run before has rewritten it.
    copy_file(fat, tmp / "app", 0755);
    run_result got = run_pare({"-r", tmp / "app", "--thin", r.drop});
    EXPECT_EQ(read_file(tmp / "app"), r.keeps) << r.drop;
    // The count is the number of bytes saved: the universal file's size less the kept half's, so
    // header and padding are included.
    EXPECT_EQ(split_records(got.out),
              (record_list{{tmp / "app", std::to_string(read_file(fat).size() - r.keeps.size())}}));
    EXPECT_NE(lipo_info(tmp / "app").find("Non-fat file"), std::string::npos);
  }
}

TEST(thinning_end_to_end, three_slices_become_two_as_lipo_sees_them) {
  temp_dir tmp;
  std::string fat = tmp / "three";
  // lipo both builds the input and takes the result apart, so offsets and sizes are judged by a
  // tool other than the one under test.
  shell_output(lipo_tool() + " -create '" + fixture("i386-hello") + "' '" + built_fixture("x86_64-debug") + "' '" +
               built_fixture("arm64-signed") + "' -output '" + fat + "'");
  // Confirms the slices and their order first; the later checks mean nothing if lipo could not
  // build the file.
  ASSERT_NE(lipo_info(fat).find("i386 x86_64 arm64"), std::string::npos) << lipo_info(fat);
  std::string before = read_file(fat);
  run_result got = run_pare({"-r", tmp.path(), "--thin", "arm64"});
  EXPECT_NE(lipo_info(fat).find("are: i386 x86_64"), std::string::npos) << lipo_info(fat);
  EXPECT_EQ(slice_bytes(fat, "i386"), read_file(fixture("i386-hello")));
  EXPECT_EQ(slice_bytes(fat, "x86_64"), read_file(built_fixture("x86_64-debug")));
  ASSERT_EQ(split_records(got.out).size(), 1u);
  // Two slices remain, so the file keeps a table and padding, and the saving is measured from the
  // file sizes rather than from the removed slice.
  EXPECT_EQ(split_records(got.out)[0].second, std::to_string(before.size() - read_file(fat).size()));
}

TEST(thinning_end_to_end, stripping_follows_thinning_and_needs_it) {
  temp_dir tmp;
  copy_file(built_fixture("fat-x86_64-arm64"), tmp / "app", 0755);
  copy_file(built_fixture("x86_64-debug"), tmp / "plain", 0755);
  std::string plain = read_file(tmp / "plain");

  // The folder holds both a universal and a plain executable, and -s by itself must produce no
  // record for either.
  run_result alone = run_pare({"-r", tmp.path(), "-s"});  // no --thin: nothing happens
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(read_file(tmp / "plain"), plain);

  run_result got = run_pare({"-r", tmp / "app", "-r", tmp / "plain", "--thin", "arm64", "-s"});
  record_list records = split_records(got.out);
  // Two records for app, one per step, and one for plain, which has no slice to lose but is still
  // stripped because --thin was given.
  ASSERT_EQ(records.size(), 3u) << got.err;
  EXPECT_EQ(records[0].first, tmp / "app");  // thinned to x86_64 ...
  EXPECT_EQ(records[1].first, tmp / "app");  // ... then stripped
  EXPECT_EQ(records[2].first, tmp / "plain");
  // Thinning alone would leave app exactly as large as x86_64-debug, so a smaller file shows that
  // stripping removed something.
  EXPECT_LT(read_file(tmp / "app").size(), read_file(built_fixture("x86_64-debug")).size());
  // The echoed exit status is the only output left, so "0\n" means otool could still read the
  // stripped file.
  EXPECT_EQ(shell_output(otool_tool() + " -h '" + tmp / "app" + "' >/dev/null 2>&1; echo $?"), "0\n");
}

// With descriptor 1 closed, the first thing the tool opens would become standard output. Here that
// is the log socket (a repeated --thin name is logged before any file is opened), so without the
// guard the record would go to the system log as a message of its own.
TEST(thinning_end_to_end, a_closed_standard_output_never_sends_records_anywhere) {
  // Bound before the tool starts, so that its messages find a socket to go to.
  syslog_listener log;
  temp_dir tmp;
  copy_file(built_fixture("fat-x86_64-arm64"), tmp / "app", 0755);
  run_settings settings;
  settings.close_stdout = true;
  run_pare({"-r", tmp / "app", "--thin", "arm64", "--thin", "arm64"}, settings);
  // Checked ahead of the skip, so thinning with a closed output is tested even where the log
  // cannot be read.
  EXPECT_EQ(read_file(tmp / "app"), read_file(built_fixture("x86_64-debug")));
  if (!log.available()) GTEST_SKIP() << "cannot listen on /dev/log here";
  // The whole list is compared: a record sent into the socket would appear as an extra entry with
  // priority -1.
  EXPECT_EQ(log.messages(), (logs{{LOG_ERR, "-remove arm64 specified multiple times"}}));
}

TEST(thinning_end_to_end, messages_reach_the_system_log) {
  syslog_listener log;
  if (!log.available()) GTEST_SKIP() << "cannot listen on /dev/log here";
  temp_dir tmp;
  // A slice aligned to 2^16, and a universal magic stored the wrong way round.
  std::string bad(65546, '\0');
  // Big-endian fields: magic, one slice, cputype 0x01000007 (16777223), cpusubtype 3, offset
  // 0x00010000, size 10, align 16. The type numbers come back in the expected message.
  const unsigned char header[] = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 1, 0x01, 0,  0, 7, 0, 0,
                                  0,    3,    0,    1,    0, 0, 0, 0, 0,    10, 0, 0, 0, 16};
  bad.replace(0, sizeof header, reinterpret_cast<const char*>(header), sizeof header);
  write_file(tmp / "aligned", bad, 0755);
  // The explicit length is needed because the text contains NULs, at which a plain literal would
  // end.
  write_file(tmp / "swapped", std::string("\xBE\xBA\xFE\xCA\0\0\0\x01", 8), 0755);

  run_pare({"-r", tmp / "aligned", "-r", tmp / "swapped", "--thin", "ppc", "--thin", "ppc"});
  run_result unknown = run_pare({"-n", "--thin", "PPC", "--thin", "foo"});
  EXPECT_EQ(unknown.status, 0);
  // Messages from both runs arrive on one socket in order: the option error, then the files as the
  // -r arguments name them, then the second run's. Of its two names only PPC is reported, not foo,
  // and the run still exits with 0.
  EXPECT_EQ(log.messages(), (logs{{LOG_ERR, "-remove ppc specified multiple times"},
                                  {LOG_ERR, "align (2^16) too large of fat file " + tmp / "aligned" +
                                                " (cputype (16777223) cpusubtype (3)) (maximum 2^15)"},
                                  {LOG_WARNING, "input file (" + tmp / "aligned" + ") must be a fat file"},
                                  {LOG_WARNING, "input file (" + tmp / "swapped" + ") must be a fat file"},
                                  {LOG_ERR, "unknown architecture specification flag: PPC"}}));
  // A refused file must be left as it was.
  EXPECT_EQ(read_file(tmp / "aligned"), bad);
}

TEST(thinning_end_to_end, the_walk_opens_only_executables_and_reads_four_bytes_of_each) {
  if (!have_program("strace") || shell_output("strace -f -o /dev/null true 2>&1; echo $?") != "0\n")
    GTEST_SKIP() << "strace cannot trace here";
  temp_dir tmp(true);  // 100,000 files: made and removed in memory
  // 100,000 entries: 500 folders, each with 180 data files and 20 small executables.
  std::string fat = read_file(fixture("fat-i386-ppc-hello"));
  ASSERT_EQ(::mkdir((tmp / "forest").c_str(), 0755), 0);
  for (int d = 0; d < 500; ++d) {
    std::string dir = tmp / ("forest/app" + std::to_string(d));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int f = 0; f < 180; ++f) write_file(dir + "/data" + std::to_string(f), "not executable, not read", 0644);
    for (int f = 0; f < 20; ++f) write_file(dir + "/tool" + std::to_string(f), "#!/bin/sh\nexit 0\n", 0755);
  }
  write_file(tmp / "forest/app0/universal", fat, 0755);
  std::string trace = tmp / "trace";
  run_settings settings;
  settings.wrapper = {"env", "ASAN_OPTIONS=detect_leaks=0",           "strace", "-f", "--seccomp-bpf", "-o", trace,
                      "-e",  "trace=openat,open,read,pread64,preadv2"};
  run_result got = run_pare({"-r", tmp / "forest", "--thin", "ppc7400"}, settings);
  ASSERT_EQ(split_records(got.out).size(), 1u) << got.err;

  std::string text = read_file(trace);
  size_t tool_opens = 0, reads_of_four = 0, reads_over_four = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string rest = strace_call_text(line);
    if (rest.rfind("openat(", 0) == 0 || rest.rfind("open(", 0) == 0) {
      size_t q = rest.find('"'), q2 = rest.find('"', q + 1);
      std::string name = rest.substr(q + 1, q2 - q - 1);
      EXPECT_EQ(name.find("data"), std::string::npos) << line;
      tool_opens += name.rfind("tool", 0) == 0;
    } else if (rest.rfind("read(", 0) == 0 || rest.rfind("pread64(", 0) == 0 || rest.rfind("preadv2(", 0) == 0) {
      // strace pads the result to a column of its own, so look for the last " = ".
      size_t eq = rest.rfind(" = ");
      if (eq == std::string::npos) continue;
      long got_bytes = std::atol(rest.c_str() + eq + 3);
      reads_of_four += got_bytes == 4;
      reads_over_four += got_bytes > 4;
    }
  }
  EXPECT_EQ(tool_opens, 10000u) << text.substr(0, 4000);
  EXPECT_GE(reads_of_four, 10000u) << text.substr(0, 4000);
  // Only the loader (reading the tool's own libraries) and the one universal file read more.
  EXPECT_LT(reads_over_four, 40u) << text.substr(0, 4000);
}

namespace {
// Waits up to 20 s for `ready`; false when it never came.
bool wait_for(const std::function<bool()>& ready) {
  // The sleeps alone add up to 20 s; the time spent in ready comes on top.
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    ::usleep(10000);
  }
  return false;
}
}  // namespace

// The real binary, stopped by each ending signal while its new file has a name beside the input (the
// naming call is held up by the tracer), leaves nothing behind and ends with that signal.
// One case per signal: each holds the rewrite up for seconds, and cases run side by side.
class ending_signal : public testing::TestWithParam<int> {};

TEST_P(ending_signal, during_a_rewrite_leaves_nothing_behind) {
  if (!have_program("strace") || shell_output("strace -f -o /dev/null true 2>&1; echo $?") != "0\n")
    GTEST_SKIP() << "strace cannot trace here";
  {
    const int sig = GetParam();
    temp_dir tmp, traces;
    copy_file(built_fixture("fat-x86_64-arm64"), tmp / "app", 0755);
    std::string trace = traces / "trace";
    // The name is given by linkat (unnamed files) or made by openat (others): hold up both.
    std::vector<std::string> args = {"strace",    "-f",
                                     "-o",        trace,
                                     "-e",        "trace=linkat,openat",
                                     "-e",        "inject=linkat:delay_exit=2000000",
                                     "-e",        "inject=fsync:delay_exit=2000000",
                                     PARE_BINARY, "-r",
                                     tmp / "app", "--thin",
                                     "arm64"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    pid_t tracer = ::fork();
    if (tracer == 0) {
      ::dup2(input[0], 0);
      ::close(input[1]);
      int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      struct rlimit no_core = {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::execvp("strace", argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    auto temp_named = [&] { return shell_output("ls -A '" + tmp.path() + "'").find(".pare-") != std::string::npos; };
    bool named = wait_for(temp_named);
    pid_t tool = 0;
    std::istringstream lines(read_file(trace));
    lines >> tool;
    if (named && tool > 0) ::kill(tool, sig);
    int status;
    ::waitpid(tracer, &status, 0);
    ::close(input[1]);
    ASSERT_TRUE(named) << "the temporary file never got a name";
    EXPECT_EQ(shell_output("ls -A '" + tmp.path() + "'"), "app\n") << strsignal(sig);
    EXPECT_EQ(read_file(tmp / "app"), read_file(built_fixture("fat-x86_64-arm64"))) << strsignal(sig);
  }
}
INSTANTIATE_TEST_SUITE_P(thinning_end_to_end, ending_signal, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const testing::TestParamInfo<int>& signal) {
                           return std::string(signal.param == SIGINT    ? "INT"
                                              : signal.param == SIGTERM ? "TERM"
                                              : signal.param == SIGHUP  ? "HUP"
                                                                        : "QUIT");
                         });
