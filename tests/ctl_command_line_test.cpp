// The front end's command line: GNU conventions, refusals before any scan, and the paths it is given
// resolved the way the system resolves them.
#include "parectl/command_line.h"
#include "parectl/help_text.h"

#include "ctl_parse.h"
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

using namespace pare::ctl;
using namespace pare_test;

namespace {

// With a null second argument realpath allocates its result, so the text is copied out before it
// is freed. A path that can't be resolved gives an empty string, and free accepts the null pointer
// that case leaves.
std::string real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string out = real == nullptr ? "" : real;
  std::free(real);
  return out;
}

// lstat looks at the name itself where stat would follow it and report the target. A missing path
// counts as no link.
bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// "-nyl" is a cluster: n and y are switches, and l, the last letter, takes the next argument
// "de,fr" as its value, split at the comma. A long option takes its value after "=".
TEST(command_line, gnu_conventions_hold) {
  temp_dir tmp;
  make_tree(tmp.path(), {"Apps/", "-odd/"});
  const std::string apps = tmp / "Apps";
  parsed p = parse({"-nyl", "de,fr", "--remove-arch=i386", "-a", "ppc64", apps, "--", tmp / "-odd"});
  ASSERT_EQ(p.outcome, parse_outcome::run) << p.text;
  EXPECT_TRUE(p.options.dry_run);
  EXPECT_TRUE(p.options.yes);
  EXPECT_EQ(p.options.remove_languages, (std::vector<std::string>{"de", "fr"}));
  // The names typed are turned into the helper's own, and one may become several: i386 gives x86,
  // while ppc64 gives both ppc64 and ppc970-64.
  EXPECT_EQ(p.options.helper_archs, (std::vector<std::string>{"x86", "ppc64", "ppc970-64"}));
  // Apps and -odd are the two roots; the "--" between them ends the options and is not counted as
  // a folder.
  EXPECT_EQ(p.options.roots.size(), 2u);

  // Neither --help nor --version needs a folder or anything to remove, though a run without them
  // is refused.
  EXPECT_EQ(parse({"--help"}).outcome, parse_outcome::printed);
  EXPECT_NE(parse({"--help"}).text.find("Examples:"), std::string::npos);
  parsed version = parse({"--version"});
  EXPECT_EQ(version.outcome, parse_outcome::printed);
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // "parectl ".
  EXPECT_EQ(version.text.rfind("parectl ", 0), 0u);
}

