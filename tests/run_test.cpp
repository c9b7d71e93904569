// Command line, run options, records, cancellation and path joining.
#include "pare/options.h"
#include "walk/context.h"
#include "walk/records.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

using namespace pare;
using namespace pare_test;

namespace {

struct parsed {
  int status;
  std::string message;
  run_options opts;
};

// Puts a program name in front, so the argument count the parser sees is one more than the row
// lists. The closing null pointer is in argv but not in that count.
parsed parse(std::vector<std::string> args) {
  static std::vector<std::vector<std::string>> keep;  // the lists point into the arguments
  args.insert(args.begin(), "pare");
  // Growing the outer list moves the inner vectors without moving their strings, so pointers held
  // by the options of earlier parses stay good. Keeping the strings directly in one growing list
  // would break them.
  keep.push_back(args);
  std::vector<char*> argv;
  for (std::string& a : keep.back()) argv.push_back(a.data());
  argv.push_back(nullptr);
  parsed p;
  p.status = parse_command_line(os_defaults(), static_cast<int>(keep.back().size()), argv.data(), &p.opts, &p.message);
  return p;
}

// Copies each C string, so that comparisons go by content and not by pointer.
std::vector<std::string> strings(const std::vector<const char*>& list) { return {list.begin(), list.end()}; }

using strs = std::vector<std::string>;

ssize_t write_to_output(int fd, const void* buf, size_t len) {
  // Other descriptors get the real write; only what is meant for standard output is captured, and
  // it is taken whole.
  if (fd != 1) return ::write(fd, buf, len);
  captured_run::output().append(static_cast<const char*>(buf), len);
  return static_cast<ssize_t>(len);
}
void log_to_logs(int priority, const char* text) { captured_run::logs().push_back({priority, text}); }

// The helper's own channel over a test's seam: records reach captured_run::output() through os.write
// on descriptor 1, messages captured_run::logs() through os.log; standard input is polled at every
// check. A test replaces calls in run.os.
struct standard_run {
  // Runs after the members below are built. They depend on their order: the channel refers to
  // run.os, and the context to both, so run has to be declared first.
  standard_run() {
    run.os.write = write_to_output;
    run.os.log = log_to_logs;
  }
  captured_run run;
  standard_channel channel{run.os, 0};
  const context cx{run.os, channel, run.budget};
};

}  // namespace

// The silent limit counts arguments after the program name: "-r" alone gives an empty message,
// while "-n -r" is long enough to be told that -r lacks its value.
TEST(command_line, unusable_command_lines_give_status_one_and_the_exact_message) {
  struct row {
    strs args;
    std::string message;
  } rows[] = {
      {{}, ""},
      {{"-r"}, ""},  // fewer than two arguments: silent
      {{"-n", "-r"}, "Argument expected for -r/--root\n"},
      {{"-n", "--root"}, "Argument expected for -r/--root\n"},
      {{"-n", "-x"}, "Argument expected for -x/--exclude\n"},
      {{"-n", "--exclude"}, "Argument expected for -x/--exclude\n"},
      {{"-n", "--thin"}, "Argument expected for --thin\n"},
      {{"-n", "-f"}, "Argument expected for -f/--file\n"},
      {{"-n", "--file"}, "Argument expected for -f/--file\n"},
      {{"-n", "-b"}, "Argument expected for -b/--blacklist\n"},
      {{"-n", "--blacklist"}, "Argument expected for -b/--blacklist\n"},
      {{"-r", "/a", "de.lproj", "-f"}, "Argument expected for -f/--file\n"},
  };
  for (const row& r : rows) {
    parsed p = parse(r.args);
    EXPECT_EQ(p.status, 1) << testing::PrintToString(r.args);
    EXPECT_EQ(p.message, r.message) << testing::PrintToString(r.args);
  }
}

// Each flag is given in both its forms, so a flag that toggled would end up false. Roots,
// exclusions, architectures and listed items keep the order given, while the blacklist and the
// names come out sorted: "B" (0x42) goes before "a" (0x61).
TEST(command_line, options_fill_the_lists_in_order_and_flags_stay_set) {
  parsed p = parse({"-r",     "/a",      "--root",      "/b",    "-x", "/a/x",    "--exclude", "/b/y",
                    "--thin", "ppc",     "--thin",      "x86",   "-f", "/f1",     "--file",    "/f2",
                    "-b",     "com.z",   "--blacklist", "com.a", "-s", "--strip", "-n",        "--dry-run",
                    "-t",     "--trash", "de.lproj",    "B",     "a"});
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(strings(p.opts.roots), (strs{"/a", "/b"}));
  EXPECT_EQ(strings(p.opts.exclude_prefixes), (strs{"/a/x", "/b/y"}));
  EXPECT_EQ(strings(p.opts.thin_arch_names), (strs{"ppc", "x86"}));
  EXPECT_EQ(strings(p.opts.listed_items), (strs{"/f1", "/f2"}));
  EXPECT_EQ(strings(p.opts.blacklist), (strs{"com.a", "com.z"}));  // sorted
  EXPECT_EQ(strings(p.opts.names), (strs{"B", "a", "de.lproj"}));  // byte order
  EXPECT_TRUE(p.opts.strip);
  EXPECT_TRUE(p.opts.dry_run);
  EXPECT_TRUE(p.opts.trash);
}

