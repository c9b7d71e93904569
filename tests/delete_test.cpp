// Deletion: records children first with each entry's own size, dry run, entries left in place.
#include "platform/os.h"
#include "removal/removal.h"
#include "pare/options.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#if defined(__linux__)
#include <sys/sysmacros.h>  // makedev; on macOS it is in <sys/types.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace pare;
using namespace pare_test;

namespace {

// Uses lstat, so a symbolic link gives its own size and not its target's. The decimal text matches
// the second field of a record. Callers read sizes before a real run, since the path must still
// exist.
std::string size_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_size);
}

// The records with the children (all but the last) sorted: directory order is not fixed.
record_list children_sorted(record_list records) {
  // The last record keeps its place, so a comparison still fails if the directory comes before its
  // children: {d/b, d/a, d} becomes {d/a, d/b, d}. The size check keeps end() - 1 off an empty
  // list.
  if (records.size() > 1) std::sort(records.begin(), records.end() - 1);
  return records;
}

// Directories named "locked" cannot be opened, as if their read permission were missing (root
// reads everything, so the permission alone would not show it).
int open_refusing_locked(int dirfd, const char* path, int flags, mode_t mode) {
  // The name is matched by its last component, so the refusal works for a full path and for a bare
  // name relative to dirfd.
  const char* base = std::strrchr(path, '/');
  if (std::strcmp(base ? base + 1 : path, "locked") == 0) {
    errno = EACCES;
    return -1;
  }
  return ::openat(dirfd, path, flags, mode);
}

// Each test gets a new directory and a new run. Output is reached through a static call and builds
// up within a test, so a test that compares two runs clears it between them.
class deletion : public testing::Test {
 protected:
  temp_dir tmp;
  captured_run run;
};

}  // namespace

TEST_F(deletion, directory_children_first_then_the_directory_with_its_own_size) {
  make_tree(tmp.path(), {"d/a=12345", "d/b=1234567"});
  std::string d = tmp / "d";
  // Built before anything is deleted, because size_of(d) needs the directory. The file sizes are
  // the lengths of the contents: "12345" gives 5 and "1234567" gives 7.
  record_list expected = {{d + "/a", "5"}, {d + "/b", "7"}, {d, size_of(d)}};

  run.options.dry_run = true;
  delete_item(run.cx, d.c_str(), run.options.dry_run);
  EXPECT_EQ(children_sorted(run.records()), expected);
  EXPECT_TRUE(exists(d + "/a") && exists(d + "/b"));

  captured_run::output().clear();
  run.options.dry_run = false;
  delete_item(run.cx, d.c_str(), run.options.dry_run);
  EXPECT_EQ(children_sorted(run.records()), expected);
  EXPECT_FALSE(exists(d));
}

TEST_F(deletion, fifo_stays_with_every_directory_above_it) {
  make_tree(tmp.path(), {"d/a=xyz", "d/sub/"});
  std::string d = tmp / "d";
  ASSERT_EQ(::mkfifo((d + "/sub/f").c_str(), 0644), 0);
  // Both sizes are read while the tree is whole; removing d/a could change the size of d on some
  // file systems.
  std::string d_size = size_of(d), sub_size = size_of(d + "/sub");

  run.options.dry_run = true;
  delete_item(run.cx, d.c_str(), run.options.dry_run);
  // The dry run lists d/sub and d although the real run below leaves them: the fifo has no record,
  // and its effect on the directories above it is not foreseen.
  EXPECT_EQ(children_sorted(run.records()), (record_list{{d + "/a", "3"}, {d + "/sub", sub_size}, {d, d_size}}));

  captured_run::output().clear();
  run.options.dry_run = false;
  delete_item(run.cx, d.c_str(), run.options.dry_run);
  // The fifo keeps d/sub from being empty, and d/sub in turn keeps d, so only the file is
  // recorded.
  EXPECT_EQ(run.records(), (record_list{{d + "/a", "3"}}));
  EXPECT_TRUE(exists(d + "/sub/f"));
  EXPECT_FALSE(exists(d + "/a"));
}

TEST_F(deletion, directory_that_cannot_be_listed_still_gets_its_rmdir) {
  run.os.open_at = open_refusing_locked;
  make_tree(tmp.path(), {"empty/locked/", "full/locked/x=1"});
  std::string empty = tmp / "empty/locked", full = tmp / "full/locked";
  std::string empty_size = size_of(empty), full_size = size_of(full);

  run.options.dry_run = true;
  delete_item(run.cx, empty.c_str(), run.options.dry_run);
  delete_item(run.cx, full.c_str(), run.options.dry_run);
  // Without a listing the dry run cannot tell the empty directory from the full one, so it reports
  // both.
  EXPECT_EQ(run.records(), (record_list{{empty, empty_size}, {full, full_size}}));

  captured_run::output().clear();
  run.options.dry_run = false;
  delete_item(run.cx, empty.c_str(), run.options.dry_run);
  delete_item(run.cx, full.c_str(), run.options.dry_run);
  // The rmdir itself decides: it succeeds on the empty directory and fails on the one holding x,
  // which therefore gets no record.
  EXPECT_EQ(run.records(), (record_list{{empty, empty_size}}));
  EXPECT_FALSE(exists(empty));
  EXPECT_TRUE(exists(full + "/x"));
}