// Each row is one command line and a part of the message it must be refused with. A row holds
// otherwise usable arguments where it can, so that the message looked for belongs to the one thing
// wrong in it.
TEST(command_line, bad_input_is_refused_before_anything_is_scanned) {
  temp_dir tmp;
  make_tree(tmp.path(), {"Apps/", "file=x", "Apps/de.lproj/"});
  const std::string apps = tmp / "Apps";
  struct row {
    std::vector<std::string> args;
    std::string says;
  };
  // The order matters: the loop picks out the row at index 11, counted from 0, by its number. The
  // job counts 0 and 65 are both refused, as is a word in place of a number.
  const std::vector<row> rows = {
      {{"--dryrun", "-l", "de", apps}, "did you mean --dry-run?"},
      {{"-l", "de", "--frobnicate", apps}, "unknown option --frobnicate"},
      {{"-l", "Germn", apps}, "nearest: German"},
      {{"-a", "i368", apps}, "known: i386"},
      {{"-l", "de", "-k", "en", apps}, "not both"},
      {{apps}, "nothing to do"},
      {{"-l", "de"}, "at least one folder"},
      {{"-l", "de", tmp / "missing"}, std::strerror(ENOENT)},
      {{"-l", "de", tmp / "file"}, "not a folder"},
      {{"-l", "de", "/"}, "refusing to work on /"},
      {{"-a", "arm64", "/usr"}, "refusing"},
      {{"-l", "de", apps}, "refusing"},  // with the home folder set to it, below
      {{"-l", "de", apps + "/de.lproj"}, "a localization itself"},
      {{"-0", "-l", "de", apps}, "-0 goes with --list"},
      {{"--progress=sometimes", "-l", "de", apps}, "progress"},
      {{"--jobs", "0", "-l", "de", apps}, "--jobs"},
      {{"--jobs", "65", "-l", "de", apps}, "--jobs"},
      {{"--jobs=two", "-l", "de", apps}, "--jobs"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    // Row 11 passes the same kind of arguments that are accepted elsewhere, and is refused only
    // because its folder is also the home folder. A row added or removed above it must move this
    // index too, or the wrong row gets that home.
    parsed p = parse(r.args, i == 11 ? apps : "/nonexistent-home");
    EXPECT_EQ(p.outcome, parse_outcome::refused) << r.args[0];
    EXPECT_NE(p.text.find(r.says), std::string::npos) << p.text;
  }
  // The folder and architecture are those of row 10, so the switch alone turns the refusal into a
  // run. Only the command line is parsed here; nothing in /usr is touched.
  EXPECT_EQ(parse({"--allow-root-folder", "-a", "arm64", "/usr"}).outcome, parse_outcome::run);
}

// The default depends on the machine, so it is compared with default_jobs() and held between 1 and
// 8, while a number that was typed must come through unchanged.
TEST(command_line, the_helper_deletes_with_the_cores_at_most_eight_unless_told) {
  temp_dir tmp;
  make_tree(tmp.path(), {"Apps/"});
  parsed chosen = parse({"--jobs", "3", "-l", "de", tmp / "Apps"});
  ASSERT_EQ(chosen.outcome, parse_outcome::run) << chosen.text;
  EXPECT_EQ(chosen.options.jobs, 3);
  parsed by_default = parse({"-l", "de", tmp / "Apps"});
  EXPECT_EQ(by_default.options.jobs, default_jobs());
  EXPECT_GE(default_jobs(), 1);
  EXPECT_LE(default_jobs(), 8);
}

// The current folder belongs to the whole process, so the test saves it, parses while standing in
// the link, and goes back before the assertions on the parsed results, which would leave the
// function early on a failure.
TEST(command_line, excludes_and_listed_items_are_made_absolute_without_resolving_their_last_name) {
  temp_dir tmp;
  make_tree(tmp.path(), {"real/A.app/", "link->real"});
  char saved[4096];
  // The old folder must be known before the first chdir, since the way back is this saved text.
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir((tmp / "link").c_str()), 0);
  // The temporary folder may itself lie behind a link, so the expected paths are built on its
  // resolved form. The current folder was entered as "link", yet it is "real" that must show in
  // the results.
  char* real = ::realpath(tmp.path().c_str(), nullptr);
  const std::string base = std::string(real) + "/real";
  std::free(real);
  EXPECT_EQ(absolute_path("./A.app"), base + "/A.app");
  // Traced: A.app is entered and left by "..", entered again, the double slash counts as one, x is
  // added and the last "." drops out, which leaves A.app/x. Neither x here nor missing/dir below
  // exists, and both still get an absolute path.
  EXPECT_EQ(absolute_path("A.app/../A.app//x/."), base + "/A.app/x");
  EXPECT_EQ(absolute_path("missing/dir/x"), base + "/missing/dir/x");
  parsed p = parse({"-l", "de", "-x", "./A.app", "."});
  parsed listed = parse({"-f", "A.app"});
  // An exclusion must protect something a root holds, and nothing a listed item removes whole.
  parsed outside = parse({"-l", "de", "-x", "./A.app", "A.app/.."});
  // The excluded folder holds the root instead of lying in it, so the exclusion could protect
  // nothing in this run.
  parsed elsewhere = parse({"-l", "de", "-x", tmp.path(), "."});
  // The same item is listed for removal and excluded; neither wish is given way to, and the run is
  // refused.
  parsed inside = parse({"-l", "de", "-f", "A.app", "-x", "A.app", "."});
  // From here on only stored results are examined, so the current folder can be put back first.
  ASSERT_EQ(::chdir(saved), 0);
  ASSERT_EQ(p.outcome, parse_outcome::run) << p.text;
  EXPECT_EQ(p.options.excludes, std::vector<std::string>{base + "/A.app"});
  EXPECT_EQ(listed.options.files, std::vector<std::string>{base + "/A.app"});
  EXPECT_EQ(p.options.roots, std::vector<std::string>{base});
  EXPECT_EQ(outside.outcome, parse_outcome::run) << outside.text;
  EXPECT_EQ(elsewhere.outcome, parse_outcome::refused);
  EXPECT_NE(elsewhere.text.find("lies in none of the folders given"), std::string::npos) << elsewhere.text;
  EXPECT_EQ(inside.outcome, parse_outcome::refused);
  EXPECT_NE(inside.text.find("is to be removed whole, yet"), std::string::npos) << inside.text;
}

