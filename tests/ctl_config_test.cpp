// The front end's configuration file: its format, who may write it, how the command line overrides
// it, and the bundles that check their own code.
#include "parectl/config.h"
#include "parectl/plan.h"
#include "parectl/seam.h"
#include "platform/os.h"

#include "ctl_parse.h"
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

using namespace pare::ctl;
using namespace pare_test;

namespace {

// XDG_CONFIG_HOME set to a folder of the test's for as long as it lives, with `text` as the file.
class config_home {
 public:
  // Whether the variable was set is kept apart from its value, since an unset variable and an
  // empty one are not the same. The old value is copied because a later setenv may make getenv's
  // pointer useless.
  explicit config_home(const std::string& text) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_ = old != nullptr;
    if (had_) old_ = old;
    make_tree(dir_.path(), {"pare/"});
    write_file(dir_ / "pare/parectl.conf", text);
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  // The restore sits in the destructor so that it also happens when a failed ASSERT leaves the
  // test early. A variable that was not set before is removed again, not left empty.
  ~config_home() {
    if (had_)
      ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  std::string file() const { return dir_ / "pare/parectl.conf"; }

 private:
  temp_dir dir_;
  bool had_ = false;
  std::string old_;
};

// Four settings come from three lines, because keep-language is split at its comma into en and de.
// Spaces around keys and values and the carriage return before a line end are dropped.
TEST(config, settings_are_read_and_a_malformed_line_is_named) {
  std::vector<config_setting> got;
  std::string error;
  ASSERT_TRUE(
      parse_config("# kept after every update\n\n keep-language = en, de \nexclude = /A, B.app\r\n"
                   "units=iec\n",
                   &got, &error))
      << error;
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].value, "de");
  EXPECT_EQ(got[1].line, 3);
  EXPECT_EQ(got[2].value, "/A, B.app");  // one path a line: it may hold commas
  EXPECT_EQ(got[3].key, "units");
  struct row {
    const char* text;
    const char* says;
  };
  // A key that takes one value may be set once, and the message names both lines. A gap between
  // two commas is an error, not skipped.
  const row rows[] = {
      {"keep-language = en\njust words\n", "line 2: expected key = value"},
      {"\n\nkeep-langauge = en\n", "line 3: unknown key 'keep-langauge'"},
      {"units = binary\n", "line 1: units takes si, iec or bytes"},
      {"trash = maybe\n", "line 1: trash takes yes or no"},
      {"color = never\ncolor = always\n", "line 2: color is already set on line 1"},
      {"skip-bundle = a.b,,c.d\n", "line 1: an empty value for skip-bundle"},
  };
  for (const row& r : rows) {
    EXPECT_FALSE(parse_config(r.text, &got, &error)) << r.text;
    EXPECT_EQ(error, r.says) << r.text;
  }
}

// The candidates come in order, the XDG place first and the macOS one after it. front() is
// therefore the place that an unusable XDG_CONFIG_HOME changes.
TEST(config, the_file_is_looked_for_where_the_user_keeps_settings) {
  EXPECT_EQ(
      config_candidates("/Users/a", "/x"),
      (std::vector<std::string>{"/x/pare/parectl.conf", "/Users/a/Library/Application Support/pare/parectl.conf"}));
  // A relative XDG_CONFIG_HOME is to be ignored, as the convention says.
  EXPECT_EQ(config_candidates("/Users/a", "rel").front(), "/Users/a/.config/pare/parectl.conf");
  // An unset variable leads to the same .config folder as a relative one.
  EXPECT_EQ(config_candidates("/Users/a", nullptr).front(), "/Users/a/.config/pare/parectl.conf");
}