namespace {
// Set by a test before its run. With 2, the first two polls return 0 and the third and later ones
// return 1, so a stop stays requested once it has been seen.
int polls_until_cancel = 0;
int cancel_after_polls() { return --polls_until_cancel < 0 ? 1 : 0; }
}  // namespace

TEST_F(deletion, cancellation_in_a_dry_run_still_reports_the_directories_begun) {
  make_tree(tmp.path(), {"d/e/f/x=1", "d/e/f/y=2", "d/e/f/z=3"});
  std::string d = tmp / "d";
  run.os.poll_stdin = cancel_after_polls;
  polls_until_cancel = 4;  // d, d/e, d/e/f and one of its files
  run.options.dry_run = true;
  delete_item(run.cx, d.c_str(), run.options.dry_run);
  record_list records = run.records();
  ASSERT_EQ(records.size(), 4u);
  // Directory order decides which of x, y and z comes first, so only the parent path is checked.
  EXPECT_EQ(records[0].first.substr(0, (d + "/e/f/").size()), d + "/e/f/");
  // The three directories entered before the stop are still recorded, innermost first, as the walk
  // backs out.
  EXPECT_EQ((record_list{records.begin() + 1, records.end()}),
            (record_list{{d + "/e/f", size_of(d + "/e/f")}, {d + "/e", size_of(d + "/e")}, {d, size_of(d)}}));
}

TEST_F(deletion, a_real_run_cancelled_midway_keeps_the_rest) {
  make_tree(tmp.path(), {"d/a=1", "d/b=2", "d/c=3"});
  std::string d = tmp / "d";
  run.os.poll_stdin = cancel_after_polls;
  polls_until_cancel = 2;  // d and one file
  delete_item(run.cx, d.c_str(), run.options.dry_run);
  // The third poll stops the run after one file is gone. The directory still holds the other two,
  // so it stays and has no record.
  EXPECT_EQ(run.records().size(), 1u);
  EXPECT_TRUE(exists(d));
  int left = 0;
  for (const char* name : {"a", "b", "c"}) left += exists(d + "/" + name);
  EXPECT_EQ(left, 2);
}

TEST_F(deletion, links_are_removed_as_links) {
  make_tree(tmp.path(), {"outside/keep=k", "d/to_dir->../outside", "d/dangling->nowhere", "top->outside"});
  std::string d = tmp / "d", top = tmp / "top";
  // Link sizes are taken now because the links will be gone when the records are compared.
  std::string link_size = size_of(d + "/to_dir"), dangling_size = size_of(d + "/dangling");
  std::string top_size = size_of(top);
  delete_item(run.cx, top.c_str(), run.options.dry_run);
  delete_item(run.cx, d.c_str(), run.options.dry_run);
  record_list records = run.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (std::pair<std::string, std::string>{top, top_size}));
  // The expected size of d is copied from the record itself, so only its path and its place after
  // the children are checked.
  EXPECT_EQ(children_sorted({records.begin() + 1, records.end()}),
            (record_list{{d + "/dangling", dangling_size}, {d + "/to_dir", link_size}, {d, records.back().second}}));
  EXPECT_EQ(read_file(tmp / "outside/keep"), "k");
}

TEST_F(deletion, trailing_slash_gives_single_slashes_in_children) {
  make_tree(tmp.path(), {"d/a=1"});
  std::string d = tmp / "d/";
  run.options.dry_run = true;
  delete_item(run.cx, d.c_str(), run.options.dry_run);
  // The item keeps the slash it was given, while the child path is joined without adding a second
  // one.
  EXPECT_EQ(run.records(), (record_list{{tmp / "d/a", "1"}, {d, size_of(d)}}));
}

TEST_F(deletion, missing_paths_and_devices_give_nothing) {
  delete_item(run.cx, (tmp / "missing").c_str(), run.options.dry_run);
  // Creating a device node needs root; for other users only the missing path is tested.
  if (::geteuid() == 0) {
    std::string device = tmp / "null";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    delete_item(run.cx, device.c_str(), run.options.dry_run);
    run.options.dry_run = true;
    delete_item(run.cx, device.c_str(), run.options.dry_run);
    EXPECT_TRUE(exists(device));
  }
  EXPECT_EQ(captured_run::output(), "");
  EXPECT_TRUE(captured_run::logs().empty());
}