// The tree the path tests work in: a bundle and a link to it, a link whose ".." leads elsewhere
// than its text says, a dangling link, and a file where a folder is expected.
struct path_tree {
  // The name "x" exists in A and in A/deep with different contents. "up" points to deep/inner, so
  // the system takes "up/../x" to deep/x, while crossing out "up/.." as text would give A/x, which
  // exists as well and would go unnoticed without the exact path being compared.
  path_tree() {
    make_tree(tmp.path(), {"A/Keep Me.app/Contents/x=1", "A/to-keep->Keep Me.app", "A/deep/inner/", "A/deep/x=2",
                           "A/x=3", "A/up->deep/inner", "A/dangling->nowhere", "A/file=4"});
    // The expected paths are built by joining names to this folder, so it must hold no link
    // itself. The members are made before this body runs, so the tree is there to resolve.
    a = real_path(tmp / "A");
  }
  temp_dir tmp;
  std::string a;  // tmp/A with its links resolved
};

// The two options differ on a final link. An exclusion follows it, so "-x to-keep" becomes Keep
// Me.app; a listed item keeps its own name, so "-f to-keep" stays to-keep. Links earlier in the
// path are followed for both.
TEST(command_line, excludes_are_resolved_fully_and_listed_items_up_to_their_own_name) {
  path_tree t;
  const std::string& a = t.a;
  struct row {
    const char* option;
    std::string typed;
    std::string resolved;
  };
  // With -f a dangling link is accepted, since the link is the item and its target isn't needed. A
  // path ending in "." or ".." has no name of its own to keep: "up/." becomes deep/inner and
  // "up/.." becomes deep.
  const row rows[] = {
      {"-x", a + "/to-keep", a + "/Keep Me.app"},  // a link to a bundle spares the bundle
      {"-x", a + "/up/../x", a + "/deep/x"},           {"-x", a + "/Keep Me.app/", a + "/Keep Me.app"},
      {"-f", a + "/to-keep", a + "/to-keep"},  // the link itself goes
      {"-f", a + "/up/../x", a + "/deep/x"},   // ".." from the link's target, not from its text
      {"-f", a + "/dangling", a + "/dangling"},        {"-f", a + "/Keep Me.app/", a + "/Keep Me.app"},
      {"-f", a + "/up/.", a + "/deep/inner"},          {"-f", a + "/up/..", a + "/deep"},
      {"-f", a + "//deep/./inner", a + "/deep/inner"},
  };
  for (const row& r : rows) {
    // The language and the folder a are there for the -x rows: an exclusion alone gives the run
    // nothing to do, and it must lie in a folder that was given.
    parsed p = parse({"-l", "de", r.option, r.typed, a});
    ASSERT_EQ(p.outcome, parse_outcome::run) << r.typed << ": " << p.text;
    // One table serves both options, so the list to look in is chosen by the row's option.
    const std::vector<std::string>& got = std::string(r.option) == "-x" ? p.options.excludes : p.options.files;
    EXPECT_EQ(got, std::vector<std::string>{r.resolved}) << r.option << " " << r.typed;
  }
  // Relative to the current folder, reached here through a link.
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  // Entering "up" puts the process in a/deep/inner. From there "../../to-keep" is a/to-keep,
  // "../x" is a/deep/x and ".." is a/deep.
  ASSERT_EQ(::chdir((a + "/up").c_str()), 0);
  parsed p = parse({"-l", "de", "-x", "../../to-keep", "-f", "../x", "-f", "..", a});
  ASSERT_EQ(::chdir(saved), 0);
  ASSERT_EQ(p.outcome, parse_outcome::run) << p.text;
  EXPECT_EQ(p.options.excludes, std::vector<std::string>{a + "/Keep Me.app"});
  // Listed items keep the order they were typed in, and a/deep/x stays in the list though a/deep
  // holds it.
  EXPECT_EQ(p.options.files, (std::vector<std::string>{a + "/deep/x", a + "/deep"}));
}