// An option that takes a value swallows the next argument. In "-x -r /" the exclusion is "-r", so
// no root is set and "/" falls through to the names; in "-f -t x" the trash flag stays off for the
// same reason.
TEST(command_line, only_whole_arguments_select_options) {
  struct row {
    strs args;
    strs roots, names, excludes, files;
    bool trash;
  } rows[] = {
      // No --name=value form: both are bare names.
      {{"--root=/x", "a"}, {}, {"--root=/x", "a"}, {}, {}, false},
      // A value is taken unchanged even when it looks like an option.
      {{"-x", "-r", "/"}, {}, {"/"}, {"-r"}, {}, false},
      {{"-f", "-t", "x"}, {}, {"x"}, {}, {"-t"}, false},
      // -t applies wherever it stands.
      {{"-f", "/tmp/x", "-t"}, {}, {}, {}, {"/tmp/x"}, true},
      // No bundling, no abbreviation, no short form of --thin.
      {{"-nt", "--roo", "/r"}, {}, {"--roo", "-nt", "/r"}, {}, {}, false},
      // Empty names are dropped; empty option values are kept.
      {{"-r", "", "", "x"}, {""}, {"x"}, {}, {}, false},
  };
  for (const row& r : rows) {
    parsed p = parse(r.args);
    SCOPED_TRACE(testing::PrintToString(r.args));
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(strings(p.opts.roots), r.roots);
    EXPECT_EQ(strings(p.opts.names), r.names);
    EXPECT_EQ(strings(p.opts.exclude_prefixes), r.excludes);
    EXPECT_EQ(strings(p.opts.listed_items), r.files);
    EXPECT_EQ(p.opts.trash, r.trash);
  }
}

// The misses are near hits of different kinds: the empty string sorts before the whole list, "c"
// falls between two entries, "de" is only the start of one, and "de.lproj " runs one byte past it.
TEST(sorted_lists, lookups_are_exact_and_case_sensitive) {
  parsed p = parse({"b", "B", "a", "A", "de.lproj"});
  ASSERT_EQ(strings(p.opts.names), (strs{"A", "B", "a", "b", "de.lproj"}));
  for (const char* hit : {"a", "A", "b", "B", "de.lproj"}) EXPECT_TRUE(sorted_list_contains(p.opts.names, hit)) << hit;
  for (const char* miss : {"", "c", "De.lproj", "de.lproj ", "de"})
    EXPECT_FALSE(sorted_list_contains(p.opts.names, miss)) << miss;
}

// "/dev" is excluded without being asked for, but only as that exact path, so "/dev/fd" is not.
// The -x value has no such limit and needs no component boundary: "/Applications/Foo" also takes
// in "/Applications/Foobar".
TEST(exclusion, dev_exactly_and_plain_byte_prefixes) {
  captured_run run;
  run.parse({"-x", "/Applications/Foo", "-r", "/"});
  struct row {
    const char* path;
    bool excluded;
  } rows[] = {
      {"/dev", true},
      {"/dev/", false},
      {"/dev/fd", false},
      {"/devices", false},
      {"/Applications/Foo", true},
      {"/Applications/Foo.app", true},
      {"/Applications/Foobar", true},
      {"/Applications/Fo", false},
      {"/applications/Foo", false},
  };
  for (const row& r : rows) EXPECT_EQ(run.options.excludes.contains(r.path), r.excluded) << r.path;

  // The second parse replaces the first one's exclusions. The empty value has to survive parsing
  // for this to work, unlike an empty name, which is dropped.
  run.parse({"-x", "", "-r", "/"});
  EXPECT_TRUE(run.options.excludes.contains("/anything"));  // an empty prefix excludes every path
}

TEST(paths, only_dot_and_dot_dot_are_skipped) {
  for (const char* skipped : {".", ".."}) EXPECT_TRUE(is_dot_entry(skipped)) << skipped;
  for (const char* kept : {"...", ".hidden", "..x", "a", ". "}) EXPECT_FALSE(is_dot_entry(kept)) << kept;
}

// A record is the path, a NUL, the number in decimal and another NUL. Spaces and newlines in a
// path go out unescaped, so a reader has to split on NUL alone.
TEST(records, exact_bytes) {
  standard_run s;
  s.channel.record("/tmp/a", 12);
  // The length is given because the text holds NULs: 6 bytes of path, 1 NUL, 2 digits and 1 NUL
  // make 10. The literal is split because "\012" would be read as one octal escape, a newline.
  EXPECT_EQ(captured_run::output(), std::string("/tmp/a\0"
                                                "12\0",
                                                10));
  captured_run::output().clear();
  s.channel.record("/tmp/b", 0);
  s.channel.record("/with space\nand newline", UINT64_MAX);
  // UINT64_MAX shows that the number is written unsigned and in full. Taking 1 from the array's
  // size drops the NUL the compiler adds and leaves the one that ends the last record.
  static const char expected[] =
      "/tmp/b\0"
      "0\0/with space\nand newline\0"
      "18446744073709551615\0";
  EXPECT_EQ(captured_run::output(), std::string(expected, sizeof expected - 1));
}