// The test gives the file to other users, so it has to run as root; the chown assertions stop it
// otherwise.
TEST(config, root_reads_only_a_file_that_only_root_can_write) {
  temp_dir tmp;
  const std::string file = tmp / "parectl.conf";
  write_file(file, "units = iec\n");
  struct row {
    uid_t owner;
    mode_t mode;
    uid_t reader;
    bool read;
  };
  // For reader 0 the file must belong to root and be writable by neither its group (0664) nor
  // others (0646). The last row has the same owner and mode as the refused second one, and is read
  // because the reader is that owner.
  const row rows[] = {
      {0, 0644, 0, true}, {1000, 0644, 0, false}, {0, 0664, 0, false}, {0, 0646, 0, false}, {1000, 0644, 1000, true}};
  for (const row& r : rows) {
    ASSERT_EQ(::chown(file.c_str(), r.owner, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), r.mode), 0);
    std::string text, error;
    bool found = false;
    EXPECT_EQ(read_config_file(file, r.reader, &text, &found, &error), r.read) << r.owner << " " << r.mode;
    // found tells a refused file from an absent one, and stays true for a refusal.
    EXPECT_TRUE(found);
    EXPECT_EQ(text.empty(), !r.read);
  }
  std::string text, error;
  // It starts as true so that the call has to clear it. An absent file is no error: the call
  // succeeds with nothing found.
  bool found = true;
  EXPECT_TRUE(read_config_file(tmp / "none", 0, &text, &found, &error));
  EXPECT_FALSE(found);
  // A FIFO in its place is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_config_file(tmp / "fifo", 0, &text, &found, &error));
  EXPECT_EQ(error, "not a regular file");
  // A read that fails refuses the file rather than run with half of it.
  pare::os_calls saved = pare::ctl::os;
  // Only read is replaced, so the file is still opened and checked for real, and the failure comes
  // while its contents are fetched.
  pare::ctl::os.read = [](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  // The last row of the table left the file with user 1000. It must be root's again, or it would
  // be refused for its owner before the failing read is reached.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_FALSE(read_config_file(file, 0, &text, &found, &error));
  // The table of calls is shared by the whole program, so it is put back for the tests that
  // follow.
  pare::ctl::os = saved;
  EXPECT_EQ(error, std::strerror(EIO));
}

TEST(config, the_command_line_overrides_the_file_and_no_config_ignores_it) {
  temp_dir tmp;
  make_tree(tmp.path(), {"Apps/Keep.app/", "Apps/Other.app/"});
  const std::string apps = tmp / "Apps";
  // The file sets what the command line can set too. Of its three excludes the first lies in Apps,
  // the second somewhere else and the third is the folder above. Typed as -x, the third kind is
  // refused; from the file it is passed over, as one file serves many runs.
  config_home home("keep-language = en\nexclude = " + apps + "/Keep.app\nexclude = /nowhere\nexclude = " + tmp.path() +
                   "\nskip-bundle = com.example.gone\nunits = iec\noutput = verbose\ncolor = never\n"
                   "include-bundle = net.tunnelblick.tunnelblick\ncheck-own-code = com.example.guard\n");
  parsed from_file = parse({"-n", apps});
  ASSERT_EQ(from_file.outcome, parse_outcome::run) << from_file.text;
  const ctl_options& f = from_file.options;
  EXPECT_EQ(f.keep_languages, std::vector<std::string>{"en"});
  // Only the exclude that lies in this run's folder applies; the others are for other runs.
  EXPECT_EQ(f.excludes, std::vector<std::string>{apps + "/Keep.app"});
  EXPECT_EQ(f.skip_bundles, std::vector<std::string>{"com.example.gone"});
  // Identifiers from the file go into skip_bundles only; this second list stays empty when none
  // was typed.
  EXPECT_TRUE(f.typed_skip_bundles.empty());
  EXPECT_EQ(f.units, byte_units::iec);
  EXPECT_TRUE(f.verbose);
  EXPECT_EQ(f.color, when::never);
  EXPECT_EQ(f.config_path, home.file());
  const std::vector<std::string>& self = f.self_checking_bundles;
  // check-own-code adds to the list of bundles that check themselves, and an identifier under
  // include-bundle must not be in it.
  EXPECT_NE(std::find(self.begin(), self.end(), "com.example.guard"), self.end());
  EXPECT_EQ(std::find(self.begin(), self.end(), "net.tunnelblick.tunnelblick"), self.end());

  // The typed -l de replaces the file's keep-language. The two would clash if both were given in
  // one place, so the file's list has to be emptied. In the same way -q switches off the file's
  // verbose output.
  parsed typed = parse({"-n", "-l", "de", "--bytes", "-q", "--color=always", apps});
  ASSERT_EQ(typed.outcome, parse_outcome::run) << typed.text;
  EXPECT_TRUE(typed.options.keep_languages.empty());
  EXPECT_EQ(typed.options.remove_languages, std::vector<std::string>{"de"});
  EXPECT_EQ(typed.options.units, byte_units::bytes);
  EXPECT_TRUE(typed.options.quiet);
  EXPECT_FALSE(typed.options.verbose);
  EXPECT_EQ(typed.options.color, when::always);

  // With the file ignored the options fall back to their defaults: no excludes, SI units, no file
  // path, and just the shipped list of bundles.
  parsed ignored = parse({"-n", "--no-config", "-l", "de", apps});
  ASSERT_EQ(ignored.outcome, parse_outcome::run) << ignored.text;
  EXPECT_TRUE(ignored.options.excludes.empty());
  EXPECT_EQ(ignored.options.units, byte_units::si);
  EXPECT_TRUE(ignored.options.config_path.empty());
  EXPECT_EQ(ignored.options.self_checking_bundles, shipped_self_checking_bundles());
  // The first run above had the same arguments without --no-config, and only the file's
  // keep-language gave it something to do.
  EXPECT_EQ(parse({"-n", "--no-config", apps}).outcome, parse_outcome::refused);  // nothing to do then
}

