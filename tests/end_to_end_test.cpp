// The real binary: command line, record stream, cancellation, deletion and the trash.
#include "mounted_volume.h"
#include "test_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

using namespace pare_test;

namespace {

using strs = std::vector<std::string>;

// Lists `name` under `dirfd` and everything below it, children before parents, through descriptors
// (paths longer than the system takes are listed too).
void list_depth_first(int dirfd, const char* name, const std::string& path, record_list* out) {
  // An entry that cannot be examined is left out without a failure. AT_SYMLINK_NOFOLLOW gives a
  // link its own size, so a dangling link is listed like a good one.
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Each level opens its folder relative to its parent's descriptor, so only one name at a time
    // goes to the system, however long the joined path is. O_NOFOLLOW makes the open fail on a
    // link. A folder that cannot be opened still gets its own row below, just without children.
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd)) {
      // The names are copied out before the recursion, because a later readdir may overwrite the
      // entry that d_name points into.
      std::vector<std::string> names;
      while (const struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      }
      // The stream stays open during the recursion, since the children are opened relative to its
      // descriptor. The walk thus holds one descriptor per level and needs an open-file limit
      // above the depth of the tree.
      for (const std::string& n : names) list_depth_first(::dirfd(dir), n.c_str(), path + "/" + n, out);
      ::closedir(dir);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  // This row is added after the recursion, which puts children before parents. Fifos, sockets and
  // devices get no row.
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))
    out->emplace_back(path, std::to_string(st.st_size));
}

// Every regular file, link and directory at or below `root`, children before parents, with its
// lstat size: the independent view a dry run is compared with.
record_list find_listing(const std::string& root) {
  record_list out;
  // The root is passed both as the name to open and as the path prefix, so the rows start with the
  // same text as the path given to the tool and can be compared with its records directly.
  list_depth_first(AT_FDCWD, root.c_str(), root, &out);
  return out;
}

// Checks that every record comes after the records of everything inside it.
void expect_children_before_parents(const record_list& records) {
  std::set<std::string> seen_dirs;
  // Each record is compared with all later ones, so the cost grows with the square of the count:
  // fine for a few hundred records, slow for tens of thousands.
  for (size_t i = 0; i < records.size(); ++i) {
    for (size_t j = i + 1; j < records.size(); ++j) {
      const std::string& later = records[j].first;
      // The slash added to the earlier path makes the match end at a component: after "t/a",
      // "t/a/x" fails the check and "t/ab" does not. A failed ASSERT leaves only this helper, and
      // the calling test goes on.
      ASSERT_FALSE(later.size() > records[i].first.size() + 1 &&
                   later.compare(0, records[i].first.size() + 1, records[i].first + "/") == 0)
          << later << " reported after its parent " << records[i].first;
    }
  }
}

// "{stem} {h}-{m}-{s}{ext}" or "{stem} {h}-{m}-{s} 2{ext}", with the numbers of a time of day.
bool is_time_stamped(const std::string& name, const std::string& stem, const std::string& ext) {
  // The 6 is the shortest stamp, a space and "1-2-3". Checking the length first keeps the
  // subtractions below from wrapping round on a short name.
  if (name.size() < stem.size() + ext.size() + 6 || name.compare(0, stem.size() + 1, stem + " ") != 0 ||
      name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
    return false;
  // For stem "foo" and ext ".txt", "foo 9-05-07 2.txt" has 17 characters, so 17 - 3 - 1 - 4 = 9
  // are taken from position 4: "9-05-07 2".
  std::string middle = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
  int h, m, sec, used = 0;
  // %n stores how many characters were read and does not count as a conversion, so success is 3
  // and not 4. It is reached only after all three numbers, so `used` is meaningful past this line.
  if (std::sscanf(middle.c_str(), "%2d-%2d-%2d%n", &h, &m, &sec, &used) != 3) return false;
  std::string rest = middle.substr(static_cast<size_t>(used));
  // Seconds may be 60, which a leap second gives. After the numbers only nothing or " 2" is
  // accepted, so a third item with the same stamp would not pass.
  return h < 24 && m < 60 && sec < 61 && (rest.empty() || rest == " 2");
}

// Takes its list by value, so the caller's records keep the order in which they arrived. It is for
// comparisons where only the set of paths and sizes matters.
record_list sorted(record_list r) {
  std::sort(r.begin(), r.end());
  return r;
}

}  // namespace

// Each row is a command line that does no work: standard output must stay empty whether the status
// is 1 or 0. An option that lacks its value at the end of the line is named in the message by its
// short and long form, if it has both.
TEST(end_to_end, unusable_command_lines) {
  struct row {
    strs args;
    int status;
    std::string err;
  } rows[] = {
      {{}, 1, ""},
      {{"-r"}, 1, ""},
      {{"-n", "-r"}, 1, "Argument expected for -r/--root\n"},
      {{"-n", "--thin"}, 1, "Argument expected for --thin\n"},
      {{"-n", "-b"}, 1, "Argument expected for -b/--blacklist\n"},
      {{"--root=/x", "a"}, 0, ""},
      {{"-x", "-r", "/"}, 0, ""},
  };
  for (const row& r : rows) {
    run_result got = run_pare(r.args);
    EXPECT_EQ(got.status, r.status) << testing::PrintToString(r.args);
    EXPECT_EQ(got.err, r.err) << testing::PrintToString(r.args);
    EXPECT_EQ(got.out, "") << testing::PrintToString(r.args);
  }
}

// Fixes the byte format of a record: path, NUL, size in decimal, NUL. The file holds the 12
// characters of "twelve bytes", hence the size "12".
TEST(end_to_end, record_bytes_of_a_deleted_file) {
  temp_dir tmp;
  write_file(tmp / "a", "twelve bytes");
  run_result got = run_pare({"-f", tmp / "a", "-n"});
  // The literal is in two pieces because "\012" in one piece would be read as a single octal
  // escape, a newline.
  static const char tail[] =
      "\0"
      "12\0";
  // The array holds NUL, '1', '2', NUL and the terminator the compiler adds, 5 bytes, so sizeof
  // less 1 keeps the 4 that belong to the record. The length must be passed, or the string would
  // end at the first NUL.
  EXPECT_EQ(got.out, tmp / "a" + std::string(tail, sizeof tail - 1));
  EXPECT_EQ(got.status, 0);
}

// One command line that deletes a listed item, removes a name match and thins a file is run with
// four kinds of standard input. A readable input must stop all three kinds of work before the
// first change, and still give status 0.
TEST(end_to_end, standard_input_decides_cancellation) {
  struct row {
    stdin_mode input;
    bool runs;
  } rows[] = {
      {stdin_mode::empty_file, false},  // a regular file is always readable
      {stdin_mode::data_file, false},
      {stdin_mode::closed, true},  // a closed standard input never cancels
      {stdin_mode::silent_pipe, true},
  };
  for (const row& r : rows) {
    // Each row gets a fresh tree, because the rows that run destroy theirs.
    temp_dir tmp;
    make_tree(tmp.path(), {"d/a=1", "d/b/c=2", "e/de.lproj/x=3"});
    std::string fat = read_file(fixture("fat-i386-ppc-hello"));
    write_file(tmp / "e/universal", fat, 0755);
    run_settings settings;
    settings.input = r.input;
    run_result got = run_pare({"-f", tmp / "d", "-r", tmp / "e", "de.lproj", "--thin", "ppc7400"}, settings);
    EXPECT_EQ(got.status, 0);
    // The seven records are d/a, d/b/c, d/b and d for the listed item, de.lproj/x and de.lproj for
    // the name, and e/universal for the thinning.
    EXPECT_EQ(split_records(got.out).size(), r.runs ? 7u : 0u) << static_cast<int>(r.input);
    EXPECT_EQ(exists(tmp / "d"), !r.runs);
    EXPECT_EQ(exists(tmp / "e/de.lproj"), !r.runs);
    // Both sides are booleans: the file keeps its exact bytes when the run is cancelled and must
    // differ when it is not.
    EXPECT_EQ(read_file(tmp / "e/universal") == fat, !r.runs);
  }
}