namespace {
int short_writes_seen = 0;
std::string short_written;
ssize_t write_one_byte(int, const void* buf, size_t len) {
  // Counted before the length is looked at, so a needless empty write after the last byte would
  // show as a sixth call for the five bytes of "/p", NUL, "7", NUL.
  ++short_writes_seen;
  if (len == 0) return 0;
  short_written.push_back(*static_cast<const char*>(buf));
  return 1;
}
int poll_result = 0;
int fake_poll() { return poll_result; }
}  // namespace

TEST(records, short_writes_are_continued) {
  standard_run s;
  s.run.os.write = write_one_byte;
  s.channel.record("/p", 7);
  EXPECT_EQ(short_written, std::string("/p\0"
                                       "7\0",
                                       5));
  EXPECT_EQ(short_writes_seen, 5);
}

TEST(cancellation, only_a_poll_that_returns_one_cancels) {
  standard_run s;
  s.run.os.poll_stdin = fake_poll;
  for (int result : {0, -1, 2}) {
    poll_result = result;
    EXPECT_FALSE(s.channel.stop_requested()) << result;
  }
  poll_result = 1;
  EXPECT_TRUE(s.channel.stop_requested());
  // Once readable, it stays so: standard input is not asked again.
  poll_result = 0;
  EXPECT_TRUE(s.channel.stop_requested());
}

TEST(cancellation, one_poll_serves_every_check_of_its_interval) {
  captured_run run;
  static int polls;
  // The counter is static so that the lambda can use it without a capture, which it needs to
  // convert to a plain function pointer. A static keeps its value between runs of the test, hence
  // the reset.
  polls = 0;
  run.os.poll_stdin = [] { return ++polls, 0; };
  // The interval is in nanoseconds, here one minute, so a thousand checks fit well inside it and
  // share the first poll's answer.
  standard_channel paced(run.os, int64_t{60} * 1000000000);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(paced.stop_requested());
  EXPECT_EQ(polls, 1);
}

namespace {
// A reader that stalls: standard output is full `full_for` times, and standard input turns readable
// (a stop) at the wait numbered `stop_at_wait`.
int full_for = 0, waits = 0, stop_at_wait = -1;
size_t first_write_takes = 0;
std::string stalled_written;
// Goes through three stages: one partial write if first_write_takes is set, then `full_for`
// refusals with EAGAIN, then everything offered. The partial write clears its own setting so that
// it happens once.
ssize_t write_into_full_pipe(int, const void* buf, size_t len) {
  if (first_write_takes > 0) {
    size_t n = std::min(first_write_takes, len);
    first_write_takes = 0;
    stalled_written.append(static_cast<const char*>(buf), n);
    return static_cast<ssize_t>(n);
  }
  if (full_for > 0) {
    --full_for;
    errno = EAGAIN;
    return -1;
  }
  stalled_written.append(static_cast<const char*>(buf), len);
  return static_cast<ssize_t>(len);
}
int wait_on_ends(struct pollfd* fds, nfds_t count, int) {
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  // The wait is counted whether or not standard input is among the descriptors, so a stop numbered
  // for a wait on output alone is passed over and does not come later. Waits count from 0, so -1
  // asks for no stop.
  if (waits++ == stop_at_wait && count == 2) {
    fds[1].revents = POLLIN;
    return 1;
  }
  fds[0].revents = POLLOUT;
  return 1;
}
}  // namespace

// In the last row the first write takes "/p", 2 of the record's 5 bytes. From then on the channel
// has to wait on output alone, so the stop set for wait 0 is not seen and the other 3 bytes
// follow. In the middle row nothing is out yet, wait 0 watches both ends, and the record is
// dropped.
TEST(records, a_full_non_blocking_pipe_is_waited_out_and_no_record_is_cut) {
  struct row {
    const char* what;
    size_t first_write_takes;
    int full_for, stop_at_wait;
    std::string expected;
  } rows[] = {
      {"waits until the reader catches up", 0, 3, -1,
       std::string("/p\0"
                   "7\0",
                   5)},
      {"a stop before any byte is out drops the record whole", 0, 3, 0, ""},
      {"a stop once part is out still finishes it", 2, 3, 0,
       std::string("/p\0"
                   "7\0",
                   5)},
  };
  for (const row& r : rows) {
    standard_run s;
    stalled_written.clear();
    waits = 0;
    first_write_takes = r.first_write_takes;
    full_for = r.full_for;
    stop_at_wait = r.stop_at_wait;
    s.run.os.write = write_into_full_pipe;
    s.run.os.poll = wait_on_ends;
    s.channel.record("/p", 7);
    EXPECT_EQ(stalled_written, r.expected) << r.what;
    // A stop seen while waiting is reported by the very next check, whatever the poll says (the
    // stand-in poll here never reports one). Finishing a record watches standard output alone.
    EXPECT_EQ(s.channel.stop_requested(), r.expected.empty()) << r.what;
  }
}

