// The walker: its listings, the open-directory budget, reopening checked directories, volumes, and the
// exclude set.
#include "mounted_volume.h"
#include "platform/os.h"
#include "removal/removal.h"
#include "pare/options.h"
#include "test_support.h"
#include "walk/exclude.h"
#include "walk/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

using namespace pare;
using namespace pare_test;

namespace {

// Deletion (dry run) of `root` with at most `budget` directories open.
record_list deleted_with_budget(captured_run& run, const std::string& root, int budget) {
  run.budget.set_limit(budget);
  captured_run::output().clear();
  delete_item(run.cx, root.c_str(), run.options.dry_run);
  return split_records(captured_run::output());
}

class walking : public testing::Test {
 protected:
  void SetUp() override { run.options.dry_run = true; }
  temp_dir tmp;
  captured_run run;
};

}  // namespace

TEST_F(walking, a_budget_of_two_gives_the_same_records_as_no_budget) {
  make_tree(tmp.path(), {"r/a/b/c/d/e/x=1", "r/a/b/c/d/e/y=22", "r/a/b/c/side/z=333", "r/a/w=4", "r/q/"});
  record_list wide = deleted_with_budget(run, tmp / "r", 1000);
  ASSERT_EQ(wide.size(), 12u);
  for (int budget : {1, 2, 3}) EXPECT_EQ(deleted_with_budget(run, tmp / "r", budget), wide) << budget;
}

namespace {
// Swaps the directory "b" for another one the second time it is opened (when it is reopened).
int b_opens = 0;
std::string b_path, swap_to_link;
int open_swapping_b(int dirfd, const char* name, int flags, mode_t mode) {
  if (std::strcmp(name, "b") == 0 && ++b_opens == 2) {
    EXPECT_EQ(::rename(b_path.c_str(), (b_path + ".old").c_str()), 0);
    if (swap_to_link.empty()) {
      EXPECT_EQ(::mkdir(b_path.c_str(), 0755), 0);
    } else {
      EXPECT_EQ(::symlink(swap_to_link.c_str(), b_path.c_str()), 0);
    }
  }
  return ::openat(dirfd, name, flags, mode);
}
}  // namespace

TEST_F(walking, a_directory_changed_before_it_is_reopened_ends_its_subtree) {
  for (bool link : {false, true}) {
    make_tree(tmp.path(), {"r/a/b/c/d/x=1", "outside/keep=k"});
    std::string r = tmp / "r";
    b_opens = 0;
    b_path = r + "/a/b";
    swap_to_link = link ? tmp / "outside" : "";
    run.options.dry_run = false;
    struct stat d;
    ASSERT_EQ(::lstat((r + "/a/b/c/d").c_str(), &d), 0);
    run.os.open_at = open_swapping_b;
    captured_run::logs().clear();
    record_list got = deleted_with_budget(run, r, 1);
    run.os.open_at = os_defaults().open_at;
    // x and d went before b had to be opened again; what was below b is not touched after that.
    EXPECT_EQ(got, (record_list{{r + "/a/b/c/d/x", "1"}, {r + "/a/b/c/d", std::to_string(d.st_size)}})) << link;
    EXPECT_EQ(
        captured_run::logs(),
        (std::vector<log_line>{{LOG_WARNING, r + "/a/b changed while it was being walked; it is not entered again"}}))
        << link;
    EXPECT_EQ(read_file(tmp / "outside/keep"), "k");
    EXPECT_TRUE(exists(r + "/a/b.old/c"));
    std::system(("rm -rf '" + r + "'").c_str());
  }
}

TEST(exclude_set, the_greatest_prefix_below_a_path_is_the_only_candidate) {
  exclude_set set({"/A/Foo", "/A/Foo/deeper", "/B", "/A/Fa", "/C/x/", "/A/Foo.app/z"});
  struct row {
    const char* path;
    bool excluded;
  } rows[] = {
      {"/dev", true},   {"/dev/x", false}, {"/A/Foo", true}, {"/A/Foobar", true}, {"/A/Foo/deeper/1", true},
      {"/A/Fo", false}, {"/A/Fa", true},   {"/A/Fab", true}, {"/A/G", false},     {"/B", true},
      {"/Bz", true},    {"/A", false},     {"/C/x", false},  {"/C/x/y", true},    {"", false},
      {"/", false},
  };
  for (const row& r : rows) EXPECT_EQ(set.contains(r.path), r.excluded) << r.path;
  EXPECT_TRUE(exclude_set({""}).contains("/anything"));  // an empty prefix excludes every path
  EXPECT_FALSE(exclude_set().contains("/anything"));
}

