// The name-matching walk: what is handed to the removal action, and what is never visited.
#include "platform/os.h"
#include "removal/removal.h"
#include "pare/options.h"
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace pare;
using namespace pare_test;

namespace {

// Outlives each test, and walk() and record_action only ever add to it, so it must be emptied
// before a run or paths from the previous one would be compared too.
std::vector<std::string> handed;
void record_action(const pare::context&, int, const char*, const std::string& path, const pare::file_id*) {
  handed.push_back(path);
}

// Holds the path argument just as it was passed: an entry opened relative to its parent's
// descriptor shows up as a bare name such as "locked", not as a full path.
std::vector<std::string> opened;
int recording_open(int dirfd, const char* path, int flags, mode_t mode) {
  opened.push_back(path);
  // Refusing by name works for root too, whom permission bits would not stop.
  if (std::strcmp(path, "locked") == 0) {
    errno = EACCES;
    return -1;
  }
  return ::openat(dirfd, path, flags, mode);
}

class name_walking : public testing::Test {
 protected:
  void SetUp() override {
    handed.clear();
    opened.clear();
  }
  // Parses the arguments, walks every root and returns what was handed over, sorted.
  std::vector<std::string> walk(std::vector<std::string> args) {
    run.parse(std::move(args));
    // Has to be in place before name_walk runs, or opened stays empty and "locked" is opened like
    // any other folder.
    run.os.open_at = recording_open;
    name_walk_settings settings{&run.options.names, &run.options.excludes, record_action};
    for (const char* root : run.options.roots) name_walk(run.cx, root, settings);
    // Directory order is unspecified, so the paths are put in byte order. Expected lists must
    // follow it: "r/B" comes before "r/a", since 0x42 is less than 0x61.
    std::sort(handed.begin(), handed.end());
    return handed;
  }
  temp_dir tmp;
  captured_run run;
};

using paths = std::vector<std::string>;

}  // namespace

TEST_F(name_walking, matched_directories_are_handed_over_whole) {
  make_tree(tmp.path(), {"A/B.app/Contents/Resources/de.lproj/inner/de.lproj/", "A/B.app/Contents/Resources/en.lproj/",
                         "A/C.app/de.lproj/x=1"});
  EXPECT_EQ(walk({"-r", tmp / "A", "de.lproj"}),
            (paths{tmp / "A/B.app/Contents/Resources/de.lproj", tmp / "A/C.app/de.lproj"}));
  // "inner" exists only inside the matched de.lproj, so opening it would mean the walk had gone
  // into a folder it had already handed over.
  for (const std::string& p : opened) EXPECT_EQ(p.find("inner"), std::string::npos) << "entered " << p;
}

TEST_F(name_walking, the_root_is_matched_by_name_whatever_it_is) {
  make_tree(tmp.path(), {"dir/de.lproj/", "file/de.lproj=x", "link/de.lproj->../dir/de.lproj"});
  EXPECT_EQ(walk({"-r", tmp / "dir/de.lproj", "-r", tmp / "file/de.lproj", "-r", tmp / "link/de.lproj", "de.lproj"}),
            (paths{tmp / "dir/de.lproj", tmp / "file/de.lproj", tmp / "link/de.lproj"}));
}

TEST_F(name_walking, trailing_slash_root_is_entered_not_matched) {
  make_tree(tmp.path(), {"A/de.lproj/x/de.lproj/", "A/de.lproj/y/"});
  // The slash leaves no last name to match, so only the nested folder is handed over, and its path
  // has no doubled slash.
  EXPECT_EQ(walk({"-r", tmp / "A/de.lproj/", "de.lproj"}), (paths{tmp / "A/de.lproj/x/de.lproj"}));
}

TEST_F(name_walking, a_root_without_slash_is_not_matched_but_below_it_is) {
  make_tree(tmp.path(), {"de.lproj/x/"});
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // The result is kept until the working directory is restored, so a failed comparison cannot
  // leave later tests in the temporary folder.
  paths got = walk({"-r", "de.lproj", "de.lproj", "x"});
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(got, (paths{"de.lproj/x"}));
}

TEST_F(name_walking, files_and_links_below_the_root_are_left_alone) {
  // Two ways to go wrong: matching the link A/link/de.lproj by its name, or following A/follow and
  // handing over A/follow/de.lproj.
  make_tree(tmp.path(),
            {"A/file/de.lproj=x", "elsewhere/de.lproj/", "A/link/de.lproj->../../elsewhere", "A/follow->../elsewhere"});
  EXPECT_EQ(walk({"-r", tmp / "A", "de.lproj"}), paths{});
}

TEST_F(name_walking, a_root_that_links_to_a_directory_is_followed) {
  make_tree(tmp.path(), {"real/de.lproj/", "root->real"});
  // The path handed over keeps the link's name, root/de.lproj, rather than the target's,
  // real/de.lproj.
  EXPECT_EQ(walk({"-r", tmp / "root", "de.lproj"}), (paths{tmp / "root/de.lproj"}));
}