// The messages are compared whole, down to the line end, so a missing or unwanted suggestion fails
// the row as well.
TEST(command_line, a_path_that_does_not_exist_is_refused_with_the_nearest_that_does) {
  path_tree t;
  const std::string& a = t.a;
  struct row {
    const char* option;
    std::string typed;
    std::string says;
  };
  // A suggestion repairs the wrong name and keeps the rest of the path, as in "Keep
  // Me.ap/Contents/x". "zzzzzzzz" is close to nothing and gets none. "missing/.." is refused
  // although the text would cancel out, because the folder must exist before ".." can leave it.
  // Going through a plain file gives the system's ENOTDIR text instead.
  const row rows[] = {
      {"-x", a + "/Keep Me.ap",
       "parectl: " + a + "/Keep Me.ap: no such file or folder (did you mean " + a + "/Keep Me.app?)\n"},
      {"-f", a + "/Keep Me.ap/Contents/x",
       "parectl: " + a + "/Keep Me.ap/Contents/x: no such file or folder (did you mean " + a +
           "/Keep Me.app/Contents/x?)\n"},
      {"-f", a + "/deep/y", "parectl: " + a + "/deep/y: no such file or folder (did you mean " + a + "/deep/x?)\n"},
      {"-x", a + "/zzzzzzzz", "parectl: " + a + "/zzzzzzzz: no such file or folder\n"},
      {"-x", a + "/dangling", "parectl: " + a + "/dangling: no such file or folder\n"},  // its target is missing
      {"-f", a + "/missing/..", "parectl: " + a + "/missing/..: no such file or folder\n"},
      {"-f", a + "/file/x", "parectl: " + a + "/file/x: " + std::strerror(ENOTDIR) + "\n"},
      {"-x", "", "parectl: : no such file or folder\n"},
  };
  for (const row& r : rows) {
    parsed p = parse({"-l", "de", r.option, r.typed, a});
    EXPECT_EQ(p.outcome, parse_outcome::refused) << r.typed;
    EXPECT_EQ(p.text, r.says);
  }
  // Typed relative, suggested relative, each missing name corrected.
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(a.c_str()), 0);
  // Both names are wrong, the first only in its capitals. The suggestion must stay relative, as
  // typed, and not gain the current folder in front.
  parsed p = parse({"-f", "keep me.app/Contnts"});
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(p.text, "parectl: keep me.app/Contnts: no such file or folder (did you mean Keep Me.app/Contents?)\n");
}