TEST(end_to_end, writing_to_standard_input_stops_a_large_deletion) {
  temp_dir tmp;
  make_tree(tmp.path(), {"big/"});
  for (int i = 0; i < 20000; ++i) write_file(tmp / ("big/f" + std::to_string(i)), "x");
  run_settings settings;
  // A record has two NULs, so 200 of them mean that 100 whole records have arrived. This is where
  // the lower bound of 100 below comes from.
  settings.cancel_when = [](const std::string& out) { return std::count(out.begin(), out.end(), '\0') >= 200; };
  run_result got = run_pare({"-f", tmp / "big"}, settings);
  size_t records = split_records(got.out).size();
  EXPECT_GE(records, 100u);
  // Fewer than 20,000 records shows that the stop was heard before the work ran out. If it fails
  // on a very fast machine, the tree may be too small for the stop to arrive in time.
  EXPECT_LT(records, 20000u);
  int left = std::atoi(shell_output("ls '" + tmp / "big" + "' | wc -l").c_str());
  // The folder itself cannot have gone while files remain in it, so each record stands for one
  // file, and files left plus records must make 20,000.
  EXPECT_EQ(static_cast<size_t>(left), 20000 - records);
  EXPECT_EQ(got.status, 0);
}

// Eight workers stopped halfway: every worker hears the stop, everything reported is gone, and
// everything not reported is still there.
TEST(end_to_end, a_stop_reaches_every_worker_and_what_went_is_reported) {
  temp_dir tmp;
  strs args = {"--jobs", "8"};
  // Four separate trees are given as four listed items, so that there is work to share among the
  // workers.
  for (unsigned seed : {21u, 22u, 23u, 24u}) {
    make_generated_tree(tmp / ("t" + std::to_string(seed)), seed);
    args.insert(args.end(), {"-f", tmp / ("t" + std::to_string(seed))});
  }
  // Must be taken before the run: it is the only account of what existed, and the last loop uses
  // it to find things that went without a record.
  record_list before = find_listing(tmp.path());
  run_settings settings;
  // 600 NULs are 300 records, the lower bound checked below.
  settings.cancel_when = [](const std::string& out) { return std::count(out.begin(), out.end(), '\0') >= 600; };
  run_result got = run_pare(args, settings);
  EXPECT_EQ(got.status, 0);
  std::set<std::string> reported;
  for (const auto& [path, size] : split_records(got.out)) {
    // insert() returns false in `second` for a path that is already in the set, which exposes two
    // workers reporting the same item.
    EXPECT_TRUE(reported.insert(path).second) << path << " reported twice";
    EXPECT_FALSE(exists(path)) << path << " reported, and still there";
  }
  EXPECT_GE(reported.size(), 300u);
  // One is taken off because the listing starts at the temporary folder itself, which is not among
  // the items to delete.
  EXPECT_LT(reported.size(), before.size() - 1);
  for (const auto& [path, size] : before) {
    if (reported.count(path) == 0) {
      EXPECT_TRUE(exists(path)) << path << " gone without a record";
    }
  }
}

// The names hold spaces, a newline, leading dots, three dots and 255-byte components. NUL is the
// separator of the stream, so none of them may break a record in two.
TEST(end_to_end, dry_run_matches_an_independent_listing_of_awkward_names) {
  temp_dir tmp;
  std::string long_name(255, 'L');
  make_tree(tmp.path(), {"t/with space/a b=12", "t/new\nline/x=123", "t/.hidden/.dot=1",
                         "t/.../three dots=", "t/" + long_name + "/" + long_name + "=long", "t/link->with space",
                         "t/dangling->nowhere", "t/empty/"});
  make_deep_tree(tmp / "t", "nested_directory", 120);  // about 2,000 bytes of path
  run_result got = run_pare({"-n", "-f", tmp / "t"});
  record_list records = split_records(got.out);
  record_list expected = find_listing(tmp / "t");
  // Guards against comparing two short or empty lists. The named entries make 14 rows with t
  // itself, and the deep tree adds 120 folders and its leaf, 135 in all.
  ASSERT_GT(expected.size(), 130u);
  EXPECT_EQ(sorted(records), sorted(expected));
  expect_children_before_parents(records);
  // The option -n only reports, so the files must still be there.
  EXPECT_TRUE(exists(tmp / "t/with space/a b"));
}

TEST(end_to_end, deletion_leaves_special_files_unreadable_trees_and_link_targets) {
  // Root passes over permission bits, so the locked folders would not stop it. Root is needed here
  // only to hand the tree to another user and start the tool as that user.
  if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as another user, so that permissions apply";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  temp_dir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  make_tree(tmp.path(), {"outside/keep=k", "t/fifo_dir/a=aa", "t/locked_empty/", "t/locked_full/inner=i",
                         "t/link->../outside", "t/file=12345"});
  // The fifo must survive the run, and it in turn keeps fifo_dir and t from being empty.
  ASSERT_EQ(::mkfifo((tmp / "t/fifo_dir/fifo").c_str(), 0644), 0);
  shell_output("chown -R nobody '" + tmp / "t" + "'");
  ::chmod((tmp / "t/locked_empty").c_str(), 0);
  ::chmod((tmp / "t/locked_full").c_str(), 0);
  // Sizes of folders and links are up to the file system, so they are measured rather than written
  // down. The list below calls this before the run, while the items still exist.
  auto size_of = [](const std::string& p) {
    struct stat st;
    ::lstat(p.c_str(), &st);
    return std::to_string(st.st_size);
  };
  // Neither t nor t/fifo_dir is expected, as both still hold something. The locked empty folder
  // goes although its mode is 0, because removing it needs rights on its parent only. The full one
  // cannot be listed, so its file stays.
  record_list expected = {{tmp / "t/fifo_dir/a", "2"},
                          {tmp / "t/locked_empty", size_of(tmp / "t/locked_empty")},
                          {tmp / "t/link", size_of(tmp / "t/link")},
                          {tmp / "t/file", "5"}};
  run_settings settings;
  settings.run_as_uid = static_cast<long>(nobody->pw_uid);
  // Too few arguments: status 1 when the binary can be run at all by that user.
  if (run_pare({}, settings).status != 1) GTEST_SKIP() << "the build folder is closed to " << nobody->pw_name;
  // Deletion carries on past what it cannot remove: the items beside the fifo and the locked
  // folder must still go.
  run_result got = run_pare({"-f", tmp / "t"}, settings);
  EXPECT_EQ(sorted(split_records(got.out)), sorted(expected));
  EXPECT_TRUE(exists(tmp / "t/fifo_dir/fifo"));
  EXPECT_TRUE(exists(tmp / "t/locked_full/inner"));
  EXPECT_FALSE(exists(tmp / "t/locked_empty"));
  EXPECT_FALSE(exists(tmp / "t/link"));
  EXPECT_FALSE(exists(tmp / "t/file"));
  // The link pointed at this folder. Only the link itself may be removed, never what it leads to.
  EXPECT_EQ(read_file(tmp / "outside/keep"), "k");
}

