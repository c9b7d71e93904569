// Moving to the trash: which folder, which name, and what is never replaced.
#include "platform/os.h"
#include "removal/removal.h"
#include "pare/options.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace pare;
using namespace pare_test;

namespace {

// Empty stands for a user without an account. SetUp fills it again for each test, so a test may
// clear it freely.
std::string fake_home;
int home_lookup(uid_t, std::string* home) {
  if (fake_home.empty()) return -1;
  *home = fake_home;
  return 0;
}
// The number shows up as a folder name in the volume test, .Trashes/501, so the expected path is
// the same whoever runs the tests.
uid_t fake_uid() { return 501; }
// 14:05:09 UTC.
time_t fixed_clock() { return 14 * 3600 + 5 * 60 + 9; }

int rename_calls = 0;
int rename_cross_device(int, const char*, int, const char*) {
  errno = EXDEV;
  return -1;
}
// The first call fails without touching the disk, so the name it reports as taken is in fact free.
// An item that arrives under the next name therefore shows that the error itself was heeded.
int rename_raced_once(int from_dir, const char* from, int to_dir, const char* to) {
  if (rename_calls++ == 0) {
    errno = EEXIST;  // somebody took the name after it was checked
    return -1;
  }
  return system_rename_exclusive_at(from_dir, from, to_dir, to);
}

// Swaps the item for another of the same name just before the first move, as a second user could.
std::string swap_from, swap_aside;
int rename_after_a_swap(int from_dir, const char* from, int to_dir, const char* to) {
  if (rename_calls++ == 0) {
    (void)::rename(swap_from.c_str(), swap_aside.c_str());
    // Splits the path at its last slash: "/t/d/item" becomes the folder "/t/d" and the entry
    // "item=theirs". swap_from must hold a slash.
    make_tree(swap_from.substr(0, swap_from.rfind('/')), {swap_from.substr(swap_from.rfind('/') + 1) + "=theirs"});
  }
  return system_rename_exclusive_at(from_dir, from, to_dir, to);
}

// Uses lstat, so a link is not followed. A missing path gives 0, which cannot pass for the 0700
// that the tests expect.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class trashing : public testing::Test {
 protected:
  // The clock gives 50709 seconds after the epoch, which is 14:05:09 only in UTC; in another zone
  // the "14-5-9" in the expected names would differ.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    fake_home = tmp / "home";
    // Only the home folder is made, not .Trash, so tests can tell whether the code created the
    // trash folder and with which mode.
    make_tree(tmp.path(), {"home/"});
    trash = fake_home + "/.Trash";
    run.os.home_directory = home_lookup;
    run.os.real_uid = fake_uid;
    run.os.now = fixed_clock;
    rename_calls = 0;
  }
  // Makes `relative` (with content) and trashes it.
  std::string trash_new(const std::string& relative, const std::string& content = "x") {
    make_tree(tmp.path(), {relative + "=" + content});
    std::string item = tmp / relative;
    // The path is returned whether or not the item moved; callers find that out with exists().
    trash_item(run.cx, item.c_str(), run.options.dry_run);
    return item;
  }
  temp_dir tmp;
  captured_run run;
  std::string trash;
};

}  // namespace

// The rows build on each other in one trash folder, so their order matters. The time goes before
// the last dot and the counter after the time, starting at 2. In ".profile" the last dot comes
// first, so nothing stands before the time and the name becomes " 14-5-9.profile".
TEST_F(trashing, names_taken_get_the_time_and_then_a_counter) {
  struct row {
    std::string item, arrives_as;
  } rows[] = {
      {"1/de.lproj", "de.lproj"},
      {"2/de.lproj", "de 14-5-9.lproj"},
      {"3/de.lproj", "de 14-5-9 2.lproj"},
      {"4/de.lproj", "de 14-5-9 3.lproj"},
      {"1/a.b.c", "a.b.c"},
      {"2/a.b.c", "a.b 14-5-9.c"},
      {"1/.profile", ".profile"},
      {"2/.profile", " 14-5-9.profile"},
      {"1/README", "README"},
      {"2/README", "README 14-5-9"},
      {"3/README", "README 14-5-9 2"},
  };
  for (const row& r : rows) {
    captured_run::output().clear();
    // Each item holds its own relative path as content, so reading the arrived file tells which of
    // the equally named items it is.
    std::string item = trash_new(r.item, r.item);
    EXPECT_FALSE(exists(item)) << r.item;
    EXPECT_EQ(read_file(trash + "/" + r.arrives_as), r.item);
    EXPECT_EQ(run.records(), (record_list{{item, "0"}}));
  }
  EXPECT_EQ(mode_of(trash), 0700u);
  EXPECT_TRUE(captured_run::logs().empty());
}