// A message names the folder a path leads to, so "/etc/.." is refused as / and "/usr/lib/.." as
// /usr. The rules for roots and for listed items differ: /usr/share may be worked in, while
// removing /usr/lib, which also lies directly in /usr, is refused.
TEST(command_line, system_folders_are_refused_in_every_spelling_and_what_lies_directly_in_them_too) {
  temp_dir tmp;
  make_tree(tmp.path(), {"home/old.app/", "Apps/"});
  const std::string home = real_path(tmp / "home");
  // On systems where /bin is a link the message shows its target, elsewhere /bin itself, so the
  // expected text is worked out on the machine the test runs on.
  const std::string bin = is_link("/bin") ? real_path("/bin") : "/bin";
  struct row {
    std::vector<std::string> args;
    std::string says;  // empty: accepted
  };
  const std::vector<row> rows = {
      {{"-l", "de", "/bin"}, "refusing to work on " + bin + " as a whole"},
      {{"-l", "de", "/usr/bin"}, "refusing to work on /usr/bin as a whole"},
      {{"-l", "de", "/tmp/"}, "refusing to work on /tmp as a whole"},
      {{"-l", "de", "/etc/.."}, "refusing to work on / as a whole"},
      {{"-l", "de", home}, "refusing to work on " + home + " as a whole"},
      {{"-f", "/usr/lib"}, "refusing to remove /usr/lib;"},
      {{"-f", "/etc/ssh"}, "refusing to remove /etc/ssh;"},
      {{"-f", "/bin/sh"}, "refusing to remove " + bin + "/sh;"},
      {{"-f", "/tmp"}, "refusing to remove /tmp;"},
      {{"-f", "/usr/lib/.."}, "refusing to remove /usr;"},
      {{"-f", home}, "refusing to remove " + home + ";"},
      {{"-l", "de", "/usr/share"}, ""},
      {{"-l", "de", tmp / "Apps"}, ""},
      {{"-f", tmp.path()}, ""},  // directly in /tmp, where anyone puts anything
      {{"-f", home + "/old.app"}, ""},
      {{"--allow-root-folder", "-f", "/usr/lib", "-f", "/etc/ssh", "-l", "de", "/bin", home}, ""},
  };
  for (const row& r : rows) {
    // The temporary home is given as the user's home folder. That makes the rows naming it
    // refusals, while old.app inside it may be removed.
    parsed p = parse(r.args, home);
    if (r.says.empty()) {
      EXPECT_EQ(p.outcome, parse_outcome::run) << r.args.back() << ": " << p.text;
    } else {
      EXPECT_EQ(p.outcome, parse_outcome::refused) << r.args.back();
      // The message has to begin with the expected words; what follows them is left open.
      EXPECT_EQ(p.text.rfind("parectl: " + r.says, 0), 0u) << p.text;
    }
  }
}

TEST(command_line, a_long_option_may_be_shortened_to_a_prefix_that_names_only_it) {
  temp_dir tmp;
  make_tree(tmp.path(), {"Apps/"});
  const std::string apps = tmp / "Apps";
  // Each long option is cut to a prefix that fits one option only. A value may follow such a
  // prefix after "=" or as the next argument. The exclusion names the root itself, which counts as
  // lying in it.
  parsed p = parse({"--dry", "--remove-l=de", "--col", "never", "--cross", "-x", apps, apps});
  ASSERT_EQ(p.outcome, parse_outcome::run) << p.text;
  EXPECT_TRUE(p.options.dry_run);
  EXPECT_TRUE(p.options.cross_volumes);
  EXPECT_EQ(p.options.remove_languages, (std::vector<std::string>{"de"}));
  EXPECT_EQ(p.options.color, when::never);
  // --version is printed although no folder was given, so it comes before the checks a run needs.
  EXPECT_EQ(parse({"--kee", "en", "--vers"}).outcome, parse_outcome::printed);   // --version
  EXPECT_EQ(parse({"-l", "de", "/x", "--ve"}).outcome, parse_outcome::refused);  // --verbose or --version
  // A switch given a value is refused, whatever the value would have meant.
  for (const char* arg : {"--dry-run=no", "--yes=no", "--dry=yes", "--help=x"}) {
    // The message is checked as well as the outcome, since a command line can be refused for other
    // reasons. "--dry=yes" shows that the rule holds for a shortened switch too.
    parsed refused = parse({"-l", "de", "/x", arg});
    EXPECT_EQ(refused.outcome, parse_outcome::refused) << arg;
    EXPECT_NE(refused.text.find("takes no value"), std::string::npos) << refused.text;
  }
  // A shortened option that does take a value may have it after "=", unlike the switches above.
  EXPECT_EQ(parse({"-l", "de", apps, "--col=never"}).outcome, parse_outcome::run);
  struct row {
    std::vector<std::string> args;
    std::string says;
  };
  // An ambiguous prefix is answered with the options it could mean. In the last two rows "--dry"
  // must be read as a path, which shows in the message: it complains of a missing path, not of an
  // option. A folder to work in gets the system's ENOENT text, an excluded path the program's own
  // words.
  const std::vector<row> rows = {
      {{"--allow", "-l", "de", apps},
       "option --allow is ambiguous: it could be --allow-root-folder, --allow-unrunnable"},
      {{"--s", "-l", "de", apps}, "option --s is ambiguous: it could be --strip, --skip-bundle"},
      // A value is not an option, even one spelled like a prefix of one; nor is what follows "--".
      {{"-l", "de", "--exclude", "--dry", apps}, "parectl: --dry: no such file or folder"},
      {{"-nl", "de", "--", "--dry"}, "parectl: --dry: " + std::string(std::strerror(ENOENT))},
  };
  for (const row& r : rows) {
    parsed refused = parse(r.args);
    EXPECT_EQ(refused.outcome, parse_outcome::refused) << r.says;
    EXPECT_NE(refused.text.find(r.says), std::string::npos) << refused.text;
  }
}