// A walk that kept one descriptor per level would run out at 128 of the 400 levels, and one that
// passed whole paths to the system would fail too: 400 times 21 bytes is 8,400, above the 4,096 of
// Linux's PATH_MAX.
TEST(end_to_end, a_tree_deeper_than_the_open_file_limit_is_deleted_whole) {
  temp_dir tmp;
  make_tree(tmp.path(), {"deep/"});
  // 400 levels of 20-byte names: deeper than the limit below, and longer than any path buffer.
  make_deep_tree(tmp / "deep", "a_rather_long_name__", 400);
  run_settings settings;
  settings.open_file_limit = 128;
  run_result got = run_pare({"-f", tmp / "deep"}, settings);
  // 400 folders, the leaf at the bottom and "deep" itself.
  EXPECT_EQ(split_records(got.out).size(), 402u);
  EXPECT_FALSE(exists(tmp / "deep"));
}

TEST(end_to_end, name_phase_removes_matches_under_every_root) {
  temp_dir tmp;
  make_tree(tmp.path(), {"A/X.app/Contents/Resources/de.lproj/l=1", "A/X.app/Contents/Resources/en.lproj/l=1",
                         "B/fr.lproj/", "B/keep/fr.lproj/"});
  // Both names are looked for under both roots. B/keep is shielded by -x, so of the two fr.lproj
  // folders only the one directly in B may go.
  run_result got = run_pare({"-r", tmp / "A", "-r", tmp / "B", "-x", tmp / "B/keep", "de.lproj", "fr.lproj"});
  record_list records = split_records(got.out);
  // An ASSERT, because the lines below index into the list. They also fix the order: contents
  // before their folder, and the first root's matches before the second's.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].first, tmp / "A/X.app/Contents/Resources/de.lproj/l");
  EXPECT_EQ(records[1].first, tmp / "A/X.app/Contents/Resources/de.lproj");
  EXPECT_EQ(records[2].first, tmp / "B/fr.lproj");
  EXPECT_TRUE(exists(tmp / "A/X.app/Contents/Resources/en.lproj"));
  EXPECT_TRUE(exists(tmp / "B/keep/fr.lproj"));
}