TEST_F(trashing, many_items_of_one_name_in_one_second_all_arrive) {
  // The clock never moves: a loop that waited for a free second would never end.
  for (int i = 0; i < 200; ++i) trash_new("many/" + std::to_string(i) + "/same.txt", std::to_string(i));
  EXPECT_EQ(run.records().size(), 200u);
  EXPECT_EQ(read_file(trash + "/same.txt"), "0");
  EXPECT_EQ(read_file(trash + "/same 14-5-9.txt"), "1");
  // Item 0 keeps the plain name, item 1 gets the time, and from item 2 on the counter equals the
  // item's index, so the last one, 199, ends in 199.
  EXPECT_EQ(read_file(trash + "/same 14-5-9 199.txt"), "199");
}

TEST_F(trashing, links_in_the_trash_are_never_replaced) {
  // The link dangles on purpose: a check that followed links would find nothing there and take the
  // name for free.
  make_tree(tmp.path(), {"home/.Trash/x->nowhere"});
  std::string item = trash_new("d/x", "new");
  EXPECT_FALSE(exists(item));
  // readlink writes no terminating zero; the zeroed array and the byte held back supply it.
  char target[64] = {};
  ASSERT_GT(::readlink((trash + "/x").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "nowhere");
  EXPECT_EQ(read_file(trash + "/x 14-5-9"), "new");
}

TEST_F(trashing, a_name_taken_during_the_move_is_not_replaced) {
  run.os.rename_exclusive_at = rename_raced_once;
  trash_new("d/y.txt", "mine");
  EXPECT_EQ(read_file(trash + "/y 14-5-9.txt"), "mine");
}

namespace {
// A volume that cannot rename exclusively: the system says so with ENOTSUP (macOS) or EINVAL (Linux).
// With `racer` set, someone takes the name just before the first attempt fails.
int unsupported_errno = ENOTSUP;
std::string racer;
int rename_unsupported(int, const char*, int to_dir, const char* to) {
  if (!racer.empty()) {
    // O_EXCL makes the open fail if the name already exists, so the write check below also proves
    // that the name was still free at the time of the attempt.
    int fd = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_EQ(::write(fd, racer.data(), racer.size()), static_cast<ssize_t>(racer.size()));
    ::close(fd);
    // Cleared after one use, so the next attempt, under another name, meets no rival.
    racer.clear();
  }
  errno = unsupported_errno;
  return -1;
}
}  // namespace

TEST_F(trashing, without_exclusive_renames_items_still_arrive_and_nothing_is_replaced) {
  run.os.rename_exclusive_at = rename_unsupported;
  // Both errors are tried on either platform. The error number names the source folder, which
  // keeps the items of the two rounds apart.
  for (int error : {ENOTSUP, EINVAL}) {
    unsupported_errno = error;
    std::string tag = std::to_string(error);
    make_tree(tmp.path(), {tag + "/de.lproj/a=1", tag + "/de.lproj/b/c=2"});
    trash_item(run.cx, (tmp / tag + "/de.lproj").c_str(), run.options.dry_run);
    std::string file = trash_new(tag + "/f.txt", "file");
    // Set only now, so the folder and f.txt move undisturbed and g.txt alone is raced: the rival's
    // file keeps "g.txt" and ours becomes "g 14-5-9.txt".
    racer = "theirs";
    std::string raced = trash_new(tag + "/g.txt", "mine");
    EXPECT_EQ(read_file(trash + "/de.lproj/b/c"), "2") << tag;
    EXPECT_EQ(read_file(trash + "/f.txt"), "file") << tag;
    EXPECT_EQ(read_file(trash + "/g.txt"), "theirs") << tag;
    EXPECT_EQ(read_file(trash + "/g 14-5-9.txt"), "mine") << tag;
    EXPECT_EQ(run.records(), (record_list{{tmp / tag + "/de.lproj", "0"}, {file, "0"}, {raced, "0"}})) << tag;
    EXPECT_TRUE(captured_run::logs().empty()) << tag;
    // Empties the trash so that the second round finds the plain names free again. The asterisk
    // stands outside the quotes because the shell must expand it.
    std::system(("rm -rf '" + trash + "'/*").c_str());
    captured_run::output().clear();
  }
}

TEST_F(trashing, an_item_swapped_as_it_is_moved_is_put_back_and_the_planned_one_is_left) {
  make_tree(tmp.path(), {"d/item=mine"});
  const std::string item = tmp / "d/item";
  struct stat st;
  ASSERT_EQ(::lstat(item.c_str(), &st), 0);
  // Taken before any swap. A rename keeps a file's identity, so this still matches the planned
  // file after it has been moved aside.
  const file_id planned = file_id_of(st);
  // Swapped before the look: nothing is moved.
  swap_from = item;
  swap_aside = tmp / "d/aside";
  ASSERT_EQ(::rename(item.c_str(), swap_aside.c_str()), 0);
  make_tree(tmp.path(), {"d/item=theirs"});
  trash_item_at(run.cx, AT_FDCWD, item.c_str(), item, false, &planned);
  EXPECT_EQ(read_file(item), "theirs");
  EXPECT_FALSE(exists(trash + "/item"));
  // Swapped between the look and the move: what was moved is put back.
  ASSERT_EQ(::unlink(item.c_str()), 0);
  ASSERT_EQ(::rename(swap_aside.c_str(), item.c_str()), 0);
  run.os.rename_exclusive_at = rename_after_a_swap;
  trash_item_at(run.cx, AT_FDCWD, item.c_str(), item, false, &planned);
  EXPECT_EQ(read_file(item), "theirs");
  EXPECT_EQ(read_file(swap_aside), "mine");
  EXPECT_FALSE(exists(trash + "/item"));
  EXPECT_TRUE(run.records().empty());
  const std::string not_planned = item + ": not reached: it is no longer the item that was planned";
  // One line for each of the two attempts, worded alike whether the swap was noticed before the
  // move or after it.
  EXPECT_EQ(captured_run::logs(), (std::vector<log_line>{{LOG_ERR, not_planned}, {LOG_ERR, not_planned}}));
  // The planned item itself goes.
  run.os.rename_exclusive_at = system_rename_exclusive_at;
  // The planned file now goes by the name "aside" and is accepted, since the identity decides and
  // not the name.
  trash_item_at(run.cx, AT_FDCWD, swap_aside.c_str(), swap_aside, false, &planned);
  EXPECT_EQ(read_file(trash + "/aside"), "mine");
}

TEST_F(trashing, links_as_items) {
  make_tree(tmp.path(), {"target/keep=k", "d/good->../target", "d/dangling->nowhere"});
  trash_item(run.cx, (tmp / "d/dangling").c_str(), run.options.dry_run);
  trash_item(run.cx, (tmp / "d/good").c_str(), run.options.dry_run);
  // Only the good link leaves a record; the dangling one stays where it is, without a log line.
  EXPECT_EQ(run.records(), (record_list{{tmp / "d/good", "0"}}));
  EXPECT_TRUE(exists(tmp / "d/dangling"));
  struct stat st;
  // lstat is needed: from home/.Trash the relative "../target" leads to home/target, which does
  // not exist, so stat would fail.
  ASSERT_EQ(::lstat((trash + "/good").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(tmp / "target/keep"), "k");
  EXPECT_TRUE(captured_run::logs().empty());
}

TEST_F(trashing, items_left_alone_silently) {
  make_tree(tmp.path(), {"bare=b"});
  char saved[4096];
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the checks that follow.
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  trash_item(run.cx, "bare", run.options.dry_run);  // no slash: not moved, but the trash folder is made
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_TRUE(exists(tmp / "bare"));
  EXPECT_TRUE(exists(trash));

  trash_item(run.cx, (tmp / "missing").c_str(), run.options.dry_run);
  trash_item(run.cx, "/Volumes/pare-no-such-volume", run.options.dry_run);  // nothing after the volume name
  EXPECT_FALSE(exists("/Volumes/pare-no-such-volume/.Trashes"));

  fake_home.clear();  // no account
  trash_new("noaccount/z");
  EXPECT_TRUE(exists(tmp / "noaccount/z"));
  EXPECT_EQ(captured_run::output(), "");
  EXPECT_TRUE(captured_run::logs().empty());
}

TEST_F(trashing, dry_run_does_nothing_at_all) {
  run.options.dry_run = true;
  std::string item = trash_new("d/de.lproj");
  EXPECT_TRUE(exists(item));
  // Unlike the item without a slash above, a dry run does not even create the trash folder.
  EXPECT_FALSE(exists(trash));
  EXPECT_EQ(captured_run::output(), "");
}

TEST_F(trashing, a_failed_move_is_logged_and_leaves_the_item) {
  run.os.rename_exclusive_at = rename_cross_device;
  std::string item = trash_new("d/de.lproj");
  EXPECT_TRUE(exists(item));
  EXPECT_EQ(captured_run::output(), "");
  // The logged destination is the plain name, without a time: this error is not taken for a name
  // in use.
  EXPECT_EQ(captured_run::logs(),
            (std::vector<log_line>{{LOG_WARNING, "Failed to rename " + item + " to " + trash +
                                                     "/de.lproj: " + std::string(std::strerror(EXDEV))}}));
}

namespace {
// Where "/Volumes" is for the stand-ins below: a temporary folder, so that no test writes into the
// machine's own /Volumes.
std::string volumes_stand_in;
std::string on_volumes(int dirfd, const char* path) {
  if (dirfd == AT_FDCWD && std::strncmp(path, "/Volumes/", 9) == 0) return volumes_stand_in + path;
  return path;
}
int open_on_volumes(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, on_volumes(dirfd, path).c_str(), flags, mode);
}
int stat_on_volumes(int dirfd, const char* path, struct stat* st, int flags) {
  return ::fstatat(dirfd, on_volumes(dirfd, path).c_str(), st, flags);
}
int mkdir_on_volumes(int dirfd, const char* path, mode_t mode) {
  return ::mkdirat(dirfd, on_volumes(dirfd, path).c_str(), mode);
}
int rename_on_volumes(int from_dir, const char* from, int to_dir, const char* to) {
  return system_rename_exclusive_at(from_dir, on_volumes(from_dir, from).c_str(), to_dir,
                                    on_volumes(to_dir, to).c_str());
}
}  // namespace

TEST_F(trashing, items_on_a_volume_go_to_its_own_trash) {
  volumes_stand_in = tmp / "root";
  // The four calls are replaced together; if one were left out, it would look at the real /Volumes
  // while the others worked in the temporary folder.
  run.os.open_at = open_on_volumes;
  run.os.stat_at = stat_on_volumes;
  run.os.mkdir_at = mkdir_on_volumes;
  run.os.rename_exclusive_at = rename_on_volumes;
  const std::string volume = "/Volumes/Backup";
  // The code is given and reports the path in `volume`; the files themselves lie under `real`.
  const std::string real = volumes_stand_in + volume;
  make_tree(real, {"apps/X=x"});
  trash_item(run.cx, (volume + "/apps/X").c_str(), run.options.dry_run);
  EXPECT_EQ(read_file(real + "/.Trashes/501/X"), "x");
  EXPECT_EQ(mode_of(real + "/.Trashes"), 0700u);
  EXPECT_EQ(mode_of(real + "/.Trashes/501"), 0700u);
  EXPECT_EQ(run.records(), (record_list{{volume + "/apps/X", "0"}}));
  EXPECT_FALSE(exists(trash));
}

namespace {
ino_t foreign_inode = 0;
// Alters the owner for the one inode chosen by the test; other files keep their true owner.
int fstat_with_a_foreign_owner(int fd, struct stat* st) {
  int rc = ::fstat(fd, st);
  if (rc == 0 && st->st_ino == foreign_inode) st->st_uid = ::geteuid() + 1000;
  return rc;
}
}  // namespace

// A trash folder that someone else could read or change never receives anything: the item stays
// and the reason is logged.
TEST_F(trashing, a_trash_folder_that_is_a_link_or_anothers_is_not_used) {
  make_tree(tmp.path(), {"elsewhere/"});
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), trash.c_str()), 0);
  std::string item = trash_new("a/de.lproj");
  EXPECT_TRUE(exists(item));
  EXPECT_EQ(shell_output("ls -A '" + tmp / "elsewhere" + "'"), "");

  ASSERT_EQ(::unlink(trash.c_str()), 0);
  make_tree(tmp.path(), {"home/.Trash/"});
  struct stat st;
  ASSERT_EQ(::stat(trash.c_str(), &st), 0);
  foreign_inode = st.st_ino;
  run.os.fstat = fstat_with_a_foreign_owner;
  trash_item(run.cx, item.c_str(), run.options.dry_run);
  // The true owner is reported again, so the next refusal can come only from the mode set below.
  run.os.fstat = os_defaults().fstat;

  ASSERT_EQ(::chmod(trash.c_str(), 0777), 0);
  trash_item(run.cx, item.c_str(), run.options.dry_run);
  EXPECT_TRUE(exists(item));
  EXPECT_EQ(shell_output("ls -A '" + trash + "'"), "");
  EXPECT_EQ(captured_run::output(), "");
  std::string failed = "Failed to rename " + item + " to " + trash + "/de.lproj: ";
  // One line for each refusal, in the order link, owner, mode; the same item serves all three
  // because it never moved.
  EXPECT_EQ(captured_run::logs(),
            (std::vector<log_line>{{LOG_WARNING, failed + "the trash folder is a symbolic link or not a folder"},
                                   {LOG_WARNING, failed + "the trash folder belongs to another user"},
                                   {LOG_WARNING, failed + "the trash folder is writable by others"}}));
  // Put right, it is used again.
  ASSERT_EQ(::chmod(trash.c_str(), 0700), 0);
  trash_item(run.cx, item.c_str(), run.options.dry_run);
  EXPECT_FALSE(exists(item));
  EXPECT_EQ(read_file(trash + "/de.lproj"), "x");
}