TEST(reaching, folders_above_the_last_component_are_reached_without_links) {
  captured_run run;
  temp_dir tmp;
  make_tree(tmp.path(), {"real/dir/file=1", "link->real", "f=2"});
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(tmp.path().c_str(), resolved), nullptr);  // the temporary folder may lie behind a link
  const std::string base = resolved;
  struct row {
    std::string path;
    bool reached;
    std::string last_or_reason;
    std::string parent;  // the folder the descriptor must be ("" for none)
  } rows[] = {
      {"rel/x", false, "not an absolute path", ""},
      {"", false, "not an absolute path", ""},
      {base + "/link/dir/file", false, base + "/link is a symbolic link", ""},
      {base + "/f/x", false, base + "/f is not a folder", ""},
      {base + "/missing/x", false, std::strerror(ENOENT), ""},
      {base + "/real/../real/dir", false, "it holds a . or .. component", ""},
      {base + "/./real", false, "it holds a . or .. component", ""},
      {base + "/real/dir/file", true, "file", base + "/real/dir"},
      {base + "//real//dir//", true, "dir", base + "/real"},
      {base + "/link", true, "link", base},  // the last component may be a link
      {"/", true, "/", ""},
      {"//", true, "/", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    reached_path place;
    std::string reason;
    ASSERT_EQ(reach_parent(run.cx, r.path.c_str(), &place, &reason), r.reached) << reason;
    EXPECT_EQ(r.reached ? place.last : reason, r.last_or_reason);
    if (!r.reached) continue;
    EXPECT_EQ(place.parent.valid(), !r.parent.empty());
    if (r.parent.empty()) continue;
    struct stat got, want;
    ASSERT_EQ(::fstat(place.parent.get(), &got), 0);
    ASSERT_EQ(::stat(r.parent.c_str(), &want), 0);
    EXPECT_TRUE(is_same_file(got, want));
  }
}

namespace {

// Every record of the listing of `dir`, read through os.read_entries with a buffer of `len` bytes.
std::map<std::string, entry_type> listed_with_buffer(const std::string& dir, size_t len) {
  std::map<std::string, entry_type> got;
  std::vector<uint64_t> storage(len / 8 + 1);  // aligned as the primitive needs
  char* buf = reinterpret_cast<char*>(storage.data());
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (ssize_t n; (n = os_defaults().read_entries(fd, buf, len)) > 0;) {
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      entry_type type;
      const char* name;
      at = listing_record(buf, at, &type, &name);
      EXPECT_TRUE(got.emplace(name, type).second) << "listed twice: " << name;
    }
  }
  ::close(fd);
  return got;
}

}  // namespace

TEST(listing, every_entry_comes_once_with_its_type_and_batches_of_dots_alone_do_not_end_it) {
  temp_dir tmp;
  // Names of one byte: a 24-byte buffer holds one entry a batch, so "." and ".." come alone.
  make_tree(tmp.path(), {"short/d/", "short/f", "short/l->f"});
  ASSERT_EQ(::mkfifo((tmp / "short/p").c_str(), 0600), 0);
  const std::string n255(255, 'n');
  make_tree(tmp.path(), {"long/" + n255, "long/" + std::string(100, 'm') + "/", "long/.hidden", "long/...", "long/..x",
                         "long/x->" + n255});
  using map = std::map<std::string, entry_type>;
  const map short_names{
      {"d", entry_type::directory}, {"f", entry_type::regular}, {"l", entry_type::symlink}, {"p", entry_type::other}};
  const map long_names{{n255, entry_type::regular},      {std::string(100, 'm'), entry_type::directory},
                       {".hidden", entry_type::regular}, {"...", entry_type::regular},
                       {"..x", entry_type::regular},     {"x", entry_type::symlink}};
  struct row {
    std::string dir;
    size_t len;
    const map& want;
  } rows[] = {
      {tmp / "short", 24, short_names},
      {tmp / "short", 32768, short_names},
      {tmp / "long", 288, long_names},  // one long name a batch
      {tmp / "long", 32768, long_names},
  };
  for (const row& r : rows) EXPECT_EQ(listed_with_buffer(r.dir, r.len), r.want) << r.dir << " " << r.len;
}

namespace {
// Lists one small batch, then fails with EIO as a failing disk would; keeps the names it listed.
int listing_batches = 0;
std::vector<std::string> listed_names;
ssize_t list_one_batch_then_fail(int fd, char* buf, size_t len) {
  if (listing_batches++ > 0) {
    errno = EIO;
    return -1;
  }
  ssize_t n = os_defaults().read_entries(fd, buf, std::min<size_t>(len, 256));
  for (size_t at = 0; n > 0 && at < static_cast<size_t>(n);) {
    entry_type type;
    const char* name;
    at = listing_record(buf, at, &type, &name);
    listed_names.push_back(name);
  }
  return n;
}
}  // namespace

