// Deletion workers (--jobs): the same records, messages and end state as one thread, a stop halfway
// reports exactly what went, and the descriptor budget holds.
#include "pare/options.h"
#include "pare/run.h"
#include "platform/os.h"
#include "walk/walk.h"
#include "mounted_volume.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace pare;
using namespace pare_test;

namespace {

using strs = std::vector<std::string>;

// Everything at or below `root`, by path.
std::set<std::string> paths_below(const std::string& root) {
  std::set<std::string> out;
  std::string listing = shell_output("find '" + root + "' -print0");
  for (size_t at = 0; at < listing.size();) {
    size_t end = listing.find('\0', at);
    out.insert(listing.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Where two record streams part, for a failure message that fits on a screen.
std::string first_difference(const std::string& got, const std::string& wanted) {
  record_list a = split_records(got), b = split_records(wanted);
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  auto at = [i](const record_list& r) { return i < r.size() ? r[i].first + " " + r[i].second : "(end)"; };
  return "records " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + " part at " + std::to_string(i) +
         ": " + at(a) + " against " + at(b);
}

struct outcome {
  int status;
  std::string records;
  std::vector<log_line> logs;
};

outcome run_tool_on(captured_run& run, strs args) {
  args.insert(args.begin(), "pare");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  captured_run::output().clear();
  captured_run::logs().clear();
  outcome got;
  got.status = run_tool(run.cx, nullptr, static_cast<int>(args.size()), argv.data());
  got.records = captured_run::output();
  got.logs = captured_run::logs();
  return got;
}

// Which threads removed anything, and removals of "stuck" refused.
std::mutex removers_lock;
std::set<std::thread::id> removers;
int unlink_refusing_stuck(int dirfd, const char* name, int flags) {
  {
    std::lock_guard<std::mutex> guard(removers_lock);
    removers.insert(std::this_thread::get_id());
  }
  if (std::strcmp(name, "stuck") == 0) {
    errno = EPERM;
    return -1;
  }
  return ::unlinkat(dirfd, name, flags);
}

// A stop once this many removals were asked for.
std::atomic<int> removals_before_stop{0};
int unlink_counting(int dirfd, const char* name, int flags) {
  --removals_before_stop;
  return ::unlinkat(dirfd, name, flags);
}
int stop_when_counted() { return removals_before_stop.load() <= 0 ? 1 : 0; }

class workers : public testing::Test {
 protected:
  temp_dir tmp{true};
  captured_run run;
};

}  // namespace

// One tree copied twice, removed once by one thread and once by eight workers: the record streams,
// the messages and what is left are the same.
TEST_F(workers, records_messages_and_what_is_left_are_those_of_one_thread) {
  struct row {
    const char* name;
    strs args;            // "T" stands for the tree's copy
    bool volume = false;  // another volume mounted at T/vol, holding a file
  } rows[] = {
      {"name walk", {"-r", "T", "de.lproj", "-f", "T/missing", "-f", "T/f1", "--item-id", "0:0"}},
      {"listed tree", {"-f", "T/sub1", "-f", "T"}},
      {"whole items on one volume", {"--whole-items", "--one-volume", "-f", "T"}},
      {"dry run", {"-n", "-f", "T", "-r", "T", "de.lproj"}},
      {"strict paths", {"--strict-paths", "-r", "T", "de.lproj", "-f", "T"}},
      // Messages of the workers (a mount point left alone, a volume not entered) and of the main
      // thread (an item not the one planned) come in the one-thread order.
      {"messages", {"--one-volume", "-f", "T/sub1", "-f", "T/vol", "-f", "T/f1", "--item-id", "0:0", "-f", "T"}, true},
  };
  run.os.unlink_at = unlink_refusing_stuck;
  int copies = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (unsigned seed : {1u, 2u}) {
      // Fresh names each time: a memory file system may list a folder made again in another order.
      const std::string one_copy = tmp / ("one" + std::to_string(++copies)),
                        par_copy = tmp / ("par" + std::to_string(copies));
      make_generated_tree(one_copy + "/t", seed);
      make_generated_tree(par_copy + "/t", seed);
      std::vector<std::unique_ptr<mounted_volume>> volumes;
      for (const std::string& copy : {one_copy, par_copy}) {
        if (!r.volume) break;
        volumes.push_back(std::make_unique<mounted_volume>(copy + "/t/vol"));
        make_tree(copy + "/t/vol", {"kept=k"});
      }
      strs one, par;
      for (const std::string& a : r.args) {
        one.push_back(replaced(a, "T", one_copy + "/t"));
        par.push_back(replaced(a, "T", par_copy + "/t"));
      }
      par.insert(par.end(), {"--jobs", "8"});
      removers.clear();
      outcome single = run_tool_on(run, one);
      outcome shared = run_tool_on(run, par);
      EXPECT_EQ(shared.status, 0);
      EXPECT_GT(single.records.size(), 1000u);
      std::string records = replaced(shared.records, par_copy, one_copy);
      EXPECT_TRUE(records == single.records) << first_difference(records, single.records);
      for (log_line& l : shared.logs) l.text = replaced(l.text, par_copy, one_copy);
      EXPECT_EQ(shared.logs, single.logs);
      if (r.volume) {
        EXPECT_GE(single.logs.size(), 3u);
      }
      std::set<std::string> left;
      for (const std::string& p : paths_below(par_copy)) left.insert(replaced(p, par_copy, one_copy));
      EXPECT_EQ(left, paths_below(one_copy));
      if (std::strcmp(r.name, "dry run") != 0) {
        EXPECT_GT(removers.size(), 2u) << "the workers did not share";
      }
    }
  }
}

// A stop halfway: every record names what is gone, and everything else is still there.
TEST_F(workers, a_stop_halfway_reports_exactly_what_was_removed) {
  for (bool whole : {false, true}) {
    make_generated_tree(tmp / "t", 3);
    std::set<std::string> before = paths_below(tmp / "t");
    removals_before_stop = static_cast<int>(before.size() / 4);
    run.os.unlink_at = unlink_counting;
    run.os.poll_stdin = stop_when_counted;
    // Whole items are removed to their end once begun: what a stop spares is the items not begun.
    strs args = {"--jobs", "8", "-f", tmp / "t"};
    if (whole) {
      args = {"--jobs", "8", "--whole-items"};
      for (const std::string& p : before) {
        if (p.find('/', tmp.path().size() + 3) == std::string::npos) args.insert(args.end(), {"-f", p});
      }
    }
    outcome got = run_tool_on(run, args);
    run.reset_seam();
    std::set<std::string> reported;
    for (const auto& [path, count] : split_records(got.records)) {
      EXPECT_TRUE(reported.insert(path).second) << path << " reported twice";
      EXPECT_FALSE(exists(path)) << path << " reported but still there";
    }
    EXPECT_GT(reported.size(), 0u);
    for (const std::string& p : before) {
      if (reported.count(p) == 0) {
        EXPECT_TRUE(exists(p)) << p << " removed without a record";
      }
    }
    if (!whole) {
      EXPECT_LT(reported.size(), before.size() / 2);
    }
    shell_output("rm -rf '" + tmp / "t" + "'");
  }
}

// Under a budget of a few descriptors, a deep tree and a wide one go whole, with the one-thread
// records, and every descriptor taken is given back.
TEST_F(workers, a_small_descriptor_budget_is_shared_and_given_back) {
  const int saved = run.budget.limit();
  const int open_before = [] {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
  }();
  for (int budget : {8, 40}) {
    SCOPED_TRACE(budget);
    run.budget.set_limit(budget);
    const std::string one = tmp / ("one" + std::to_string(budget)), par = tmp / ("par" + std::to_string(budget));
    for (const std::string& copy : {one, par}) {
      make_generated_tree(copy + "/t", 4);
      make_deep_tree(copy + "/t", "deep", 300);
    }
    outcome single = run_tool_on(run, {"-f", one + "/t"});
    outcome shared = run_tool_on(run, {"-f", par + "/t", "--jobs", "8"});
    std::string records = replaced(shared.records, par, one);
    EXPECT_TRUE(records == single.records) << first_difference(records, single.records);
    EXPECT_FALSE(exists(par + "/t"));
    EXPECT_EQ(run.budget.held(), 0);
    EXPECT_EQ(run.budget.limit(), budget);
  }
  run.budget.set_limit(saved);
  int open_after = 0;
  for (int fd = 0; fd < 4096; ++fd) open_after += ::fcntl(fd, F_GETFD) != -1;
  EXPECT_EQ(open_after, open_before);
}
