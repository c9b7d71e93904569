// Command line, run options, records, cancellation and path joining.
#include "pare/options.h"
#include "walk/records.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pare;
using namespace pare_test;

namespace {

struct parsed {
  int status;
  std::string message;
  run_options opts;
};

parsed parse(std::vector<std::string> args) {
  static std::vector<std::vector<std::string>> keep;  // the lists point into the arguments
  args.insert(args.begin(), "pare");
  keep.push_back(args);
  std::vector<char*> argv;
  for (std::string& a : keep.back()) argv.push_back(a.data());
  argv.push_back(nullptr);
  parsed p;
  p.status = parse_command_line(static_cast<int>(keep.back().size()), argv.data(), &p.opts, &p.message);
  return p;
}

std::vector<std::string> strings(const std::vector<const char*>& list) { return {list.begin(), list.end()}; }

using strs = std::vector<std::string>;

}  // namespace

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

TEST(sorted_lists, lookups_are_exact_and_case_sensitive) {
  parsed p = parse({"b", "B", "a", "A", "de.lproj"});
  ASSERT_EQ(strings(p.opts.names), (strs{"A", "B", "a", "b", "de.lproj"}));
  for (const char* hit : {"a", "A", "b", "B", "de.lproj"}) EXPECT_TRUE(sorted_list_contains(p.opts.names, hit)) << hit;
  for (const char* miss : {"", "c", "De.lproj", "de.lproj ", "de"})
    EXPECT_FALSE(sorted_list_contains(p.opts.names, miss)) << miss;
}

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
  for (const row& r : rows) EXPECT_EQ(is_excluded_path(r.path), r.excluded) << r.path;

  run.parse({"-x", "", "-r", "/"});
  EXPECT_TRUE(is_excluded_path("/anything"));  // an empty prefix excludes every path
}

TEST(paths, children_are_joined_with_exactly_one_slash) {
  EXPECT_EQ(join_child_path("/", "x"), "/x");
  EXPECT_EQ(join_child_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_child_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_child_path("rel", "b"), "rel/b");
  std::string long_parent = "/" + std::string(1500, 'p');
  EXPECT_EQ(join_child_path(long_parent, "c"), long_parent + "/c");  // no length limit
}

TEST(paths, only_dot_and_dot_dot_are_skipped) {
  for (const char* skipped : {".", ".."}) EXPECT_TRUE(is_dot_entry(skipped)) << skipped;
  for (const char* kept : {"...", ".hidden", "..x", "a", ". "}) EXPECT_FALSE(is_dot_entry(kept)) << kept;
}

TEST(records, exact_bytes) {
  captured_run run;
  emit_record("/tmp/a", 12);
  EXPECT_EQ(captured_run::output(), std::string("/tmp/a\0"
                                                "12\0",
                                                10));
  captured_run::output().clear();
  emit_record("/tmp/b", 0);
  emit_record("/with space\nand newline", UINT64_MAX);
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
  ++short_writes_seen;
  if (len == 0) return 0;
  short_written.push_back(*static_cast<const char*>(buf));
  return 1;
}
int poll_result = 0;
int fake_poll() { return poll_result; }
}  // namespace

TEST(records, short_writes_are_continued) {
  captured_run run;
  os.write = write_one_byte;
  emit_record("/p", 7);
  EXPECT_EQ(short_written, std::string("/p\0"
                                       "7\0",
                                       5));
  EXPECT_EQ(short_writes_seen, 5);
}

TEST(cancellation, only_a_poll_that_returns_one_cancels) {
  captured_run run;
  os.poll_stdin = fake_poll;
  for (int result : {0, -1, 2}) {
    poll_result = result;
    EXPECT_FALSE(is_cancelled()) << result;
  }
  poll_result = 1;
  EXPECT_TRUE(is_cancelled());
}

namespace {
// A reader that stalls: standard output is full `full_for` times, and standard input turns readable
// (a stop) at the wait numbered `stop_at_wait`.
int full_for = 0, waits = 0, stop_at_wait = -1;
size_t first_write_takes = 0;
std::string stalled_written;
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
  if (waits++ == stop_at_wait && count == 2) {
    fds[1].revents = POLLIN;
    return 1;
  }
  fds[0].revents = POLLOUT;
  return 1;
}
}  // namespace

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
    captured_run run;
    stalled_written.clear();
    waits = 0;
    first_write_takes = r.first_write_takes;
    full_for = r.full_for;
    stop_at_wait = r.stop_at_wait;
    os.write = write_into_full_pipe;
    os.poll = wait_on_ends;
    emit_record("/p", 7);
    EXPECT_EQ(stalled_written, r.expected) << r.what;
    // A stop seen while waiting is reported by the very next check, whatever the poll says (the
    // stand-in poll here never reports one). Finishing a record watches standard output alone.
    EXPECT_EQ(is_cancelled(), r.expected.empty()) << r.what;
  }
}