TEST(end_to_end, name_walk_makes_no_stat_call_per_file) {
  // The trial run asks whether tracing works at all, since containers often forbid it. The output
  // must be exactly "0" and a newline, so any warning from strace also leads to a skip.
  if (!have_program("strace") || shell_output("strace -f -o /dev/null true 2>&1; echo $?") != "0\n")
    GTEST_SKIP() << "strace cannot trace here";
  temp_dir tmp;
  // A forest of 100,000 entries: 1,000 directories of 99 files each.
  ASSERT_EQ(::mkdir((tmp / "forest").c_str(), 0755), 0);
  // 1,000 folders with 99 files each make 100,000 entries. The files are created empty with a bare
  // open and close.
  for (int d = 0; d < 1000; ++d) {
    std::string dir = tmp / ("forest/" + std::to_string(d));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int f = 0; f < 99; ++f) ::close(::open((dir + "/" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644));
  }
  // The trace is written beside the forest and not inside it, so it does not become part of the
  // tree being walked.
  std::string trace = tmp / "trace";
  run_settings settings;
  // LeakSanitizer cannot run under a tracer; it has nothing to do with what is counted here.
  settings.wrapper = {
      "env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "--seccomp-bpf", "-c", "-o", trace, "-e", "trace=%stat"};
  // The name matches nothing, so nothing is pruned or removed and the walk has to pass every
  // entry.
  run_result got = run_pare({"-r", tmp / "forest", "nothing_matches"}, settings);
  ASSERT_EQ(got.status, 0) << got.err;
  // One directory open (and at most a few calls) per directory, none per file.
  EXPECT_LT(strace_total_calls(read_file(trace)), 1000) << read_file(trace);
}

TEST(end_to_end, trashing_as_root_into_roots_own_trash) {
  if (::geteuid() != 0) GTEST_SKIP() << "moves items into root's own trash";
  if (std::getenv("PARE_TEST_PRIVATE_HOME") == nullptr)
    GTEST_SKIP() << "root's home is not this run's own here (see private_mounts.cpp)";
  struct passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  std::string home = root->pw_dir;
  // The process id keeps the names of this run apart from others in the same trash, and the
  // clean-up at the end matches on it.
  std::string stem = "pare-e2e-" + std::to_string(::getpid());
  std::string work = home + "/." + stem;
  // Three files share one name on purpose: the first keeps it in the trash, and the other two must
  // be given new ones.
  make_tree(work, {"1/" + stem + ".txt=one", "2/" + stem + ".txt=two", "3/" + stem + ".txt=three",
                   "apps/X.app/Contents/Resources/" + stem + ".lproj/l=strings"});
  run_result got = run_pare({"-t", "-f", work + "/1/" + stem + ".txt", "-f", work + "/2/" + stem + ".txt", "--file",
                             work + "/3/" + stem + ".txt", "-r", work + "/apps", stem + ".lproj"});
  // A trashed item is one record with size "0". The folder is moved whole, so the file inside it
  // gets no record, unlike in a deletion.
  EXPECT_EQ(split_records(got.out), (record_list{{work + "/1/" + stem + ".txt", "0"},
                                                 {work + "/2/" + stem + ".txt", "0"},
                                                 {work + "/3/" + stem + ".txt", "0"},
                                                 {work + "/apps/X.app/Contents/Resources/" + stem + ".lproj", "0"}}));
  std::string trash = home + "/.Trash";
  EXPECT_EQ(read_file(trash + "/" + stem + ".txt"), "one");
  EXPECT_EQ(read_file(trash + "/" + stem + ".lproj/l"), "strings");
  // The space at the end of the pattern leaves out "<stem>.txt" and "<stem>.lproj", which kept
  // their names.
  std::string listing = shell_output("ls '" + trash + "' | grep '^" + stem + " '");  // the time-stamped ones
  int stamped_count = 0;
  // Takes one line at a time up to each newline. An empty listing runs the loop zero times and is
  // then caught by the count below.
  for (size_t at = 0, nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string name = listing.substr(at, nl - at);
    EXPECT_TRUE(is_time_stamped(name, stem, ".txt")) << name;
    ++stamped_count;
  }
  EXPECT_EQ(stamped_count, 2);
  // The quote closes before the star, so the shell expands it and every item with this stem goes
  // from the trash, stamped or not.
  shell_output("rm -rf '" + work + "' '" + trash + "/" + stem + "'*");
}

namespace {
// A folder of `count` empty files, made quickly by the shell.
std::string many_files(const temp_dir& tmp, int count) {
  std::string dir = tmp / "many";
  int status;
  // The commands are joined with &&, so if the folder cannot be made or entered, no files are
  // created anywhere else. xargs packs many names into each touch, which is far quicker than
  // opening the files one by one.
  shell_output("mkdir '" + dir + "' && cd '" + dir + "' && seq " + std::to_string(count) + " | xargs touch", &status);
  EXPECT_EQ(status, 0);
  return dir;
}
}  // namespace

// A Linux pipe holds 64 KiB by default, and 20,001 records need several times that. With a late
// reader the pipe fills, and a non-blocking write then takes part of the data or none, so the tool
// has to keep the rest and try again.
TEST(end_to_end, a_non_blocking_pipe_read_late_gets_every_record_whole) {
  temp_dir tmp;
  std::string dir = many_files(tmp, 20000);
  run_settings settings;
  settings.nonblocking_stdout = true;
  settings.read_delay_ms = 300;
  run_result got = run_pare({"-n", "-f", dir}, settings);
  EXPECT_EQ(got.status, 0);
  record_list records = split_records(got.out);
  // A lost or cut record would change the number of fields and so the count: 20,000 files and
  // their folder.
  ASSERT_EQ(records.size(), 20001u);
  EXPECT_EQ(records.back().first, dir);
  // The last record is left out because it is the folder, whose size need not be 0. Writing i + 1
  // < size() instead of i < size() - 1 avoids wrapping round on an empty list.
  for (size_t i = 0; i + 1 < records.size(); ++i) ASSERT_EQ(records[i].second, "0") << records[i].first;
}

// A tool that waited only for room in the pipe would never notice its standard input here. The
// stop has to be heard during that wait.
TEST(end_to_end, a_stop_is_heard_while_the_reader_has_stalled) {
  temp_dir tmp;
  std::string dir = many_files(tmp, 20000);
  run_settings settings;
  settings.nonblocking_stdout = true;
  settings.read_delay_ms = 100;
  settings.stop_while_stalled = true;
  run_result got = run_pare({"-n", "-f", dir}, settings);
  EXPECT_EQ(got.status, 0) << "the tool did not stop while its reader was stalled";
  record_list records = split_records(got.out);  // whole records only
  // Fewer than all 20,001 records shows that the run was cut short; more than none shows that it
  // had begun to write before the stop.
  EXPECT_LT(records.size(), 20001u);
  EXPECT_GT(records.size(), 0u);
}

namespace {
// Gives an empty string for 0 times, which the test below relies on for the top folder's own path.
std::string repeat(const std::string& part, int times) {
  std::string out;
  out.reserve(part.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out += part;
  return out;
}
}  // namespace

// A recursive walk would have about 209 bytes of stack per level here (1,048,576 / 5,000), and one
// that kept every folder open would need 5,000 descriptors instead of 256.
TEST(end_to_end, a_tree_5000_deep_is_deleted_whole_under_tight_limits) {
  temp_dir tmp;
  make_tree(tmp.path(), {"deep/"});
  make_deep_tree(tmp / "deep", "d", 5000);
  run_settings settings;
  settings.open_file_limit = 256;
  settings.hard_open_file_limit = true;
  settings.stack_limit_kb = 1024;
  run_result got = run_pare({"-f", tmp / "deep"}, settings);
  record_list records = split_records(got.out);
  // The leaf, 5,000 folders named "d" and "deep" itself. The tool's messages are printed if the
  // count is wrong.
  ASSERT_EQ(records.size(), 5002u) << got.err;
  EXPECT_EQ(records[0], (std::pair<std::string, std::string>{tmp / "deep" + repeat("/d", 5000) + "/leaf", "4"}));
  // Record i must be the folder 5001 - i levels below "deep": i = 1 is the deepest, with 5,000
  // times "/d", and i = 5001 is "deep" itself with none.
  for (int i = 1; i <= 5001; ++i) {
    ASSERT_EQ(records[static_cast<size_t>(i)].first, tmp / "deep" + repeat("/d", 5001 - i)) << i;
  }
  EXPECT_FALSE(exists(tmp / "deep"));
}

// With 1,024 KB of stack and 100,000 levels there are about 10 bytes per level, so no walk may use
// the call stack for its depth. The name walk, the thinning walk and the deletion are each tried
// on the same tree, the deletion last because it destroys it.
TEST(end_to_end, a_tree_100000_deep_is_walked_and_deleted_on_a_small_stack) {
  temp_dir tmp(true);
  make_tree(tmp.path(), {"deep/"});
  make_deep_tree(tmp / "deep", "d", 100000);
  run_settings settings;
  settings.stack_limit_kb = 1024;
  // The file at the bottom is called "leaf", yet no record is expected. The run has to go down the
  // whole tree and leave it as it is for the two after it.
  run_result names = run_pare({"-r", tmp / "deep", "leaf"}, settings);
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(names.out, "");
  run_result thinning = run_pare({"-r", tmp / "deep", "--thin", "ppc"}, settings);
  EXPECT_EQ(thinning.status, 0);
  EXPECT_EQ(thinning.out, "");
  // Its records would be gigabytes of paths: they go to /dev/null, and the tree must be gone.
  int status;
  // Started by the shell and not through run_pare, which would collect the output in memory.
  // Standard input is closed, since a closed one never cancels, while a readable one would stop
  // the deletion.
  shell_output("ulimit -s 1024 && '" + std::string(PARE_BINARY) + "' -f '" + tmp / "deep" + "' <&- >/dev/null",
               &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(exists(tmp / "deep"));
}

// Deletion reads a directory's whole listing before it removes the first entry, so no file system
// can skip entries that follow a removed one.
TEST(end_to_end, deletion_lists_a_directory_whole_before_removing_from_it) {
  // The order of system calls can be seen only from outside the process, so the test needs strace
  // and is skipped where a trial run fails.
  if (!have_program("strace") || shell_output("strace -f -o /dev/null true 2>&1; echo $?") != "0\n")
    GTEST_SKIP() << "strace cannot trace here";
  temp_dir tmp;
  make_tree(tmp.path(), {"wide/"});
  // Long names, so that the listing takes several reads.
  for (int i = 0; i < 3000; ++i) write_file(tmp / ("wide/" + std::string(40, 'n') + std::to_string(i)), "");
  std::string trace = tmp / "trace";
  run_settings settings;
  // Only the calls that read a listing and those that remove an entry are traced, so the order of
  // lines in the trace is the order of the two phases.
  settings.wrapper = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-o", trace,
                      "-e",  "trace=getdents64,unlinkat"};
  run_result got = run_pare({"-f", tmp / "wide"}, settings);
  EXPECT_EQ(split_records(got.out).size(), 3001u);
  std::istringstream lines(read_file(trace));
  // The line number n serves as the clock, and -1 means that the event has not been seen yet.
  int listing_reads = 0, end_of_listing = -1, first_removal = -1, n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    std::string call = strace_call_text(line);
    if (call.rfind("getdents64(", 0) == 0) {
      ++listing_reads;
      // getdents64 returns 0 once the listing is used up, so the first such line marks its end.
      // Only the end of the text is compared, because the arguments before it vary.
      if (call.size() > 4 && call.compare(call.size() - 4, 4, " = 0") == 0 && end_of_listing < 0) end_of_listing = n;
    }
    if (call.rfind("unlinkat(", 0) == 0 && first_removal < 0) first_removal = n;
  }
  // At least two reads with entries and the one that returns 0. With fewer, the listing would have
  // come in one piece and the test would show nothing about the order.
  EXPECT_GE(listing_reads, 3);
  // Without this check a listing that was never finished would leave -1, which is smaller than any
  // line number and would pass the comparison below.
  ASSERT_GE(end_of_listing, 0);
  EXPECT_LT(end_of_listing, first_removal);
}

// ---- options for a controlling program ------------------------------------------------------------

namespace {

// Runs the tool with descriptors set up by the shell first, such as "3< <(cat F) 4>L".
run_result run_pare_with(const std::string& redirections, const strs& args, run_settings settings = {}) {
  // With bash -c the first word after the script is $0 and the others are "$@", so the script runs
  // the command line placed after it. exec puts the tool in the shell's place with the descriptors
  // already set up. Any wrapper the caller had set is overwritten. bash is needed because plain sh
  // may lack <( ).
  settings.wrapper = {"bash", "-c", "exec \"$0\" \"$@\" " + redirections};
  return run_pare(args, settings);
}

// What the tool wrote to its log descriptor: each message as {priority, text}, each trash move as
// {"trash", item, destination}.
std::vector<strs> log_fd_entries(const std::string& bytes) {
  // First the bytes are cut at each NUL, then the fields are grouped. "trash", "/a", "/b", "3",
  // "text" become {"trash", "/a", "/b"} and {"3", "text"}.
  strs fields;
  for (size_t at = 0, nul; (nul = bytes.find('\0', at)) != std::string::npos; at = nul + 1)
    fields.push_back(bytes.substr(at, nul - at));
  std::vector<strs> entries;
  for (size_t i = 0; i < fields.size();) {
    // The first field decides the length of an entry: a trash move has three fields, a message
    // two.
    size_t n = fields[i] == "trash" ? 3 : 2;
    // Checked before the iterators are formed, as they would run past the end. The entries read so
    // far are still returned, so the caller's comparison shows them too.
    if (i + n > fields.size()) {
      ADD_FAILURE() << "a cut entry in the log descriptor's bytes";
      break;
    }
    entries.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i),
                         fields.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  // Bytes after the last NUL never became a field above, so an unfinished tail has to be noticed
  // here.
  if (!bytes.empty() && bytes.back() != '\0') ADD_FAILURE() << "the log descriptor's bytes end without a NUL";
  return entries;
}

// The temporary folder without any link in its path (it may lie behind one, as on macOS).
std::string real_path(const std::string& path) {
  // realpath writes up to PATH_MAX bytes into a buffer it is given. Tests with --strict-paths
  // start from this path, because a link in the temporary folder's own path would be refused
  // before the case under test is reached.
  char resolved[PATH_MAX];
  EXPECT_NE(::realpath(path.c_str(), resolved), nullptr) << path;
  return resolved;
}

// Gives the decimal DEV:INO form that --root-id and --item-id take. With lstat, a link is
// identified as itself and not as its target.
std::string id_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

// The same generated tree twice, on disk: removed by one thread, and by eight workers (matches at
// several depths, a listed item inside a root, files the system refuses to remove): the same bytes
// on standard output, and find sees the same left.
TEST(end_to_end, eight_workers_write_the_records_of_one_thread_byte_for_byte) {
  temp_dir tmp;
  // Only the name of the copy differs between the two command lines. t/sub2 is given as an item
  // and also lies inside the root t, so two phases of the work meet in one tree.
  auto args = [&tmp](const std::string& copy) {
    return strs{"-f", tmp / copy + "/t/sub2", "-r", tmp / copy + "/t", "de.lproj", "sub3"};
  };
  for (const char* copy : {"one", "par"}) {
    // The same seed, 11, gives both copies the same contents.
    make_generated_tree(tmp / copy + "/t", 11);
    // Kept by the system: a file that may not be unlinked keeps its folders, on both runs alike.
    make_tree(tmp / copy, {"t/sub1/de.lproj/kept="});
    // Errors are thrown away, because chattr needs root and a file system that knows the flag.
    // Where it fails, the file can be removed on both runs and the comparison still holds.
    shell_output("chattr +i '" + tmp / copy + "/t/sub1/de.lproj/kept' 2>/dev/null");
  }
  run_result one = run_pare(args("one"));
  strs with_jobs = args("par");
  with_jobs.insert(with_jobs.begin(), {"--jobs", "8"});
  run_result par = run_pare(with_jobs);
  // The flag must come off before the test ends, or the temporary folder could not be deleted.
  shell_output("chattr -i '" + tmp / "one/t/sub1/de.lproj/kept' '" + tmp / "par/t/sub1/de.lproj/kept' 2>/dev/null");
  EXPECT_EQ(par.status, 0);
  EXPECT_EQ(par.err, "");
  EXPECT_GT(split_records(one.out).size(), 500u);
  std::string renamed = par.out;
  const std::string from = tmp / "par", to = tmp / "one";
  // The two outputs differ in the copy's path, so each ".../par" is turned into ".../one" before
  // the comparison. The position moves past the inserted text, so it is not searched again.
  for (size_t at = 0; (at = renamed.find(from, at)) != std::string::npos; at += to.size())
    renamed.replace(at, from.size(), to);
  // Compared inside EXPECT_TRUE, so a difference does not print two very long streams. Byte
  // equality also covers the order of the records.
  EXPECT_TRUE(renamed == one.out) << "the streams differ";
  record_list left_one = find_listing(tmp / "one"), left_par = find_listing(tmp / "par");
  // Every listed path begins with the folder it was listed from, so replacing the first
  // from.size() characters is enough.
  for (auto& [path, size] : left_par) path.replace(0, from.size(), to);
  EXPECT_EQ(sorted(left_par), sorted(left_one));
  EXPECT_GT(left_one.size(), 1u);
}

// Where workers could differ from one thread, they do not: a listed item whose path runs through
// one before it (a link inside it, then ".."; a link, then the link with a slash), and a limit of
// open files too low for eight walks at once.
TEST(end_to_end, workers_remove_what_one_thread_removes_where_paths_and_descriptors_are_tight) {
  // Each row builds its tree under a folder b and gives the command line for it. Both functions
  // run once per copy, so they must depend on nothing but b.
  struct row {
    const char* what;
    std::function<void(const std::string&)> make;
    std::function<strs(const std::string&)> args;
    long open_files;
  } rows[] = {
      {"a link inside an earlier item, then ..",
       [](const std::string& b) {
         // Z/LB2 leads to A/B, so Z/LB2/.. is A as long as the link exists. Once Z has been
         // removed in its turn, that path leads nowhere and A stays. A worker that looked up the
         // second item too early would delete A.
         make_tree(b, {"Z/z1=1", "Z/z2=2", "A/keep=k", "A/B/f=f", "Z/LB2->../A/B"});
       },
       [](const std::string& b) {
         return strs{"-f", b + "/Z", "-f", b + "/Z/LB2/.."};
       },
       0},
      {"a link, then the link with a slash",
       [](const std::string& b) {
         // "L" names the link and "L/" the folder D behind it. With the link removed first, the
         // second path finds nothing and D stays; in the other order D would be lost.
         make_tree(b, {"D/d1=1", "D/E/d2=2", "L->D"});
       },
       [](const std::string& b) {
         return strs{"-f", b + "/L", "-f", b + "/L/"};
       },
       0},
      {"thirty matches of deep folders under 32 open files",
       [](const std::string& b) {
         // Each match M has two branches of 12 further levels. Eight walks that each kept M, s0
         // and twelve folders open would need 8 x 14 = 112 descriptors, far over 32.
         for (int m = 0; m < 30; ++m) {
           const std::string top = "p" + std::to_string(m) + "/M/";
           make_tree(b, {top + "f=1", top + "s0/f=2", top + "s1/f=3"});
           for (const char* s : {"s0", "s1"}) make_deep_tree(b + "/" + top + s, "d", 12);
         }
       },
       [](const std::string& b) {
         return strs{"-r", b, "M"};
       },
       32},
  };
  for (const row& r : rows) {
    temp_dir tmp;
    run_settings settings;
    settings.open_file_limit = r.open_files;
    std::map<std::string, run_result> got;
    for (const char* copy : {"one", "par"}) {
      r.make(tmp / copy);
      strs args = r.args(tmp / copy);
      // The copy "one" runs without --jobs and is the reference that the run with eight workers is
      // measured against.
      if (std::string(copy) == "par") args.insert(args.begin(), {"--jobs", "8"});
      got[copy] = run_pare(args, settings);
    }
    std::string renamed = got["par"].out;
    const std::string from = tmp / "par", to = tmp / "one";
    for (size_t at = 0; (at = renamed.find(from, at)) != std::string::npos; at += to.size())
      renamed.replace(at, from.size(), to);
    // Two empty outputs would be equal as well, so the reference run must have removed something.
    EXPECT_FALSE(got["one"].out.empty()) << r.what;
    EXPECT_TRUE(renamed == got["one"].out) << r.what << ": the streams differ";
    EXPECT_EQ(got["par"].err, got["one"].err) << r.what;
    record_list left_one = find_listing(tmp / "one"), left_par = find_listing(tmp / "par");
    for (auto& [path, size] : left_par) path.replace(0, from.size(), to);
    // Equal records could still hide a wrong removal that nobody reported, so what is left on disk
    // is compared too.
    EXPECT_EQ(sorted(left_par), sorted(left_one)) << r.what;
  }
}

// A stop while the reader has stalled: the records of all the workers removed still come once it
// reads again.
TEST(end_to_end, a_stop_while_the_reader_stalls_loses_no_record_of_the_workers) {
  temp_dir tmp;
  // 40 matches of 100 files each, spread over five subfolders by f % 5: f7 lands in s2. That gives
  // the workers many separate pieces of work and more records than they can finish unnoticed.
  for (int m = 0; m < 40; ++m) {
    const std::string top = "p" + std::to_string(m) + "/M/";
    std::vector<std::string> files;
    for (int f = 0; f < 100; ++f) files.push_back(top + "s" + std::to_string(f % 5) + "/f" + std::to_string(f));
    make_tree(tmp / "t", files);
  }
  // Taken before the run. An item counts as gone below if it is in this listing and no longer in
  // the one made afterwards.
  record_list before = find_listing(tmp / "t");
  run_settings settings;
  settings.nonblocking_stdout = true;
  settings.stop_while_stalled = true;
  settings.read_delay_ms = 300;
  settings.read_after_stop_ms = 500;
  run_result r = run_pare({"--jobs", "8", "-r", tmp / "t", "M"}, settings);
  std::set<std::string> reported;
  for (const auto& [path, bytes] : split_records(r.out)) reported.insert(path);
  std::set<std::string> left;
  for (const auto& [path, size] : find_listing(tmp / "t")) left.insert(path);
  size_t gone = 0;
  for (const auto& [path, size] : before) {
    // What is still there is judged by the second loop. Together the two loops demand that the
    // removed items and the reported ones are the same set.
    if (left.count(path) != 0) continue;
    ++gone;
    EXPECT_EQ(reported.count(path), 1u) << path << " was removed and not reported";
  }
  for (const std::string& path : reported) EXPECT_EQ(left.count(path), 0u) << path << " was reported and is there";
  // If the stop came before anything was removed, both loops would pass without testing anything.
  EXPECT_GT(gone, 0u);
}

TEST(end_to_end, controlling_options_refused_before_anything_is_done) {
  temp_dir tmp;
  make_tree(tmp.path(), {"a/de.lproj/"});
  struct row {
    strs args;
    std::string err;
  } rows[] = {
      {{"-n", "--root-id"}, "Argument expected for --root-id\n"},
      {{"-r", tmp / "a", "de.lproj", "--log-fd", "1"},
       "Descriptor 1 cannot be used for --log-fd: 0, 1 and 2 are standard input, output and error\n"},
      {{"-r", tmp / "a", "de.lproj", "--root-id", "12"}, "Invalid value for --root-id: 12 (expected DEV:INO)\n"},
      {{"-r", tmp / "a", "de.lproj", "--args-from", "9"},
       "Cannot read arguments from descriptor 9: Bad file descriptor\n"},
      {{"-r", tmp / "a", "de.lproj", "--jobs", "0"},
       "Invalid value for --jobs: 0 (expected a number of workers from 1 to 64)\n"},
      {{"-r", tmp / "a", "de.lproj", "--jobs", "1000"},
       "Invalid value for --jobs: 1000 (expected a number of workers from 1 to 64)\n"},
  };
  for (const row& r : rows) {
    run_result got = run_pare(r.args);
    EXPECT_EQ(got.status, 1) << testing::PrintToString(r.args);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.out, "");
    // The folder is shared by all rows, so it has to survive each of them in turn.
    EXPECT_TRUE(exists(tmp / "a/de.lproj"));
  }
}

TEST(end_to_end, a_root_that_is_a_link_is_refused_under_strict_paths_and_followed_without) {
  temp_dir tmp;
  const std::string base = real_path(tmp.path());
  struct row {
    bool strict;
    bool removed;
    // The one message expected, as priority and text; empty means that the log must stay empty.
    strs log;
  } rows[] = {
      {false, true, {}},
      {true, false, {"3", base + "/R: not reached: " + base + "/R is a symbolic link"}},
  };
  for (const row& r : rows) {
    // Built again for each row, because the row before may have removed part of it and the
    // clean-up at the end of the loop removes the rest.
    make_tree(base, {"real/de.lproj/x=1", "R->real"});
    strs args = {"-r", base + "/R", "de.lproj", "--log-fd", "4"};
    if (r.strict) args.push_back("--strict-paths");
    run_result got = run_pare_with("4>'" + base + "/log'", args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(exists(base + "/real/de.lproj"), !r.removed) << r.strict;
    // Left empty when the root is refused. Otherwise the records carry the path as it was given,
    // through R and not through "real". The folder's size depends on the file system, so it is
    // copied from the last record and only its path is checked.
    record_list expected;
    if (r.removed)
      expected = {{base + "/R/de.lproj/x", "1"}, {base + "/R/de.lproj", split_records(got.out).back().second}};
    EXPECT_EQ(split_records(got.out), expected) << r.strict;
    // An empty message list must become no entry at all; pushing r.log as it is would expect one
    // entry without fields.
    std::vector<strs> log;
    if (!r.log.empty()) log.push_back(r.log);
    EXPECT_EQ(log_fd_entries(read_file(base + "/log")), log) << r.strict;
    shell_output("rm -rf '" + base + "/real' '" + base + "/R' '" + base + "/log'");
  }
}

TEST(end_to_end, strict_listed_items_are_reached_without_links_above_them) {
  temp_dir tmp;
  const std::string base = real_path(tmp.path());
  make_tree(base, {"real/file=12345", "real/kept=k", "L->real", "M->real/kept", "plain/gone=1"});
  // Has to exist before the tool starts, so that messages sent during the run are received.
  syslog_listener syslog;
  run_result got =
      run_pare_with("4>'" + base + "/log'", {"--strict-paths", "--log-fd", "4", "-f", base + "/L/file", "-f",
                                             base + "/M", "-f", "relative/x", "-f", base + "/plain/gone"});
  EXPECT_EQ(got.status, 0) << got.err;
  // Above the last component no link is followed; the last one is removed as it is, a link as a link.
  EXPECT_TRUE(exists(base + "/real/file"));
  // M is itself a link and the last component, so the link is removed while real/kept, its target,
  // keeps its contents.
  EXPECT_FALSE(exists(base + "/M"));
  EXPECT_EQ(read_file(base + "/real/kept"), "k");
  EXPECT_FALSE(exists(base + "/plain/gone"));
  // Only M and plain/gone. The refused items leave no record, just a message in the log, and do
  // not change the status.
  EXPECT_EQ(split_records(got.out).size(), 2u);
  std::vector<strs> expected = {{"3", base + "/L/file: not reached: " + base + "/L is a symbolic link"},
                                {"3", "relative/x: not reached: not an absolute path"}};
  EXPECT_EQ(log_fd_entries(read_file(base + "/log")), expected);
  // The same messages, in the same order, reached the system log.
  if (syslog.available()) {
    std::vector<log_line> lines;
    for (const strs& e : expected) lines.push_back({std::stoi(e[0]), e[1]});
    EXPECT_EQ(syslog.messages(), lines);
  }
}

TEST(end_to_end, a_root_or_item_that_is_not_the_planned_one_is_left_alone) {
  for (bool strict : {false, true}) {
    temp_dir tmp;
    const std::string base = real_path(tmp.path());
    make_tree(base, {"A/de.lproj/", "B/de.lproj/", "C/de.lproj/", "f=1", "g=2"});
    // Each identity follows the root or item it belongs to. A is given B's and f is given g's, so
    // both must be refused; C and g are given their own and must go.
    strs args = {"-r",        base + "/A",        "--root-id", id_of(base + "/B"), "-r",        base + "/C",
                 "--root-id", id_of(base + "/C"), "-f",        base + "/f",        "--item-id", id_of(base + "/g"),
                 "-f",        base + "/g",        "--item-id", id_of(base + "/g"), "de.lproj",  "--log-fd",
                 "4"};
    if (strict) args.push_back("--strict-paths");
    run_result got = run_pare_with("4>'" + base + "/log'", args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(exists(base + "/A/de.lproj")) << strict;
    EXPECT_FALSE(exists(base + "/C/de.lproj")) << strict;
    EXPECT_TRUE(exists(base + "/f")) << strict;
    EXPECT_FALSE(exists(base + "/g")) << strict;
    // The item f comes before the root A in the log although the roots stand first on the command
    // line, because listed items are handled before the walk for names.
    EXPECT_EQ(log_fd_entries(read_file(base + "/log")),
              (std::vector<strs>{{"3", base + "/f: not reached: it is no longer the item that was planned"},
                                 {"3", base + "/A: not reached: it is no longer the folder that was planned"}}))
        << strict;
  }
}

TEST(end_to_end, fifty_thousand_arguments_come_through_a_pipe) {
  temp_dir tmp;
  make_tree(tmp.path(), {"apps/n7/x=1", "apps/deep/n49999/", "apps/other/", "apps/n50000/"});
  // The NULs are added as single characters, since a string literal would end at its first NUL
  // when appended.
  std::string stream = "-r";
  stream += '\0';
  stream += tmp / "apps";
  stream += '\0';
  for (int i = 0; i < 50000; ++i) {
    stream += "n" + std::to_string(i);
    // n49999 comes last and without a NUL. Its folder exists in the tree, so the test fails if an
    // unterminated last argument is dropped. n50000 is just outside the list and must not match.
    if (i + 1 < 50000) stream += '\0';  // the last one without its NUL
  }
  write_file(tmp / "args", stream);
  // cat inside <( ) makes descriptor 3 a pipe, so the arguments arrive in pieces; a plain
  // redirection would give a regular file.
  run_result got = run_pare_with("3< <(cat '" + tmp / "args" + "')", {"--args-from", "3", "-n"});
  EXPECT_EQ(got.status, 0) << got.err;
  record_list records = sorted(split_records(got.out));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].first, tmp / "apps/deep/n49999");
  EXPECT_EQ(records[1].first, tmp / "apps/n7");
  EXPECT_EQ(records[2].first, tmp / "apps/n7/x");
}

// With 0, 1 and 2 closed, the system hands out those numbers first to whatever is opened next. The
// tool must still read its arguments from 3 and log to 4.
TEST(end_to_end, closed_standard_descriptors_leave_the_argument_and_log_descriptors_alone) {
  temp_dir tmp;
  make_tree(tmp.path(), {"victim=1"});
  std::string args = "-f";
  args += '\0';
  args += tmp / "victim";
  args += '\0';
  // Makes the relative path below an error. The message about it then proves that the arguments
  // arrived up to the last one, which has no NUL after it.
  args += "--strict-paths";
  args += '\0';
  args += "-f";
  args += '\0';
  args += "not/absolute";
  write_file(tmp / "args", args);
  run_result got = run_pare_with("3<'" + tmp / "args" + "' 4>'" + tmp / "log" + "' <&- >&- 2>&-",
                                 {"--args-from", "3", "--log-fd", "4"});
  EXPECT_EQ(got.status, 0);
  // Standard output is closed, so there are no records to look at: the missing file and the log
  // are the evidence.
  EXPECT_FALSE(exists(tmp / "victim"));
  EXPECT_EQ(log_fd_entries(read_file(tmp / "log")),
            (std::vector<strs>{{"3", "not/absolute: not reached: not an absolute path"}}));
}

// The same path, A/de.lproj, is given to both options. As a prefix it also covers
// A/de.lproj-tools; as a tree it covers only de.lproj and what is inside it.
TEST(end_to_end, exclude_trees_end_at_a_component_boundary_and_prefixes_do_not) {
  struct row {
    const char* option;
    bool tools_removed;
  } rows[] = {{"-x", false}, {"--exclude-tree", true}};
  for (const row& r : rows) {
    temp_dir tmp;
    make_tree(tmp.path(), {"A/de.lproj/fr.lproj/", "A/de.lproj-tools/fr.lproj/", "A/fr.lproj/"});
    run_result got = run_pare({"-r", tmp / "A", r.option, tmp / "A/de.lproj", "fr.lproj"});
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(exists(tmp / "A/de.lproj/fr.lproj")) << r.option;
    EXPECT_EQ(exists(tmp / "A/de.lproj-tools/fr.lproj"), !r.tools_removed) << r.option;
    // Outside the excluded path under either option, so its removal shows that the walk did run.
    EXPECT_FALSE(exists(tmp / "A/fr.lproj")) << r.option;
  }
}

TEST(end_to_end, the_log_descriptor_tells_where_a_trashed_item_went) {
  if (::geteuid() != 0) GTEST_SKIP() << "moves an item into root's own trash";
  if (std::getenv("PARE_TEST_PRIVATE_HOME") == nullptr)
    GTEST_SKIP() << "root's home is not this run's own here (see private_mounts.cpp)";
  struct passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  std::string stem = "pare-log-fd-" + std::to_string(::getpid());
  std::string work = std::string(root->pw_dir) + "/." + stem;
  // The log file is made with the tree. The shell's 4> then empties it and opens it for the tool.
  make_tree(work, {"item.txt=moved", "log"});
  run_result got = run_pare_with("4>'" + work + "/log'", {"-t", "-f", work + "/item.txt", "--log-fd", "4"});
  EXPECT_EQ(split_records(got.out), (record_list{{work + "/item.txt", "0"}}));
  std::vector<strs> entries = log_fd_entries(read_file(work + "/log"));
  // Both sizes are asserted before the fields are read by index.
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].size(), 3u);
  EXPECT_EQ(entries[0][0], "trash");
  EXPECT_EQ(entries[0][1], work + "/item.txt");
  const std::string& destination = entries[0][2];
  // rfind with position 0 looks only at the start of the string, so this is a test for the prefix.
  // The name after it is left open, since a taken name gets a different one.
  EXPECT_EQ(destination.rfind(std::string(root->pw_dir) + "/.Trash/", 0), 0u) << destination;
  EXPECT_EQ(read_file(destination), "moved");
  EXPECT_FALSE(exists(work + "/item.txt"));
  // The reported destination is what gets removed, so nothing else in the trash is touched.
  shell_output("rm -rf '" + work + "' '" + destination + "'");
}