namespace {
// A reader that has stalled while a stop is asked for: the first write takes `first_takes` bytes,
// and after it every write finds the pipe full until a wait that watches standard output alone,
// after which one write takes at most `then_takes`; a wait that watches standard input sees the stop.
size_t first_takes = 0, then_takes = 0;
bool first_write = true, drained = false;
std::vector<std::string> writes_seen;
ssize_t write_into_stalled_pipe(int, const void* buf, size_t len) {
  // Both flags are used up by each call, so after the first write every success needs a new wait
  // on output alone. Zero bytes to take means a full pipe, reported as EAGAIN.
  size_t n = first_write ? first_takes : drained ? then_takes : 0;
  first_write = drained = false;
  if (n == 0) {
    errno = EAGAIN;
    return -1;
  }
  n = std::min(n, len);
  writes_seen.emplace_back(static_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}
int stop_when_stdin_is_watched(struct pollfd* fds, nfds_t count, int) {
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  // With two descriptors the second is standard input and reports the stop; with one, it is the
  // output, which becomes writable. Only the latter lets the next write through.
  fds[count == 2 ? 1 : 0].revents = count == 2 ? POLLIN : POLLOUT;
  drained = count == 1;
  return 1;
}
ssize_t write_counted(int, const void* buf, size_t len) {
  // Keeps one entry per call, so the list shows how the bytes were divided between writes as well
  // as what they were.
  writes_seen.emplace_back(static_cast<const char*>(buf), len);
  return static_cast<ssize_t>(len);
}
}  // namespace

// Output a worker held back goes out in the order held, the records between two messages in one
// write, and by the rule of single records when the reader stalls.
TEST(records, held_output_keeps_its_order_and_never_cuts_a_record) {
  standard_run s;
  std::string held;
  held_channel worker(s.channel, &held);
  // Shares the run's calls and budget but sends records and messages to the holding channel, which
  // puts them in `held`. Nothing reaches the real output or log until write_held is called with
  // that text.
  const context worker_cx{s.run.os, worker, s.run.budget};
  worker_cx.out.record("/a", 1);
  worker_cx.out.record("/b", 2);
  log_message(worker_cx, LOG_WARNING, "between %s", "them");
  worker_cx.out.record("/c", 3);
  EXPECT_EQ(captured_run::output(), "");
  EXPECT_TRUE(captured_run::logs().empty());
  const std::string a(
      "/a\0"
      "1\0",
      5),
      b("/b\0"
        "2\0",
        5),
      c("/c\0"
        "3\0",
        5);

  writes_seen.clear();
  s.run.os.write = write_counted;
  s.channel.write_held(held);
  // The message splits the batch: /a and /b go out together as one 10-byte write before it, and /c
  // alone after it.
  EXPECT_EQ(writes_seen, (std::vector<std::string>{a + b, c}));
  EXPECT_EQ(captured_run::logs(), (std::vector<log_line>{{LOG_WARNING, "between them"}}));

  // Part of /b is out when the reader stalls and a stop comes: /b is finished, and /c, of what was
  // done too, still goes out once the reader takes more.
  {
    standard_run stalled;
    writes_seen.clear();
    first_write = true;
    // Seven bytes are all of /a's 5 and the first 2 of /b. The 3 that one later write may take are
    // just what /b still needs, and /c then goes out as 3 bytes and 2.
    first_takes = 7;
    then_takes = 3;
    stalled.run.os.write = write_into_stalled_pipe;
    stalled.run.os.poll = stop_when_stdin_is_watched;
    // A stop is already waiting on standard input before the first byte goes out.
    stalled.run.os.poll_stdin = [] { return 1; };
    stalled.channel.write_held(held);
    std::string out;
    for (const std::string& w : writes_seen) out += w;
    EXPECT_EQ(out, a + b + c);
  }
  // A reader that takes nothing for seconds after the stop may be waiting for the end: the rest goes.
  standard_run never_reads;
  writes_seen.clear();
  first_write = true;
  // Exactly the length of /a, so the stall falls between two records and nothing has to be
  // finished. The poll below does not set `drained`, so no later write succeeds and /b and /c are
  // given up.
  first_takes = 5;
  never_reads.run.os.write = write_into_stalled_pipe;
  never_reads.run.os.poll = [](struct pollfd* fds, nfds_t count, int) {
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    // Zero is what poll returns on a timeout. Returning it at once spares the test the real wait.
    return 0;  // nothing for the whole of the wait
  };
  never_reads.run.os.poll_stdin = [] { return 1; };
  never_reads.channel.write_held(held);
  std::string out;
  for (const std::string& w : writes_seen) out += w;
  EXPECT_EQ(out, a);
  EXPECT_TRUE(never_reads.channel.stop_requested());
}

// ---- options for a controlling program ------------------------------------------------------------

namespace {

// A descriptor from which `bytes` can be read to the end (the writer is closed already).
std::string stream_of(const std::string& bytes) {
  // All the bytes are written before anyone reads, so they have to fit in the pipe's buffer or the
  // write would block. A larger stream needs a separate writer, as in
  // a_large_stream_is_read_whole.
  int fds[2];
  EXPECT_EQ(make_pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  // The number goes to --args-from as text. The parse closes the descriptor once it has read it,
  // so callers do not.
  return std::to_string(fds[0]);
}

// Uses the same DEV:INO form the options take, with "-" for a root or item that was given no
// identity, so a missing one still shows in its place in the list.
std::string id_text(const std::optional<file_id>& id) {
  return id ? std::to_string(id->dev) + ":" + std::to_string(id->ino) : "-";
}
strs id_texts(const std::vector<std::optional<file_id>>& ids) {
  strs out;
  for (const auto& id : ids) out.push_back(id_text(id));
  return out;
}

}  // namespace

// An identity needs a root or item of its own kind before it and may be given once for each. An
// option such as -n in between does not break the tie: the second --item-id is still matched to /a
// and refused as a repeat. Descriptor 2147483648 is one more than a 32-bit int holds, while 100000
// is well formed and fails only when it is read.
TEST(command_line, controlling_options_refused_with_one_line_and_status_one) {
  struct row {
    strs args;
    std::string message;
  } rows[] = {
      {{"-n", "--root-id"}, "Argument expected for --root-id\n"},
      {{"-n", "--item-id"}, "Argument expected for --item-id\n"},
      {{"-n", "--args-from"}, "Argument expected for --args-from\n"},
      {{"-n", "--log-fd"}, "Argument expected for --log-fd\n"},
      {{"-n", "--exclude-tree"}, "Argument expected for --exclude-tree\n"},
      {{"--root-id", "1:2", "-r", "/a"}, "--root-id 1:2 follows no root\n"},
      {{"-f", "/a", "--root-id", "1:2"}, "--root-id 1:2 follows no root\n"},
      {{"-r", "/a", "--item-id", "1:2"}, "--item-id 1:2 follows no listed item\n"},
      {{"-r", "/a", "--root-id", "1:2", "--root-id", "1:2"}, "--root-id 1:2: /a has an identity already\n"},
      {{"-f", "/a", "--item-id", "1:2", "-n", "--item-id", "3:4"}, "--item-id 3:4: /a has an identity already\n"},
      {{"--log-fd", "2", "-n"},
       "Descriptor 2 cannot be used for --log-fd: 0, 1 and 2 are standard input, output and error\n"},
      {{"--args-from", "0"},
       "Descriptor 0 cannot be used for --args-from: 0, 1 and 2 are standard input, output and error\n"},
      {{"--log-fd", "-3", "-n"}, "Invalid descriptor for --log-fd: -3\n"},
      {{"--args-from", "3x"}, "Invalid descriptor for --args-from: 3x\n"},
      {{"--log-fd", "2147483648", "-n"}, "Invalid descriptor for --log-fd: 2147483648\n"},
      {{"--args-from", "100000"}, "Cannot read arguments from descriptor 100000: Bad file descriptor\n"},
  };
  for (const row& r : rows) {
    parsed p = parse(r.args);
    EXPECT_EQ(p.status, 1) << testing::PrintToString(r.args);
    EXPECT_EQ(p.message, r.message) << testing::PrintToString(r.args);
  }
  // Both halves have to be plain digits. The C library's number parsers would accept a leading
  // space or sign, so these forms show that the check is stricter. The last value is 2 to the
  // 64th, the first that does not fit in 64 bits.
  for (const char* bad :
       {"1", "1:", ":2", "1:2:3", "-1:2", " 1:2", "1:2 ", "+1:2", "0x1:2", "18446744073709551616:1"}) {
    parsed p = parse({"-r", "/a", "--root-id", bad});
    EXPECT_EQ(p.status, 1) << bad;
    EXPECT_EQ(p.message, std::string("Invalid value for --root-id: ") + bad + " (expected DEV:INO)\n");
  }
  EXPECT_EQ(parse({"-n", "--jobs"}).message, "Argument expected for --jobs\n");
  // 0 and 65 lie just outside the range, and the last value is too large for 64 bits.
  for (const char* bad : {"0", "-3", "65", "x", "8x", " 8", "+8", "", "99999999999999999999"}) {
    parsed p = parse({"--jobs", bad, "-n"});
    EXPECT_EQ(p.status, 1) << bad;
    EXPECT_EQ(p.message,
              std::string("Invalid value for --jobs: ") + bad + " (expected a number of workers from 1 to 64)\n");
  }
  EXPECT_EQ(parse({"--jobs", "64", "-n"}).opts.jobs, 64);
  EXPECT_EQ(parse({"--jobs", "1", "-n"}).opts.jobs, 1);
  // With no --jobs the field is 0, a value the option itself refuses, so it can only mean that
  // none was given.
  EXPECT_EQ(parse({"-n", "-r", "/a"}).opts.jobs, 0);
}

TEST(command_line, identities_belong_to_the_root_or_item_before_them) {
  parsed p = parse({"-r",
                    "/a",
                    "--root-id",
                    "2049:1234",
                    "-r",
                    "/b",
                    "-f",
                    "/f",
                    "-n",
                    "--item-id",
                    "0:18446744073709551615",
                    "-r",
                    "/c",
                    "--root-id",
                    "7:8",
                    "--strict-paths",
                    "--log-fd",
                    "7",
                    "--exclude-tree",
                    "/a/de.lproj",
                    "-x",
                    "/b/x"});
  ASSERT_EQ(p.status, 0) << p.message;
  EXPECT_EQ(strings(p.opts.roots), (strs{"/a", "/b", "/c"}));
  // The list runs in step with the roots. /b has no identity, and its empty place keeps 7:8 with
  // /c.
  EXPECT_EQ(id_texts(p.opts.root_ids), (strs{"2049:1234", "-", "7:8"}));
  EXPECT_EQ(id_texts(p.opts.item_ids), (strs{"0:18446744073709551615"}));
  EXPECT_TRUE(p.opts.strict_paths);
  EXPECT_EQ(p.opts.log_fd, 7);
  EXPECT_EQ(strings(p.opts.exclude_trees), (strs{"/a/de.lproj"}));
  EXPECT_EQ(strings(p.opts.exclude_prefixes), (strs{"/b/x"}));
  // An --item-id belongs to the listed item or the file to thin given just before it.
  parsed files = parse({"-f", "/f", "--thin-file", "/t", "--item-id", "1:2", "-f", "/g", "--item-id", "3:4",
                        "--thin-file", "/u", "--whole-items", "--one-volume"});
  ASSERT_EQ(files.status, 0) << files.message;
  EXPECT_EQ(strings(files.opts.thin_files), (strs{"/t", "/u"}));
  // The 1:2 came after "--thin-file /t", so it belongs to /t although /f was also given earlier
  // and has none. The 3:4 goes to /g in the same way.
  EXPECT_EQ(id_texts(files.opts.thin_file_ids), (strs{"1:2", "-"}));
  EXPECT_EQ(id_texts(files.opts.item_ids), (strs{"-", "3:4"}));
  EXPECT_TRUE(files.opts.whole_items);
  EXPECT_TRUE(files.opts.one_volume);
  // Without them, nothing of the kind is set.
  parsed plain = parse({"-r", "/a", "-f", "/f"});
  EXPECT_EQ(id_texts(plain.opts.root_ids), (strs{"-"}));
  EXPECT_FALSE(plain.opts.strict_paths);
  EXPECT_FALSE(plain.opts.whole_items);
  EXPECT_FALSE(plain.opts.one_volume);
  // Unset is -1 because 0 is a real descriptor number.
  EXPECT_EQ(plain.opts.log_fd, -1);
}

// The stream is spliced into the argument list, so a meaning can cross the seam in both
// directions: a trailing "-r" takes "/b" from the command line, the stream's 5:6 goes to the /a
// before it, and the command line's 7:8 goes to the /c the stream ended with. The s suffix keeps
// the NULs inside the literals, and some are split so that a digit after \0 is not read as part of
// the escape.
TEST(command_line, arguments_read_from_a_descriptor_stand_where_the_option_stood) {
  using std::string_literals::operator""s;
  struct row {
    const char* what;
    std::string stream;
    strs before, after;
    strs roots, names, files, root_ids;
  } rows[] = {
      {"options and names",
       "-r\0/a\0de.lproj\0-f\0/f\0"s,
       {"-n"},
       {"fr.lproj"},
       {"/a"},
       {"de.lproj", "fr.lproj"},
       {"/f"},
       {"-"}},
      {"a last string without its NUL", "x\0y"s, {"-n"}, {}, {}, {"x", "y"}, {}, {}},
      {"an option at the end takes its value from the command line", "-r"s, {"-n"}, {"/b"}, {"/b"}, {}, {}, {"-"}},
      {"an identity for the root before it",
       "--root-id\0"
       "5:6\0-r\0/c\0"s,
       {"-r", "/a"},
       {"--root-id", "7:8"},
       {"/a", "/c"},
       {},
       {},
       {"5:6", "7:8"}},
      {"an empty stream", ""s, {"-n", "-r", "/a"}, {}, {"/a"}, {}, {}, {"-"}},
      {"empty names are dropped as on the command line", "\0\0z\0"s, {"-n"}, {}, {}, {"z"}, {}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    strs args = r.before;
    std::string fd = stream_of(r.stream);
    args.push_back("--args-from");
    args.push_back(fd);
    args.insert(args.end(), r.after.begin(), r.after.end());
    parsed p = parse(args);
    ASSERT_EQ(p.status, 0) << p.message;
    EXPECT_EQ(strings(p.opts.roots), r.roots);
    EXPECT_EQ(strings(p.opts.names), r.names);
    EXPECT_EQ(strings(p.opts.listed_items), r.files);
    EXPECT_EQ(id_texts(p.opts.root_ids), r.root_ids);
    EXPECT_EQ(::fcntl(std::stoi(fd), F_GETFD), -1) << "the descriptor is closed after reading";
  }
}

// Here nothing follows the descriptor on the command line, so a stream that ends in "-r" leaves
// that option without a value. The test above gives the same ending a value and succeeds.
TEST(command_line, arguments_from_a_descriptor_are_refused_like_the_command_line) {
  using std::string_literals::operator""s;
  struct row {
    std::string stream;
    std::string message;
  } rows[] = {
      {"-n\0--args-from\0"
       "5\0"s,
       "--args-from cannot be given among the arguments read with --args-from\n"},
      {"-n\0-r"s, "Argument expected for -r/--root\n"},
      {"--root-id\0"
       "1:2\0"s,
       "--root-id 1:2 follows no root\n"},
      {"--log-fd\0"
       "1\0"s,
       "Descriptor 1 cannot be used for --log-fd: 0, 1 and 2 are standard input, output and error\n"},
  };
  for (const row& r : rows) {
    parsed p = parse({"--args-from", stream_of(r.stream)});
    EXPECT_EQ(p.status, 1) << r.message;
    EXPECT_EQ(p.message, r.message);
  }
  // Taken as the value of the option before it, "--args-from" is a root like any other.
  parsed value = parse({"-r", "--args-from", "3"});
  ASSERT_EQ(value.status, 0);
  EXPECT_EQ(strings(value.opts.roots), (strs{"--args-from"}));
  EXPECT_EQ(strings(value.opts.names), (strs{"3"}));
}

TEST(command_line, a_large_stream_is_read_whole) {
  // More than a pipe holds: a writer feeds it while the parse reads.
  std::string stream;
  // The names come to about 2 million bytes with their NULs, far more than a pipe buffers, so
  // writing them all before the parse would block for ever.
  for (int i = 0; i < 200000; ++i) stream += "name" + std::to_string(i) + '\0';
  int fds[2];
  ASSERT_EQ(make_pipe(fds), 0);
  pid_t writer = ::fork();
  if (writer == 0) {
    ::close(fds[0]);
    size_t done = 0;
    // A write to a pipe may take only part of what is offered, so each pass goes on from `done`.
    // The child leaves through _exit so that it does not run the parent's exit handlers or flush
    // its copied buffers.
    while (done < stream.size()) {
      ssize_t n = ::write(fds[1], stream.data() + done, stream.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads until end of file, which comes only when every write end is closed. That is why the
  // parent closes its own copy first; otherwise the parse would wait for ever after the child is
  // done.
  parsed p = parse({"--args-from", std::to_string(fds[0]), "-n"});
  int status;
  ::waitpid(writer, &status, 0);
  ASSERT_EQ(p.status, 0) << p.message;
  ASSERT_EQ(p.opts.names.size(), 200000u);
  EXPECT_TRUE(sorted_list_contains(p.opts.names, "name0"));
  EXPECT_TRUE(sorted_list_contains(p.opts.names, "name199999"));
}

// A tree covers its own path and whatever follows it after a slash, so "/A/de.lproj-tools" stays
// outside "/A/de.lproj". "/C/pre" is given both as a tree and as a prefix, and the wider rule
// wins: "/C/pre-anything" is excluded.
TEST(exclusion, trees_end_at_a_component_boundary_and_prefixes_do_not) {
  captured_run run;
  run.parse({"--exclude-tree", "/A/de.lproj", "--exclude-tree", "/B/t/", "-x", "/C/pre", "--exclude-tree", "/C/pre",
             "--exclude-tree", "", "-r", "/"});
  struct row {
    const char* path;
    bool excluded;
  } rows[] = {
      {"/A/de.lproj", true},
      {"/A/de.lproj/x", true},
      {"/A/de.lproj/", true},
      {"/A/de.lproj-tools", false},
      {"/A/de.lproj.x", false},
      {"/A/de.lpro", false},
      {"/A", false},
      {"/B/t", true},  // a tree's trailing slash is not part of it
      {"/B/t/u", true},
      {"/B/tt", false},
      {"/C/pre-anything", true},  // the prefix given as well still covers it
      {"/dev", true},
      {"/elsewhere", false},  // an empty tree excludes nothing
  };
  for (const row& r : rows) EXPECT_EQ(run.options.excludes.contains(r.path), r.excluded) << r.path;
  // The root is a special case. Dropping its trailing slash like that of "/B/t/" would leave an
  // empty tree, which excludes nothing, yet "/" has to cover every path.
  run.parse({"--exclude-tree", "/", "-r", "/"});
  EXPECT_TRUE(run.options.excludes.contains("/"));
  EXPECT_TRUE(run.options.excludes.contains("/x"));
}

// The numbers are picked so that trees are byte prefixes of one another: /A/t1 begins /A/t10,
// /A/t19, /A/t199 and so on. Since "-" and "." sort before "/", and "/" before the digits, the
// paths tried land right beside the trees they could be confused with.
TEST(exclusion, many_trees_that_share_their_beginnings_keep_their_boundaries) {
  std::vector<std::string> trees;
  for (int i = 0; i < 20000; ++i) trees.push_back("/A/t" + std::to_string(i));
  // Filled only once `trees` is complete. Adding to that list can move its strings, and short ones
  // may store their text inside themselves, so pointers taken earlier could be left dangling.
  std::vector<const char*> views;
  for (const std::string& t : trees) views.push_back(t.c_str());
  exclude_set set({}, views);
  for (int i : {0, 1, 10, 19, 199, 1999, 19999}) {
    std::string t = "/A/t" + std::to_string(i);
    EXPECT_TRUE(set.contains(t.c_str())) << t;
    EXPECT_TRUE(set.contains((t + "/x").c_str())) << t;
    EXPECT_FALSE(set.contains((t + "-x").c_str())) << t;
    EXPECT_FALSE(set.contains((t + ".x").c_str())) << t;
  }
  // Not in the list, though the tree /A/t2000 is its beginning. "/A/t" is the reverse case, a
  // beginning shared by all the trees but not a tree itself.
  EXPECT_FALSE(set.contains("/A/t20000"));
  EXPECT_FALSE(set.contains("/A/t"));
}

namespace {
// A log descriptor that misbehaves as `script` says, one step per write: 'i' EINTR, 'a' EAGAIN,
// 's' takes 3 bytes, 'p' EPIPE, 'b' EBADF; after the script, every write is taken whole.
std::string script, log_written;
size_t script_at = 0;
int log_writes = 0;
int fake_log_fd = -1;  // an open descriptor whose writes the script takes over
ssize_t scripted_write(int fd, const void* buf, size_t len) {
  // Writes to other descriptors are reported as taken but neither counted nor stored, so the
  // script's steps are spent on the log alone.
  if (fd != fake_log_fd) return static_cast<ssize_t>(len);
  ++log_writes;
  char step = script_at < script.size() ? script[script_at++] : 'w';
  // Set even when the write goes on to succeed, which does no harm because errno counts only after
  // a return of -1.
  errno = step == 'i' ? EINTR : step == 'a' ? EAGAIN : step == 'p' ? EPIPE : EBADF;
  if (step == 'i' || step == 'a' || step == 'p' || step == 'b') return -1;
  size_t n = step == 's' ? std::min<size_t>(3, len) : len;
  log_written.append(static_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}
int writable_at_once(struct pollfd* fds, nfds_t, int) {
  // The output is ready at once, so a write refused with EAGAIN can be tried again without a real
  // wait.
  fds[0].revents = POLLOUT;
  return 1;
}
}  // namespace

TEST(log_descriptor, every_message_goes_whole_until_the_descriptor_fails) {
  using std::string_literals::operator""s;
  const std::string long_text(3000, 'L');
  // A message is its priority number, a NUL, the text and a NUL; LOG_ERR is 3 and LOG_WARNING is
  // 4. A trash move has the word "trash" in place of the number, then the old and new paths. The
  // 3000-byte text shows that long messages are not cut.
  const std::string both = "3\0short\0"s + "4\0"s + long_text + '\0' + "trash\0/a/x\0/h/.Trash/x\0"s;
  struct row {
    const char* script;
    std::string expected;
  } rows[] = {
      {"", both},
      {"isasis", both},  // interrupted, short and full writes are continued
      {"p", ""},         // a broken pipe: nothing more is written there
      {"sb", "3\0s"s},   // a descriptor gone midway
  };
  // The descriptor has to be really open, because the channel ignores one that is not open when it
  // is set. The scripted write takes over before anything reaches /dev/null.
  unique_fd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  fake_log_fd = null_fd.get();
  for (const row& r : rows) {
    standard_run s;
    script = r.script;
    script_at = 0;
    log_written.clear();
    log_writes = 0;
    s.run.os.write = scripted_write;
    s.run.os.poll = writable_at_once;
    s.channel.set_log_descriptor(fake_log_fd);
    log_message(s.cx, LOG_ERR, "%s", "short");
    log_message(s.cx, LOG_WARNING, "%s", long_text.c_str());
    s.channel.trash_move("/a/x", "/h/.Trash/x");
    int writes_before = log_writes;
    log_message(s.cx, LOG_ERR, "%s", "after");
    std::string expected = r.expected;
    // Only rows whose descriptor survived the script get the last message. In the "sb" row the
    // output stops at 3 bytes: "3", NUL and "s".
    if (expected == both) expected += "3\0after\0"s;
    EXPECT_EQ(log_written, expected) << r.script;
    if (expected.size() < both.size()) {
      EXPECT_EQ(log_writes, writes_before) << "tried again after failing";
    }
    // The system log gets its messages whatever happens to the copy.
    EXPECT_EQ(captured_run::logs().size(), 3u) << r.script;
  }
}

TEST(log_descriptor, one_not_open_at_the_start_is_never_written) {
  standard_run s;
  int fds[2];
  // The read end stays open until after the message. A new descriptor gets the lowest free number,
  // so closing both ends early could let the later file take the read end's number and miss the
  // case meant here.
  ASSERT_EQ(make_pipe(fds), 0);
  ::close(fds[1]);
  s.channel.set_log_descriptor(fds[1]);
  // A file opened later may take the number; it must not receive messages.
  unique_fd later(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  fake_log_fd = later.get();
  log_writes = 0;
  script.clear();
  s.run.os.write = scripted_write;
  log_message(s.cx, LOG_ERR, "%s", "message");
  ::close(fds[0]);
  // Looking at the descriptor only when the message is sent would find it open again and write to
  // the wrong file. The count of 0 shows that the decision was made when it was set.
  EXPECT_EQ(log_writes, 0);
  EXPECT_EQ(captured_run::logs(), (std::vector<log_line>{{LOG_ERR, "message"}}));
}
