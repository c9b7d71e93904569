// Told to end during a rewrite or a strip, the tool removes what it made before it ends.
#include "fat_builder.h"
#include "platform/cleanup.h"
#include "platform/os.h"
#include "test_support.h"
#include "thinning/arch_table.h"
#include "thinning/thinning.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

using namespace pare;
using namespace pare_test;

// POSIX leaves this declaration to the program; the spawned program is given this environment.
extern char** environ;

namespace {

constexpr int32_t cpu_x86 = 7, cpu_x86_64 = 0x01000007, cpu_ppc = 0x12;

// Each of these ends a process by default, so the wait status can show which one did.
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// With -A names starting with a dot are listed too, so a hidden leftover shows. The path stands in
// single quotes and must not contain one.
std::string listing(const std::string& dir) { return shell_output("ls -A '" + dir + "'"); }

// Runs `body` in a child process with the signal handlers installed and returns its wait status.
int in_child(const std::function<void()>& body) {
  // The child works on its own copy of memory: what `body` changes in the fixture is not seen by
  // the parent, which learns of the outcome only through the wait status, files and pipes. The
  // handlers are installed in the child alone, so the test process keeps its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit no_core = {0, 0};  // SIGQUIT would leave a core file behind
    ::setrlimit(RLIMIT_CORE, &no_core);
    cleanup_install_signal_handlers();
    // If no signal ends the body, the child exits with 0 and the callers' WIFSIGNALED check fails.
    // Leaving by _exit runs no destructors, so the child does not remove the parent's temporary
    // folder.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Set before the fork, so that the child has it when a replacement call raises it.
int signal_now = 0;
// raise() returns only after a handler has run, so the fsync is reached only if the signal is
// blocked or its handler returns.
int sync_then_signal(int fd) {
  ::raise(signal_now);  // arrives while the new file exists beside the input
  return ::fsync(fd);
}
int exchange_then_signal(int a_dir, const char* a, int b_dir, const char* b) {
  ::raise(signal_now);  // held back until the exchange and its check are done
  // With the signal held pending, raise() returns at once and the real exchange is made.
  return system_exchange_at(a_dir, a, b_dir, b);
}

class ending_signal : public testing::Test {
 protected:
  // Three slices aligned to 2^12 = 4096 bytes. Removing ppc leaves two, so the result is still a
  // universal file.
  std::string input = make_fat({{cpu_ppc, 0, 12, pattern(10, 'p')},
                                {cpu_x86, 3, 12, pattern(3000, 'x')},
                                {cpu_x86_64, 3, 12, pattern(3000, 'y')}});
  // Declared before `file`, whose initializer uses it.
  temp_dir tmp;
  std::string file = tmp / "bin";
  captured_run run;
};

}  // namespace

TEST_F(ending_signal, during_a_rewrite_removes_the_new_file_and_ends_the_process_with_that_signal) {
  for (int sig : ending_signals) {
    // The new file is tried both ways: without a name, where the system offers that, and with one,
    // after open_unnamed_at is made to fail with EOPNOTSUPP. Only a named one could show up in the
    // folder's listing.
    for (bool unnamed : {true, false}) {
      write_file(file, input, 0755);
      signal_now = sig;
      int status = in_child([&] {
        if (!unnamed)
          run.os.open_unnamed_at = [](int, mode_t) {
            errno = EOPNOTSUPP;
            return -1;
          };
        run.os.fsync = sync_then_signal;
        std::vector<const char*> names{"ppc"};
        parse_removal_list(run.cx, names, &run.removals);
        uint64_t saved;
        thin_universal_file(run.cx, run.removals, file.c_str(), &saved);
      });
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << " status " << status;
      EXPECT_EQ(listing(tmp.path()), "bin\n") << strsignal(sig);
      // The signal comes before the new file takes the input's place, so the input must be
      // unchanged to the byte.
      EXPECT_EQ(read_file(file), input) << strsignal(sig);
    }
  }
}

TEST_F(ending_signal, during_the_exchange_waits_until_the_file_is_whole) {
  write_file(file, input, 0755);
  signal_now = SIGTERM;
  int status = in_child([&] {
    // Refusing an unnamed file makes the rewrite use a named one, which the exchange by name
    // needs.
    run.os.open_unnamed_at = [](int, mode_t) {
      errno = EOPNOTSUPP;
      return -1;
    };
    run.os.exchange_at = exchange_then_signal;
    std::vector<const char*> names{"ppc"};
    parse_removal_list(run.cx, names, &run.removals);
    uint64_t saved;
    thin_universal_file(run.cx, run.removals, file.c_str(), &saved);
  });
  // The signal is delayed, not lost: the process still ends by it once the exchange is done.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // After the exchange the old contents are under the new file's name, and that must be gone as
  // well.
  EXPECT_EQ(listing(tmp.path()), "bin\n");
  EXPECT_EQ(read_file(file).substr(0, 4), "\xCA\xFE\xBA\xBE");
  // The first slice starts at 4096 and ends at 7096; the second starts at the next multiple of
  // 4096, 8192, and ends at 11192.
  EXPECT_EQ(read_file(file).size(), 4096u * 2 + 3000u);  // thinned: two slices left
}

namespace {
// The child reports the strip program's process and its copy here.
int report_fd = -1;
int start_then_signal(const char*, char* const argv[], int, const std::function<bool()>&, int*) {
  // The copy's path is the last argument, found by walking to the null that ends the list.
  int last = 0;
  while (argv[last + 1] != nullptr) ++last;
  pid_t pid;
  // Sleeps long enough to be still running when the signal arrives, so only being killed can end
  // it in time.
  char* sleeper[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, sleeper, environ) != 0) return -1;
  // Tells the cleanup which process to end; it has to come before the signal is raised.
  cleanup_note_child(pid);
  // What the strip program itself might leave beside its input.
  std::string copy = argv[last];
  // An extra file means the folder cannot be removed by deleting the copy alone: it has to be
  // emptied first.
  write_file(copy + ".tmp123", "partial");
  // Two lines, the process number and the copy's path, written before the signal because nothing
  // after it is expected to run.
  std::string report = std::to_string(pid) + "\n" + copy + "\n";
  (void)!::write(report_fd, report.data(), report.size());
  ::raise(signal_now);
  return 0;
}
}  // namespace