namespace {
// Swaps the directory "victim" for a link to "outside" right after it has been examined, as a
// racing user could.
std::string swap_root;
int stat_then_swap(int dirfd, const char* path, struct stat* st, int flags) {
  int rc = ::fstatat(dirfd, path, st, flags);
  // Matches the bare name, as when the entry is examined relative to its open parent directory.
  // The caller receives the status of the real directory, although the link is in place by the
  // time this returns.
  if (rc == 0 && std::strcmp(path, "victim") == 0 && !swap_root.empty()) {
    std::string victim = swap_root + "/d/victim";
    std::string aside = swap_root + "/aside";
    ::rename(victim.c_str(), aside.c_str());
    ::symlink("../outside", victim.c_str());
    // Emptying the root makes the swap happen only once.
    swap_root.clear();
  }
  return rc;
}
}  // namespace

TEST_F(deletion, a_directory_swapped_for_a_link_is_never_followed) {
  make_tree(tmp.path(), {"d/victim/x=1", "outside/precious=p"});
  swap_root = tmp.path();
  run.os.stat_at = stat_then_swap;
  delete_item(run.cx, (tmp / "d").c_str(), run.options.dry_run);
  EXPECT_EQ(read_file(tmp / "outside/precious"), "p");
}

namespace {
// Puts an empty directory in the place of the item "d" right after it has been examined.
std::string swapped_item;
int stat_then_replace(int dirfd, const char* path, struct stat* st, int flags) {
  int rc = ::fstatat(dirfd, path, st, flags);
  // Compares the text with the full path of the item, unlike the swap above, which looks for a
  // bare entry name.
  if (rc == 0 && path == swapped_item) {
    ::rename(path, (swapped_item + ".old").c_str());
    ::mkdir(path, 0755);
    // Cleared last, because the rename needs the name; later calls then pass straight through.
    swapped_item.clear();
  }
  return rc;
}
}  // namespace

TEST_F(deletion, a_directory_replaced_after_it_was_examined_is_neither_entered_nor_removed) {
  make_tree(tmp.path(), {"d/x=1"});
  std::string d = tmp / "d";
  swapped_item = d;
  run.os.stat_at = stat_then_replace;
  delete_item(run.cx, d.c_str(), run.options.dry_run);
  EXPECT_EQ(captured_run::output(), "");
  EXPECT_EQ(captured_run::logs(),
            (std::vector<log_line>{{LOG_WARNING, d + " changed while it was being walked; it is not entered"}}));
  // An empty directory would not resist an rmdir, so its survival shows that none was carried out
  // on it.
  EXPECT_TRUE(exists(d));  // the empty one put in its place
  EXPECT_EQ(read_file(d + ".old/x"), "1");
}

TEST_F(deletion, an_item_that_is_no_longer_the_planned_one_is_left_whole) {
  make_tree(tmp.path(), {"d/a=1", "f=2"});
  for (const char* name : {"d", "f"}) {
    const std::string item = tmp / name;
    struct stat st;
    ASSERT_EQ(::lstat(item.c_str(), &st), 0);
    // A rename keeps a file's identity, so this still matches the item under its ".planned" name.
    // The original also stays in existence, so the newcomer cannot be given its inode number.
    const file_id planned = file_id_of(st);
    // Another of the same name took its place: it stays, with everything in it.
    ASSERT_EQ(::rename(item.c_str(), (item + ".planned").c_str()), 0);
    // Gives d/theirs for the directory and a new f for the file, so both kinds of item are
    // covered.
    make_tree(tmp.path(), {std::string(name) + (name[0] == 'd' ? "/theirs=3" : "=3")});
    delete_item_at(run.cx, AT_FDCWD, item.c_str(), item, false, &planned);
    EXPECT_TRUE(exists(item)) << name;
    EXPECT_TRUE(run.records().empty()) << name;
    // The planned one goes, whole.
    delete_item_at(run.cx, AT_FDCWD, (item + ".planned").c_str(), item + ".planned", false, &planned);
    EXPECT_FALSE(exists(item + ".planned")) << name;
    // Otherwise the record of this removal would break the check for empty records in the next
    // round.
    captured_run::output().clear();
  }
  // The log is not cleared between rounds, so this is the total for both items.
  EXPECT_EQ(captured_run::logs().size(), 2u);
}

namespace {
// Every poll reports a stop, so an item survives or goes purely by whether the walk heeds it.
int stop_requested() { return 1; }
}  // namespace

TEST_F(deletion, a_whole_item_is_finished_once_begun_and_otherwise_a_stop_is_taken_inside_it) {
  make_tree(tmp.path(), {"w/a=1", "w/b/c=2", "p/a=1", "p/b/c=2"});
  run.os.poll_stdin = stop_requested;  // a stop is waiting from the start
  // The null pointer means there is no planned identity to compare. The last argument is what
  // differs between the two calls: true carries the item through to its end despite the stop,
  // false lets the stop take effect inside it.
  delete_item_at(run.cx, AT_FDCWD, (tmp / "w").c_str(), tmp / "w", false, nullptr, true);
  delete_item_at(run.cx, AT_FDCWD, (tmp / "p").c_str(), tmp / "p", false, nullptr, false);
  EXPECT_FALSE(exists(tmp / "w"));
  EXPECT_TRUE(exists(tmp / "p/b/c"));
  EXPECT_EQ(run.records().size(), 4u);  // w/a, w/b/c, w/b, w
}