TEST(config, a_file_that_cannot_be_used_refuses_the_run_with_its_line) {
  temp_dir tmp;
  make_tree(tmp.path(), {"Apps/"});
  struct row {
    std::string text;
    std::string says;
  };
  // In the fourth row both lines are well formed, and the fault is reported on the line that
  // brings the conflict. The last text is built with its length, 21 bytes, because a plain string
  // would end at the NUL after "en".
  const std::vector<row> rows = {
      {"keep-language = en\nremove-arch i386\n", "line 2: expected key = value"},
      {"keep-language = Germn\n", "line 1: unknown language 'Germn'"},
      {"remove-arch = i368\n", "line 1: unknown architecture 'i368'"},
      {"keep-language = en\nremove-language = de\n", "line 2: give either keep-language or remove-language"},
      // The file's bytes reach the terminal in the message: spelled out, and a NUL cannot end it early.
      {"\x1b[2J\xff = 1\n", "line 1: unknown key '\\x1b[2J\\xff'"},
      {std::string("keep-language = en\0\x9b\n", 21), "line 1: unknown language 'en\\x00\\x9b'"},
  };
  for (const row& r : rows) {
    // Each row has its own settings folder, and the variable is put back at the end of the pass.
    config_home home(r.text);
    parsed p = parse({"-n", "-a", "i386", tmp / "Apps"});
    EXPECT_EQ(p.outcome, parse_outcome::refused) << r.text;
    EXPECT_NE(p.text.find(home.file() + ": " + r.says), std::string::npos) << p.text;
    // The bad file is still in place here, so the run that is accepted shows that the file alone
    // caused the refusal.
    EXPECT_EQ(parse({"--no-config", "-n", "-a", "i386", tmp / "Apps"}).outcome, parse_outcome::run);
  }
}

TEST(config, bundles_that_check_their_own_code_are_skipped_unless_included) {
  temp_dir tmp;
  const std::string apps = tmp / "Apps";
  // Each bundle has a de.lproj that could go and an en.lproj beside it, so only its identifier
  // decides whether it is skipped.
  make_tree(apps, {"Guard.app/Contents/Resources/de.lproj/x=1", "Guard.app/Contents/Resources/en.lproj/",
                   "Plain.app/Contents/Resources/de.lproj/x=1", "Plain.app/Contents/Resources/en.lproj/",
                   "Named.app/Contents/Resources/de.lproj/x=1", "Named.app/Contents/Resources/en.lproj/"});
  // The identifier is taken from the front of the shipped list, so the test doesn't depend on
  // which ones the list holds.
  write_file(apps + "/Guard.app/Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier</key><string>" +
                                                          shipped_self_checking_bundles().front() +
                                                          "</string></dict></plist>");
  write_file(apps + "/Named.app/Contents/Info.plist",
             "<plist><dict><key>CFBundleIdentifier</key><string>com.example.named</string></dict></plist>");
  // Guard is passed over for checking itself and Named because it was named, which leaves Plain's
  // de.lproj as the only item.
  plan skipped =
      make_plan(options_for(apps, {"--no-config", "-l", "de", "--skip-bundle", "com.example.named"}), &never);
  EXPECT_EQ(skipped.self_checking_bundles, 1u);
  EXPECT_EQ(skipped.skipped_bundles, 1u);  // only the one named
  ASSERT_EQ(skipped.items.size(), 1u);
  EXPECT_EQ(skipped.items[0].path, apps + "/Plain.app/Contents/Resources/de.lproj");
  // Guard is now included, and Named is no longer skipped, so all three folders are planned.
  plan included = make_plan(
      options_for(apps, {"--no-config", "-l", "de", "--include-bundle", shipped_self_checking_bundles().front()}),
      &never);
  EXPECT_EQ(included.self_checking_bundles, 0u);
  EXPECT_EQ(included.items.size(), 3u);
}

}  // namespace