TEST_F(ending_signal, during_a_strip_kills_the_program_and_removes_its_folder) {
  for (int sig : ending_signals) {
    copy_file(fixture("x86_64-hello"), file, 0755);
    // Both ends are closed on exec, so the spawned sleep does not hold the write end open;
    // otherwise the parent's read would wait for it to end.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
    report_fd = pipe_fds[1];
    signal_now = sig;
    // The child is waited for before the pipe is read, which works because the report is short
    // enough to fit in the pipe's buffer.
    int status = in_child([&] {
      ::close(pipe_fds[0]);
      run.os.run_program = start_then_signal;
      strip_binary(run.cx, file.c_str(), 0xFEEDFACF);
    });
    ::close(pipe_fds[1]);
    std::string report;
    char buf[512];
    // Reading ends at end of file, which needs every write end closed: the parent's just above,
    // the child's by its end.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << " status " << status;
    size_t newline = report.find('\n');
    ASSERT_NE(newline, std::string::npos) << report;
    pid_t program = static_cast<pid_t>(std::stol(report.substr(0, newline)));
    // Takes what lies between the two newlines: for "123\n/t/d/exe\n", 13 bytes with the first
    // newline at 3, that is 8 bytes from 4.
    std::string copy = report.substr(newline + 1, report.size() - newline - 2);
    // Signal 0 only asks whether the process exists. One killed but not yet reaped still does, so
    // it must be reaped too.
    EXPECT_NE(::kill(program, 0), 0) << "the strip program still runs";
    EXPECT_FALSE(exists(copy.substr(0, copy.rfind('/')))) << copy;
    EXPECT_EQ(read_file(file), read_file(fixture("x86_64-hello")));
  }
}

namespace {
// Passes `good_batches` batches through, then fails with EIO; counts the entries it listed.
int batches_left = 0;
size_t entries_listed = 0;
ssize_t list_then_fail(int fd, char* buf, size_t len) {
  // With one good batch the first call passes and leaves 0, and the second fails; with none the
  // first fails.
  if (batches_left-- <= 0) {
    errno = EIO;
    return -1;
  }
  ssize_t n = os_defaults().read_entries(fd, buf, len);
  // `n > 0` is tested first, so an error's -1 is never cast to a huge size. Each call gives the
  // offset of the next record.
  for (size_t at = 0; n > 0 && at < static_cast<size_t>(n); ++entries_listed) {
    entry_type type;
    const char* name;
    at = listing_record(buf, at, &type, &name);
  }
  return n;
}
}  // namespace

TEST(emptying_a_folder, stops_where_its_listing_fails_and_removes_what_was_listed) {
  for (int good_batches : {0, 1}) {
    temp_dir tmp;
    // Many long names, so that one batch cannot hold them all and the failure comes with entries
    // still unlisted.
    for (int i = 0; i < 300; ++i) write_file(tmp / ("an-entry-with-a-longer-name-" + std::to_string(i)), "");
    int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    batches_left = good_batches;
    entries_listed = 0;
    os_calls calls = os_defaults();
    calls.read_entries = list_then_fail;
    remove_directory_entries(calls, fd);
    ::close(fd);
    EXPECT_EQ(entries_listed > 0, good_batches > 0);
    EXPECT_LT(entries_listed, 300u);
    // What is left must be exactly what was never listed: if 120 entries were listed, 180 remain.
    EXPECT_EQ(shell_output("ls -A '" + tmp.path() + "' | wc -l"), std::to_string(300 - entries_listed) + "\n");
  }
}