TEST_F(walking, a_listing_that_fails_midway_is_walked_as_far_as_it_was_read) {
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) files.push_back("r/file-" + std::to_string(i) + "=1");
  make_tree(tmp.path(), files);
  const std::string r = tmp / "r";
  run.options.dry_run = false;
  listing_batches = 0;
  listed_names.clear();
  run.os.read_entries = list_one_batch_then_fail;
  record_list got = deleted_with_budget(run, r, 1000);
  run.os.read_entries = os_defaults().read_entries;
  ASSERT_FALSE(listed_names.empty());
  ASSERT_LT(listed_names.size(), files.size());
  record_list want;
  for (const std::string& name : listed_names) want.push_back({r + "/" + name, "1"});
  EXPECT_EQ(got, want);
  // What was never listed stays, and so does the folder that holds it.
  EXPECT_EQ(shell_output("ls -A '" + r + "' | wc -l"), std::to_string(files.size() - listed_names.size()) + "\n");
}

namespace {
struct rlimit fake_open_files;
bool raise_refused = false;
int get_fake_open_files(int, struct rlimit* limit) {
  *limit = fake_open_files;
  return 0;
}
int set_fake_open_files(int, const struct rlimit* limit) {
  if (raise_refused) {
    errno = EPERM;
    return -1;
  }
  fake_open_files = *limit;
  return 0;
}
}  // namespace

TEST(budget, stays_within_the_open_file_limit_in_force_when_raising_it_is_refused) {
  struct row {
    rlim_t soft, hard;
    bool refused;
    rlim_t in_force;
  } rows[] = {
      {256, 4096, false, 4096},
      {256, 4096, true, 256},
      {4096, 4096, false, 4096},
  };
  captured_run run;
  for (const row& r : rows) {
    fake_open_files = {r.soft, r.hard};
    raise_refused = r.refused;
    run.os.get_rlimit = get_fake_open_files;
    run.os.set_rlimit = set_fake_open_files;
    raise_open_file_limit(run.os);
    run.budget.set_limit(0);  // taken from the limit again
    const long budget = run.budget.limit();
    run.os.get_rlimit = os_defaults().get_rlimit;
    run.os.set_rlimit = os_defaults().set_rlimit;
    EXPECT_EQ(fake_open_files.rlim_cur, r.in_force) << r.soft << " " << r.refused;
    // Room is left for the descriptors the jobs hold besides directories, and most of it is used.
    EXPECT_LT(budget, static_cast<long>(r.in_force)) << r.soft << " " << r.refused;
    EXPECT_GT(budget, static_cast<long>(r.in_force) / 2) << r.soft << " " << r.refused;
  }
}

namespace {
int fstat_calls = 0;
int counting_fstat(int fd, struct stat* st) {
  ++fstat_calls;
  return ::fstat(fd, st);
}
struct visit_counter : walk_visitor {
  std::vector<std::string> visited;
  walk_step visit(const walk_entry& entry) override {
    visited.push_back(*entry.path);
    return walk_step::proceed;
  }
};
}  // namespace

// Seven directories are opened on the root's volume (the mount point among them); the volume mounted
// at r/a/m holds two more entries. Keeping off it costs an fstat per directory at most, and none
// where the walk takes each directory's status anyway.
TEST_F(walking, keeping_to_the_root_volume_costs_one_fstat_per_directory_at_most) {
  make_tree(tmp.path(), {"r/a/b/c/x=1", "r/a/d/", "r/e/y=2"});
  mounted_volume m(tmp / "r/a/m");
  ASSERT_TRUE(m.ok());
  make_tree(tmp / "r/a/m", {"in/z=3"});
  run.os.fstat = counting_fstat;
  for (bool stat_directories : {false, true}) {
    int calls[2];
    std::vector<std::string> visited[2];
    for (bool one_volume : {false, true}) {
      visit_counter visitor;
      const std::string root = tmp / "r";
      walk_args args{AT_FDCWD, root.c_str(), root.c_str()};
      args.stat_directories = stat_directories;
      args.one_volume = one_volume;
      args.visitor = &visitor;
      fstat_calls = 0;
      walk(run.cx, args);
      calls[one_volume] = fstat_calls;
      visited[one_volume] = visitor.visited;
    }
    EXPECT_LE(calls[1] - calls[0], stat_directories ? 0 : 7) << stat_directories;
    // Everything but what the other volume holds is visited, the mount point itself included.
    std::vector<std::string> on_root_volume = visited[0];
    std::erase_if(on_root_volume, [&](const std::string& p) { return p.rfind(tmp / "r/a/m/", 0) == 0; });
    EXPECT_EQ(visited[1], on_root_volume);
    EXPECT_EQ(visited[0].size(), on_root_volume.size() + 2);
  }
  EXPECT_EQ(captured_run::logs(),
            (std::vector<log_line>{{LOG_WARNING, tmp / "r/a/m: not entered: it is on another volume"},
                                   {LOG_WARNING, tmp / "r/a/m: not entered: it is on another volume"}}));
}