TEST_F(name_walking, exclude_prefixes_are_byte_prefixes_of_visited_directories) {
  // The prefix A/Foo covers both A/Foo and A/Foo.app, while A/Fo is shorter than the prefix and is
  // still walked.
  make_tree(tmp.path(), {"A/Foo/de.lproj/", "A/Foo.app/de.lproj/", "A/Fo/de.lproj/", "A/de.lproj/keep/de.lproj/"});
  // The prefix inside a matched directory protects nothing: the match goes whole.
  EXPECT_EQ(walk({"-r", tmp / "A", "-x", tmp / "A/Foo", "-x", tmp / "A/de.lproj/keep", "de.lproj"}),
            (paths{tmp / "A/Fo/de.lproj", tmp / "A/de.lproj"}));
}

TEST_F(name_walking, matching_is_case_sensitive_and_exact) {
  make_tree(tmp.path(), {"r/a/", "r/A/", "r/b/", "r/B/", "r/De.lproj/", "r/de.lproj.bak/", "r/xde.lproj/"});
  EXPECT_EQ(walk({"-r", tmp / "r", "a", "B", "de.lproj"}), (paths{tmp / "r/B", tmp / "r/a"}));
}

TEST_F(name_walking, unreadable_directories_end_their_branch_silently) {
  make_tree(tmp.path(), {"r/locked/de.lproj/", "r/open/de.lproj/"});
  EXPECT_EQ(walk({"-r", tmp / "r", "de.lproj"}), (paths{tmp / "r/open/de.lproj"}));
  EXPECT_TRUE(captured_run::logs().empty());
}

TEST_F(name_walking, the_root_of_everything_never_enters_dev) {
  // Exclude every other top-level entry, so that the walk of "/" can only go into /dev.
  std::vector<std::string> args = {"-r", "/", "dev", "null", "fd"};
  DIR* top = ::opendir("/");
  ASSERT_NE(top, nullptr);
  while (struct dirent* e = ::readdir(top)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != "dev") {
      args.push_back("-x");
      args.push_back("/" + name);
    }
  }
  ::closedir(top);
  // "dev" is itself one of the names to match, so an empty result shows that /dev is not handed
  // over either.
  EXPECT_EQ(walk(args), paths{});
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "dev"), 0);
  EXPECT_EQ(opened, paths{"/"});
}

namespace {
// Puts another folder in place of "r" the first time the walk opens it (after its check by name).
std::string swap_root;
int open_swapping_root(int dirfd, const char* path, int flags, mode_t mode) {
  // An empty swap_root turns the swap off. It is cleared after the first swap, so later opens of
  // "r" go straight through.
  if (!swap_root.empty() && std::strcmp(path, "r") == 0) {
    // Renaming keeps the old folder's inode in use, so the new one cannot be given the same number
    // and pass for the planned folder.
    EXPECT_EQ(::rename(swap_root.c_str(), (swap_root + ".old").c_str()), 0);
    EXPECT_EQ(::mkdir(swap_root.c_str(), 0755), 0);
    // Gives the replacement a matching entry, so a walk that missed the swap would hand something
    // over and fail the row.
    EXPECT_EQ(::mkdir((swap_root + "/de.lproj").c_str(), 0755), 0);
    swap_root.clear();
  }
  return ::openat(dirfd, path, flags, mode);
}
}  // namespace

TEST_F(name_walking, a_root_with_an_identity_must_be_that_folder) {
  make_tree(tmp.path(), {"r/de.lproj/", "other/de.lproj/", "de.lproj/"});
  struct stat r_st, other_st, named_st;
  ASSERT_EQ(::stat((tmp / "r").c_str(), &r_st), 0);
  ASSERT_EQ(::stat((tmp / "other").c_str(), &other_st), 0);
  ASSERT_EQ(::stat((tmp / "de.lproj").c_str(), &named_st), 0);
  const std::string not_planned = ": not reached: it is no longer the folder that was planned";
  struct row {
    const char* what;
    const char* root;  // under tmp
    struct stat planned;
    // A swap lasts beyond its row: "r" stays the replacement folder, so a row that needs the
    // original must come earlier.
    bool swapped;
    paths handed_over;
  } rows[] = {
      {"the planned folder", "r", r_st, false, {tmp / "r/de.lproj"}},
      {"another folder", "r", other_st, false, {}},
      {"swapped after its check", "r", r_st, true, {}},
      // A root matched by its own name is checked before it is handed over.
      {"a matched root that is not the planned one", "de.lproj", other_st, false, {}},
      {"a matched root that is", "de.lproj", named_st, false, {tmp / "de.lproj"}},
  };
  run.parse({"-n", "de.lproj"});
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    handed.clear();
    captured_run::logs().clear();
    swap_root = r.swapped ? tmp / "r" : "";
    run.os.open_at = open_swapping_root;
    file_id id = file_id_of(r.planned);
    // The walk gets pointers to both id and path, so they must stay alive until it returns.
    std::string path = tmp / r.root;
    name_walk_at(run.cx, {dir, r.root, path.c_str(), &id, false},
                 {&run.options.names, &run.options.excludes, record_action});
    EXPECT_EQ(handed, r.handed_over);
    std::vector<log_line> expected;
    // A refused root must log exactly one error, with its full path in front, and an accepted one
    // must log nothing.
    if (r.handed_over.empty()) expected.push_back({LOG_ERR, path + not_planned});
    EXPECT_EQ(captured_run::logs(), expected);
  }
  ::close(dir);
}