TEST(end_to_end, files_to_thin_are_thinned_as_given_and_nothing_else) {
  temp_dir tmp;
  const std::string base = real_path(tmp.path());
  const std::string fat = read_file(fixture("fat-i386-ppc-hello"));
  make_tree(base, {"L->d", "d/"});
  // All four files start with the same bytes in the same folder, so only the way each is given can
  // explain a difference afterwards.
  for (const char* name : {"d/a", "d/b", "d/c", "d/walked"}) write_file(base + "/" + name, fat, 0755);
  // b is given with the identity of another file; c is reached through a link; walked is not given.
  strs args = {"--strict-paths", "--thin",      "ppc7400",   "--thin-file",        base + "/d/a",
               "--thin-file",    base + "/d/b", "--item-id", id_of(base + "/d/a"), "--thin-file",
               base + "/L/c",    "--log-fd",    "4"};
  run_result got = run_pare_with("4>'" + base + "/log'", args);
  EXPECT_EQ(got.status, 0) << got.err;
  ASSERT_EQ(split_records(got.out).size(), 1u);
  EXPECT_EQ(split_records(got.out)[0].first, base + "/d/a");
  // The record alone would not prove the work, so the contents must have changed too.
  EXPECT_NE(read_file(base + "/d/a"), fat);
  for (const char* untouched : {"d/b", "d/c", "d/walked"})
    EXPECT_EQ(read_file(base + "/" + untouched), fat) << untouched;
  std::vector<strs> expected = {{"3", base + "/d/b: not reached: it is no longer the item that was planned"},
                                {"3", base + "/L/c: not reached: " + base + "/L is a symbolic link"}};
  EXPECT_EQ(log_fd_entries(read_file(base + "/log")), expected);
}