namespace {
int lstat_calls = 0;
int counting_stat_at(int dirfd, const char* path, struct stat* st, int flags) {
  lstat_calls += (flags & AT_SYMLINK_NOFOLLOW) != 0;
  return ::fstatat(dirfd, path, st, flags);
}
int refusing_locked(int dirfd, const char* path, int flags, mode_t mode) {
  if (std::strcmp(path, "locked") == 0) {
    errno = EACCES;
    return -1;
  }
  return ::openat(dirfd, path, flags, mode);
}
// What each visit was given: its kind, depth, whether it was the root, and the inode of its status.
struct visit_log : walk_visitor {
  std::vector<std::string> seen;
  walk_step visit(const walk_entry& entry) override {
    const struct stat* st = entry.status();
    // Asked again, the status is the one taken: no second lstat.
    EXPECT_EQ(entry.status(), st);
    note(entry, st);
    return walk_step::proceed;
  }
  void leave(const walk_entry& entry) override { note(entry, entry.examined() ? entry.status() : nullptr); }
  void note(const walk_entry& entry, const struct stat* st) {
    const char* kind = entry.kind == visit_kind::before  ? "before"
                       : entry.kind == visit_kind::after ? "after"
                                                         : "unopened";
    seen.push_back(std::string(kind) + " " + entry.path->substr(entry.path->rfind('/') + 1) + " " +
                   std::to_string(entry.depth) + (entry.is_root() ? " root " : " ") +
                   (st != nullptr ? std::to_string(st->st_ino) : "-"));
  }
};
std::string ino_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_ino);
}
}  // namespace

// The walk hands out each entry's status, taken once; a directory's visit after carries the status
// its visit before took, one that could not be opened comes as unopened; the depth of the root is
// the one given.
TEST_F(walking, visits_carry_their_kind_depth_and_one_status) {
  make_tree(tmp.path(), {"r/d/f=1", "r/locked/"});
  run.os.stat_at = counting_stat_at;
  run.os.open_at = refusing_locked;
  const std::string root = tmp / "r";
  struct stat root_st;
  ASSERT_EQ(::lstat(root.c_str(), &root_st), 0);
  for (int depth : {0, 5}) {
    SCOPED_TRACE(depth);
    visit_log visitor;
    walk_args args{AT_FDCWD, root.c_str(), root.c_str()};
    args.visitor = &visitor;
    args.depth = depth;
    args.root_status = depth == 5 ? &root_st : nullptr;
    lstat_calls = 0;
    walk(run.cx, args);
    const std::string d0 = std::to_string(depth), d1 = std::to_string(depth + 1), d2 = std::to_string(depth + 2);
    std::vector<std::string> expected = {"before r " + d0 + " root " + ino_of(root)};
    std::vector<std::string> got = visitor.seen;
    // The listing's order is the file system's: the two folders below the root, in either order.
    std::vector<std::string> d = {"before d " + d1 + " " + ino_of(root + "/d"),
                                  "before f " + d2 + " " + ino_of(root + "/d/f"),
                                  "after d " + d1 + " " + ino_of(root + "/d")};
    std::vector<std::string> locked = {"before locked " + d1 + " " + ino_of(root + "/locked"),
                                       "after locked " + d1 + " " + ino_of(root + "/locked")};
    ASSERT_EQ(got.size(), 7u);
    const bool d_first = got[1].rfind("before d ", 0) == 0;
    for (const auto& part : d_first ? std::vector{d, locked} : std::vector{locked, d})
      expected.insert(expected.end(), part.begin(), part.end());
    expected.push_back("after r " + d0 + " root " + ino_of(root));
    // "locked" was examined before it could not be opened: its visit after is the unopened kind.
    for (std::string& line : expected)
      if (line.rfind("after locked", 0) == 0) line.replace(0, 5, "unopened");
    EXPECT_EQ(got, expected);
    // One lstat for each entry, the root's none when its status was given.
    EXPECT_EQ(lstat_calls, depth == 5 ? 3 : 4);
  }
}