TEST(command_line, what_a_refusal_repeats_from_the_command_line_is_shown_escaped) {
  temp_dir tmp;
  make_tree(tmp.path(), {"Apps/"});
  const std::string apps = tmp / "Apps";
  const std::string hostile = "x\x1b]0;owned\x07\x9b\xc2\x9b\xe2\x80\xae";
  const std::string shown = "x\\x1b]0;owned\\x07\\x9b\\u009b\\u202e";
  // The text is put wherever a refusal may quote it: language, architecture, option name, folder,
  // exclusion, listed item and option value.
  const std::vector<std::vector<std::string>> rows = {
      {"-l", hostile, apps},
      {"-a", hostile, apps},
      {"--" + hostile, "-l", "de", apps},
      {"-l", "de", apps + hostile},
      {"-l", "de", "-x", hostile, apps},
      {"-f", tmp / hostile},
      {"--progress=" + hostile, "-l", "de", apps},
  };
  for (const auto& args : rows) {
    parsed p = parse(args);
    EXPECT_EQ(p.outcome, parse_outcome::refused) << p.text;
    EXPECT_NE(p.text.find(shown), std::string::npos) << p.text;
    // Finding the escaped form is not enough, as the raw bytes could stand beside it. The test for
    // 9b also covers the second byte of c2 9b.
    EXPECT_EQ(p.text.find_first_of("\x1b\x07\x9b"), std::string::npos) << p.text;
    // This character is searched for as a whole, because its single bytes can occur in harmless
    // text.
    EXPECT_EQ(p.text.find("\xe2\x80\xae"), std::string::npos) << p.text;
  }
}

TEST(command_line, help_text_wraps_between_words_within_the_width) {
  struct row {
    std::string text;
    size_t width, indent, hanging;
    std::string wrapped;
  };
  // In the first row "one two three" would need 13 columns of 9, so "three" moves down behind the
  // hanging indent; at a width of exactly 13 it stays. Spaces and line ends in the text count as
  // one space. In the last row a width of 8 less an indent of 2 leaves 6 letters a line, so the
  // 15-letter word is cut 6, 6 and 3, and "b" joins the remainder.
  const std::vector<row> rows = {
      {"one two three", 9, 0, 2, "one two\n  three\n"},
      {"one two three", 13, 0, 2, "one two three\n"},
      {"one  two\nthree", 20, 4, 4, "    one two three\n"},
      {"a unbreakableword b", 8, 2, 2, "  a\n  unbrea\n  kablew\n  ord b\n"},  // cut only when no line holds it
  };
  for (const row& r : rows) EXPECT_EQ(wrapped(r.text, r.width, r.indent, r.hanging), r.wrapped) << r.text;
}

TEST(command_line, allow_unrunnable_is_stored_and_every_help_line_fits_80_columns) {
  temp_dir tmp;
  EXPECT_FALSE(parse({"-a", "arm64", tmp.path()}).options.allow_unrunnable);
  parsed p = parse({"-a", "arm64", "--allow-unrunnable", tmp.path()});
  ASSERT_EQ(p.outcome, parse_outcome::run) << p.text;
  EXPECT_TRUE(p.options.allow_unrunnable);
  parsed help = parse({"--help"});
  // The line is matched up to its line end, so the gap before the description and the place where
  // it wraps are part of what is tested.
  EXPECT_NE(help.text.find("--allow-unrunnable      allow thinning a file down to code no current Mac runs\n"),
            std::string::npos)
      << help.text;
  std::istringstream lines(help.text);
  // size() counts bytes, which equals columns for plain ASCII; getline has already taken off the
  // line end.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

}  // namespace