TEST(end_to_end, files_given_to_strip_alone_are_not_thinned) {
  temp_dir tmp;
  const std::string base = real_path(tmp.path());
  const std::string fat = read_file(fixture("fat-i386-ppc-hello"));
  write_file(base + "/f", fat, 0755);
  // Without a --thin name the walks never run; the files given are stripped, and nothing is removed.
  run_result got = run_pare({"--strict-paths", "-s", "--thin-file", base + "/f", "-r", base});
  EXPECT_EQ(got.status, 0) << got.err;
  const std::string now = read_file(base + "/f");
  EXPECT_EQ(now.substr(0, 4), fat.substr(0, 4));  // still universal
  EXPECT_EQ(now.substr(4, 4), fat.substr(4, 4));  // with as many slices
  // Each file that is reported must have a count other than "0". The loop does not demand a
  // record; the checks above are on the file itself.
  for (const auto& [path, count] : split_records(got.out)) EXPECT_NE(count, "0") << path;
}

// Two volumes below the root R: one mounted at R/M, one at R/A/fr.lproj (a mount point that the name
// walk matches). Without --one-volume every walk goes into both, as it always did; with it none
// does, nothing inside either changes, and what is reported is exactly what was removed.
TEST(end_to_end, with_one_volume_no_walk_enters_another_volume_nor_acts_on_a_mount_point) {
  const std::string fat = read_file(fixture("fat-i386-ppc-hello"));
  struct row {
    strs args;     // "@" stands for R
    bool removes;  // else it thins
    // The first set is for the run with --one-volume, the second for the run without it. Sets are
    // used because the order between the volumes is not part of this test.
    std::set<std::string> records_with, records_without;
    std::set<strs> logs_with;  // "@" for R
  } rows[] = {
      {{"-r", "@", "de.lproj", "fr.lproj"},
       true,
       {"@/A/de.lproj/x", "@/A/de.lproj"},
       {"@/A/de.lproj/x", "@/A/de.lproj", "@/A/fr.lproj/z", "@/M/de.lproj/y", "@/M/de.lproj"},
       {{"4", "@/M: not entered: it is on another volume"},
        {"3", "@/A/fr.lproj: not reached: it is on another volume than its folder"}}},
      {{"-f", "@"},
       true,
       {"@/A/de.lproj/x", "@/A/de.lproj", "@/A/tool"},
       {"@/A/de.lproj/x", "@/A/de.lproj", "@/A/tool", "@/A/fr.lproj/z", "@/M/de.lproj/y", "@/M/de.lproj", "@/M/tool"},
       {{"4", "@/M: not entered: it is on another volume"},
        {"4", "@/A/fr.lproj: not entered: it is on another volume"}}},
      {{"-f", "@/M"},
       true,
       {},
       {"@/M/de.lproj/y", "@/M/de.lproj", "@/M/tool"},
       {{"3", "@/M: not reached: it is on another volume than its folder"}}},
      {{"--strict-paths", "-f", "@/M"},
       true,
       {},
       {"@/M/de.lproj/y", "@/M/de.lproj", "@/M/tool"},
       {{"3", "@/M: not reached: it is on another volume than its folder"}}},
      // The mount point named through its own "." or a ".." below it is a mount point all the same.
      {{"-f", "@/M/."},
       true,
       {},
       {"@/M/./de.lproj/y", "@/M/./de.lproj", "@/M/./tool"},
       {{"3", "@/M/.: not reached: it is on another volume than its folder"}}},
      {{"-t", "-f", "@/M/de.lproj/.."},
       true,
       {},
       {},
       {{"3", "@/M/de.lproj/..: not reached: it is on another volume than its folder"}}},
      {{"--thin", "x86", "-r", "@"},
       false,
       {"@/A/tool"},
       {"@/A/tool", "@/M/tool"},
       {{"4", "@/M: not entered: it is on another volume"},
        {"4", "@/A/fr.lproj: not entered: it is on another volume"}}},
  };
  for (const row& r : rows) {
    for (bool one_volume : {false, true}) {
      temp_dir tmp;
      const std::string base = real_path(tmp.path());
      const std::string root = base + "/R";
      // Puts the real root in place of a leading "@". Paths, arguments and expected log texts all
      // begin that way, so one function serves for all three; options and names pass through
      // unchanged.
      auto at_root = [&](const std::string& text) { return text[0] == '@' ? root + text.substr(1) : text; };
      make_tree(base, {"R/A/de.lproj/x=1"});
      write_file(root + "/A/tool", fat, 0755);
      // Declared after the temporary folder, so C++ destroys the mounts before it, and the folder
      // is not cleared while volumes are still mounted in it.
      mounted_volume m(root + "/M"), fr(root + "/A/fr.lproj");
      ASSERT_TRUE(m.ok() && fr.ok());
      // Must come after the mounting. Files written earlier would lie on the outer volume, hidden
      // under the mount points.
      make_tree(root, {"M/de.lproj/y=22", "A/fr.lproj/z=333"});
      write_file(root + "/M/tool", fat, 0755);
      // Packs both volumes with tar and takes a digest, so a changed, added or missing file inside
      // either of them changes the text that is compared.
      const std::string mounts = "tar -cf - -C '" + root + "' M A/fr.lproj | md5sum";
      const std::string before = shell_output(mounts);

      strs args = {"--log-fd", "4"};
      for (const std::string& a : r.args) args.push_back(at_root(a));
      if (one_volume) args.push_back("--one-volume");
      run_result got = run_pare_with("4>'" + base + "/log'", args);
      const std::string label = testing::PrintToString(r.args) + (one_volume ? " --one-volume" : "");
      EXPECT_EQ(got.status, 0) << label << got.err;
      std::set<std::string> recorded, expected;
      for (const auto& [path, count] : split_records(got.out)) recorded.insert(path);
      for (const std::string& path : one_volume ? r.records_with : r.records_without) expected.insert(at_root(path));
      EXPECT_EQ(recorded, expected) << label;
      // What is reported is what was done: removed, or rewritten; the mount points themselves stay.
      for (const std::string& path : recorded) {
        // A removed path must be gone, and a thinned one must differ from the original bytes. This
        // ties the records to what really happened on disk.
        EXPECT_TRUE(r.removes ? !exists(path) : read_file(path) != fat) << label << path;
      }
      EXPECT_TRUE(exists(root + "/M") && exists(root + "/A/fr.lproj")) << label;
      // Without the option the volumes are entered and changed, so the checks for untouched
      // contents and for the log apply only with it.
      if (!one_volume) continue;
      EXPECT_EQ(shell_output(mounts), before) << label;
      std::set<strs> logs, expected_logs;
      for (const strs& entry : log_fd_entries(read_file(base + "/log"))) logs.insert(entry);
      for (const strs& entry : r.logs_with) expected_logs.insert({entry[0], at_root(entry[1])});
      EXPECT_EQ(logs, expected_logs) << label;
    }
  }
}
