// The front end's library: languages, architectures, suggestions, its command line, the plan, the
// records read back, and what it prints.
#include "parectl/architectures.h"
#include "parectl/child.h"
#include "parectl/command_line.h"
#include "parectl/json_fields.h"
#include "parectl/languages.h"
#include "parectl/plan.h"
#include "parectl/progress.h"
#include "parectl/report.h"
#include "parectl/result.h"
#include "parectl/seam.h"
#include "parectl/suggest.h"
#include "parectl/terminal_text.h"
#include "parectl/text_width.h"
#include "platform/os.h"

#include "ctl_parse.h"

#include "dataless_seam.h"

#include "mounted_volume.h"
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cwchar>
#include <locale.h>
#include <set>
#include <sstream>

using namespace pare::ctl;
using namespace pare_test;
using namespace std::string_literals;

namespace {

TEST(architectures, people_names_map_to_the_helper_table_and_unknown_ones_are_refused) {
  std::vector<std::string> names, known;
  ASSERT_TRUE(resolve_architecture("i386", &names, &known));
  EXPECT_EQ(names, std::vector<std::string>{"x86"});
  ASSERT_TRUE(resolve_architecture("ppc", &names, &known));
  EXPECT_NE(std::find(names.begin(), names.end(), "ppc7400"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "ppc"), names.end());
  ASSERT_TRUE(resolve_architecture("ppc7450", &names, &known));  // the helper's own names pass
  EXPECT_EQ(names, std::vector<std::string>{"ppc7450"});
  for (const char* refused : {"any", "big", "i368", "ARM64"}) {
    EXPECT_FALSE(resolve_architecture(refused, &names, &known)) << refused;
    EXPECT_NE(std::find(known.begin(), known.end(), "i386"), known.end());
  }
}

TEST(suggestions, the_nearest_spellings_come_first) {
  std::vector<std::string> options = {"--dry-run", "--yes", "--remove-language", "--keep-language", "--json"};
  EXPECT_EQ(nearest_words("--dryrun", options, 1), std::vector<std::string>{"--dry-run"});
  EXPECT_EQ(nearest_words("--remove-lang", options, 1), std::vector<std::string>{"--remove-language"});
  EXPECT_TRUE(nearest_words("--frobnicate", options, 3).empty());
  EXPECT_EQ(edit_distance("ab", "ba"), 1u);
  EXPECT_EQ(edit_distance("Kitten", "sitting"), 3u);
}

// ---- command line ------------------------------------------------------------------------------

// ---- the plan ----------------------------------------------------------------------------------

void write_plist(const std::string& path, const std::string& identifier, const std::string& region, bool binary) {
  std::string entries = "'CFBundleIdentifier': '" + identifier + "'";
  if (!region.empty()) entries += ", 'CFBundleDevelopmentRegion': '" + region + "'";
  std::string script = "import plistlib; plistlib.dump({" + entries + "}, open('" + path + "', 'wb'), fmt=plistlib." +
                       (binary ? "FMT_BINARY" : "FMT_XML") + ")";
  int status;
  shell_output("python3 -c \"" + script + "\"", &status);
  ASSERT_EQ(status, 0);
}

// An application with the given localizations (each one 10-byte file) and development region.
void make_app(const std::string& app, const std::vector<std::string>& stems, const std::string& region,
              bool sealed = false, bool binary_plist = false) {
  std::vector<std::string> entries = {"Contents/Resources/"};
  for (const std::string& s : stems) entries.push_back("Contents/Resources/" + s + ".lproj/L.strings=0123456789");
  if (sealed) entries.push_back("Contents/_CodeSignature/CodeResources=seal");
  make_tree(app, entries);
  write_plist(app + "/Contents/Info.plist", "com.example." + app.substr(app.rfind('/') + 1), region, binary_plist);
}

std::set<std::string> planned_paths(const plan& p, kind k) {
  std::set<std::string> out;
  for (const plan_item& item : p.items) {
    if (item.what == k) out.insert(item.path);
  }
  return out;
}

TEST(planning, keeping_a_language_spares_base_the_development_region_and_a_bundles_only_localizations) {
  temp_dir tmp;
  const std::string r = tmp / "Apps";
  make_app(r + "/A.app", {"Base", "en", "de", "fr", "de_CH"}, "");         // no region: English
  make_app(r + "/B.app", {"English", "German", "ja"}, "ja", false, true);  // Japanese, binary plist
  make_app(r + "/C.app", {"de", "fr"}, "en");                              // nothing else would be left
  make_tree(r, {"loose/it.lproj/x=1"});                                    // outside any bundle
  plan p = make_plan(options_for(r, {"-k", "en"}), &never);
  EXPECT_EQ(planned_paths(p, kind::languages),
            (std::set<std::string>{r + "/A.app/Contents/Resources/de.lproj", r + "/A.app/Contents/Resources/fr.lproj",
                                   r + "/A.app/Contents/Resources/de_CH.lproj",
                                   r + "/B.app/Contents/Resources/German.lproj", r + "/loose/it.lproj"}));
  EXPECT_EQ(p.protected_folders, 2u);   // A's Base, B's ja
  EXPECT_EQ(p.sole_localizations, 2u);  // C's two; a folder outside bundles is no bundle's only one
  // The helper is given every folder to remove by its path, and nothing by name.
  EXPECT_TRUE(p.excluded_trees.empty());
  EXPECT_EQ(p.removals.size(), 5u);
  // Sizes as the deletion reports them: the folder and its file.
  struct stat dir, file;
  ASSERT_EQ(::lstat((r + "/A.app/Contents/Resources/de.lproj").c_str(), &dir), 0);
  ASSERT_EQ(::lstat((r + "/A.app/Contents/Resources/de.lproj/L.strings").c_str(), &file), 0);
  for (const plan_item& item : p.items) {
    if (item.path == r + "/A.app/Contents/Resources/de.lproj") {
      EXPECT_EQ(item.bytes, static_cast<uint64_t>(dir.st_size + file.st_size));
      EXPECT_EQ(item.disk_bytes, static_cast<uint64_t>(dir.st_blocks + file.st_blocks) * 512);
    }
  }
  EXPECT_EQ(p.totals[static_cast<int>(kind::languages)].items, 5u);
}

TEST(planning, sealed_bundles_keep_their_localizations_unless_asked_and_nested_bundles_inherit_the_seal) {
  temp_dir tmp;
  const std::string r = tmp / "Apps";
  make_app(r + "/Signed.app", {"en", "de"}, "en", true);
  make_app(r + "/Signed.app/Contents/PlugIns/Inner.bundle", {"en", "de"}, "en");
  make_app(r + "/Plain.app", {"en", "de"}, "en");
  plan p = make_plan(options_for(r, {"-l", "de"}), &never);
  EXPECT_EQ(planned_paths(p, kind::languages), std::set<std::string>{r + "/Plain.app/Contents/Resources/de.lproj"});
  EXPECT_EQ(p.signed_folders, 2u);
  EXPECT_EQ(p.signed_bundles, 1u);
  EXPECT_EQ(p.broken_seals, 0u);
  plan all = make_plan(options_for(r, {"-l", "de", "--include-signed"}), &never);
  EXPECT_EQ(planned_paths(all, kind::languages).size(), 3u);
  EXPECT_EQ(all.broken_seals, 1u);  // the inner bundle is sealed by the outer one's signature
}

TEST(planning, an_exclude_covers_its_own_tree_and_not_a_sibling_that_shares_its_prefix) {
  temp_dir tmp;
  const std::string r = tmp / "Apps";
  make_app(r + "/A.app", {"en", "de"}, "en");
  make_app(r + "/A.app Beta", {"en", "de"}, "en");
  make_app(r + "/Skipped.app", {"en", "de"}, "en");
  plan p =
      make_plan(options_for(r, {"-l", "de", "-x", r + "/A.app", "--skip-bundle", "com.example.Skipped.app"}), &never);
  EXPECT_EQ(planned_paths(p, kind::languages), std::set<std::string>{r + "/A.app Beta/Contents/Resources/de.lproj"});
  EXPECT_EQ(p.skipped_bundles, 1u);
  std::set<std::string> excludes(p.excluded_trees.begin(), p.excluded_trees.end());
  EXPECT_EQ(excludes, (std::set<std::string>{r + "/A.app", r + "/Skipped.app"}));
}

TEST(planning, hard_linked_files_count_once_on_disk_and_are_never_thinned) {
  temp_dir tmp;
  const std::string r = tmp / "Apps";
  make_app(r + "/A.app", {"en", "de", "fr"}, "en");
  make_tree(r, {"A.app/Contents/MacOS/"});
  write_file(r + "/A.app/Contents/Resources/de.lproj/big", std::string(64 * 1024, 'x'));
  ASSERT_EQ(::link((r + "/A.app/Contents/Resources/de.lproj/big").c_str(),
                   (r + "/A.app/Contents/Resources/fr.lproj/big").c_str()),
            0);
  copy_file(fixture("fat-i386-ppc-hello"), r + "/A.app/Contents/MacOS/A");
  ASSERT_EQ(::link((r + "/A.app/Contents/MacOS/A").c_str(), (r + "/A.app/Contents/MacOS/A2").c_str()), 0);
  plan p = make_plan(options_for(r, {"-l", "de,fr", "-a", "ppc"}), &never);
  const figures& languages = p.totals[static_cast<int>(kind::languages)];
  EXPECT_EQ(languages.items, 2u);
  struct stat big;
  ASSERT_EQ(::lstat((r + "/A.app/Contents/Resources/de.lproj/big").c_str(), &big), 0);
  // A file with two names in the plan counts once, in bytes and on disk, since both names go.
  uint64_t folders_and_strings = 0, folders_and_strings_disk = 0;
  for (const char* f : {"de.lproj", "fr.lproj", "de.lproj/L.strings", "fr.lproj/L.strings"}) {
    struct stat st;
    ASSERT_EQ(::lstat((r + "/A.app/Contents/Resources/" + f).c_str(), &st), 0);
    folders_and_strings += static_cast<uint64_t>(st.st_size);
    folders_and_strings_disk += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  EXPECT_EQ(languages.bytes, folders_and_strings + static_cast<uint64_t>(big.st_size));
  EXPECT_EQ(languages.disk_bytes, folders_and_strings_disk + static_cast<uint64_t>(big.st_blocks) * 512);
  // With one of its names kept, it frees no disk space at all.
  plan one = make_plan(options_for(r, {"-l", "de", "-a", "ppc"}), &never);
  const figures& german = one.totals[static_cast<int>(kind::languages)];
  EXPECT_EQ(german.disk_bytes, folders_and_strings_disk / 2);
  EXPECT_EQ(p.totals[static_cast<int>(kind::architectures)].items, 0u);
  EXPECT_EQ(p.hard_linked, 2u);
}

TEST(planning, the_thinning_saving_is_the_one_the_rewrite_makes) {
  temp_dir tmp;
  const std::string r = tmp / "Apps";
  make_tree(r, {"A.app/Contents/MacOS/"});
  copy_file(fixture("fat-i386-ppc-hello"), r + "/A.app/Contents/MacOS/A");
  copy_file(fixture("fat-i386-x86_64-hello"), r + "/tool");
  copy_file(fixture("i386-hello"), r + "/plain");
  write_file(r + "/not-executable", read_file(fixture("fat-i386-ppc-hello")), 0644);
  plan p = make_plan(options_for(r, {"-a", "i386"}), &never);
  EXPECT_EQ(planned_paths(p, kind::architectures), (std::set<std::string>{r + "/A.app/Contents/MacOS/A", r + "/tool"}));
  uint64_t promised = p.totals[static_cast<int>(kind::architectures)].bytes;
  EXPECT_GT(promised, 0u);

  captured_run run;
  run.parse({"-r", r, "--thin", "x86"});
  ASSERT_TRUE(run.resolve_removals());
  pare::thin_walk(run.cx, r.c_str(), run.thin_settings());
  run.removals.clear();
  uint64_t saved = 0;
  for (const auto& [path, count] : run.records()) saved += std::stoull(count);
  EXPECT_EQ(saved, promised);
}

std::set<std::string> note_paths(const std::vector<plan_note>& notes, const std::string& containing = "") {
  std::set<std::string> out;
  for (const plan_note& n : notes) {
    if (n.reason.find(containing) != std::string::npos) out.insert(n.path);
  }
  return out;
}

// A volume mounted below the root (Disk, holding a bundle), one inside a localization folder and one
// inside a listed item: without --cross-volumes none is entered, each is named, a deletion that would
// have to enter one is not planned (a move is), and a listed mount point is refused.
TEST(planning, volumes_mounted_inside_are_not_entered_unless_asked) {
  temp_dir tmp;
  const std::string r = tmp / "Apps";
  const std::string de = r + "/A.app/Contents/Resources/de.lproj";
  make_app(r + "/A.app", {"en", "de"}, "en");
  make_tree(r, {"Holder/x=1"});
  mounted_volume disk(r + "/Disk"), in_de(de + "/Mounted"), in_holder(r + "/Holder/M");
  ASSERT_TRUE(disk.ok() && in_de.ok() && in_holder.ok());
  make_app(r + "/Disk/B.app", {"en", "de"}, "en");
  make_tree(r, {"Holder/M/y=2"});
  const std::set<std::string> mounts = {r + "/Disk", de + "/Mounted", r + "/Holder/M"};
  struct row {
    std::vector<std::string> flags;
    std::set<std::string> languages, listed, other_volumes, blocked_for_a_mount;
  } rows[] = {
      {{}, {}, {}, mounts, {de, r + "/Holder", r + "/Disk"}},
      {{"-t"}, {de}, {r + "/Holder"}, mounts, {r + "/Disk"}},
      // As before: B.app's folder goes with the listed Disk.
      {{"--cross-volumes"}, {de}, {r + "/Holder", r + "/Disk"}, {}, {}},
  };
  for (const row& w : rows) {
    std::vector<std::string> flags = {"-l", "de", "-f", r + "/Disk", "-f", r + "/Holder"};
    flags.insert(flags.end(), w.flags.begin(), w.flags.end());
    plan p = make_plan(options_for(r, flags), &never);
    const std::string label = testing::PrintToString(w.flags);
    EXPECT_EQ(note_paths(p.other_volumes), w.other_volumes) << label;
    EXPECT_EQ(p.other_volumes.size(), w.other_volumes.size()) << label;  // each named once
    std::set<std::string> blocked = note_paths(p.blocked, "another volume is mounted here");
    for (const std::string& holder : note_paths(p.blocked, ", where another volume is mounted,"))
      blocked.insert(holder);
    EXPECT_EQ(blocked, w.blocked_for_a_mount) << label;
    if (w.flags.empty()) {
      EXPECT_EQ(note_paths(p.blocked, "it holds " + de + "/Mounted, where another volume is mounted"),
                std::set<std::string>{de});
    }
    // -t may find the trash elsewhere here; what a mount point blocks is what matters.
    if (w.flags != std::vector<std::string>{"-t"}) {
      EXPECT_EQ(planned_paths(p, kind::languages), w.languages) << label;
      EXPECT_EQ(planned_paths(p, kind::listed), w.listed) << label;
    }
  }
}

// The scan reads the first bytes of executables and the bundles' Info.plists; none that only the
// cloud holds is opened. They are counted instead, and a bundle whose Info.plist is one is of
// unknown identifier: skipped when bundles are to be skipped, scanned otherwise.
TEST(planning, files_only_in_the_cloud_are_counted_and_never_opened) {
  temp_dir tmp;
  const std::string r = tmp / "Apps";
  make_app(r + "/Cloud.app", {"en", "de"}, "en");
  make_app(r + "/Local.app", {"en", "de"}, "en");
  make_tree(r, {"Cloud.app/Contents/MacOS/", "Local.app/Contents/MacOS/"});
  for (const char* exe : {"/cloud", "/local", "/Cloud.app/Contents/MacOS/exe", "/Local.app/Contents/MacOS/exe"})
    copy_file(fixture("fat-i386-ppc-hello"), r + exe);
  dataless_seam cloud(pare::ctl::os);  // the plan's calls are the front end's
  cloud.mark(r + "/cloud");
  cloud.mark(r + "/Cloud.app/Contents/Info.plist");
  struct stat exe, info;
  ASSERT_EQ(::lstat((r + "/cloud").c_str(), &exe), 0);
  ASSERT_EQ(::lstat((r + "/Cloud.app/Contents/Info.plist").c_str(), &info), 0);
  struct row {
    std::vector<std::string> flags;
    std::set<std::string> thinned;
    uint64_t skipped;
  } rows[] = {
      {{"-a", "i386"}, {r + "/local", r + "/Cloud.app/Contents/MacOS/exe", r + "/Local.app/Contents/MacOS/exe"}, 0},
      {{"-a", "i386", "--skip-bundle", "com.example.Other.app"},
       {r + "/local", r + "/Local.app/Contents/MacOS/exe"},
       1},
  };
  for (const row& w : rows) {
    cloud.reset_opens();
    plan p = make_plan(options_for(r, w.flags), &never);
    const std::string label = testing::PrintToString(w.flags);
    EXPECT_EQ(planned_paths(p, kind::architectures), w.thinned) << label;
    EXPECT_EQ(p.skipped_bundles, w.skipped) << label;
    EXPECT_EQ(p.in_cloud_files, 2u) << label;
    EXPECT_EQ(p.in_cloud_bytes, static_cast<uint64_t>(exe.st_size + info.st_size)) << label;
    EXPECT_EQ(cloud.opens(), 0) << label;
  }
  // Shown as such, in words and in JSON.
  plan p = make_plan(options_for(r, {"-a", "i386"}), &never);
  const std::string bytes = std::to_string(exe.st_size + info.st_size);
  EXPECT_EQ(plan_json(p)["left_alone"]["in_cloud_bytes"].dump(), bytes);
  EXPECT_EQ(plan_json(p)["left_alone"]["in_cloud_files"].dump(), "2");
  char* text = nullptr;
  size_t length = 0;
  FILE* out = ::open_memstream(&text, &length);
  print_plan(out, p, options_for(r, {"-a", "i386"}), style{});
  std::fclose(out);
  EXPECT_NE(std::string(text, length).find("In the cloud, left alone: 2 files, "), std::string::npos) << text;
  std::free(text);
  // Removing one is fine: nothing is read. The folder holding the cloud's Info.plist goes whole.
  plan languages = make_plan(options_for(r, {"-l", "de"}), &never);
  EXPECT_EQ(planned_paths(languages, kind::languages).size(), 2u);
}

// Bundles scanned on several workers make the plan scanned one at a time: items, order, figures and
// notes alike, and what every entry of a removed folder brings when its record comes. Localization
// folders lie on both sides of bundles, bundles hold frameworks, and files are linked across them.
TEST(planning, bundles_scanned_at_once_make_the_same_plan_as_one_at_a_time) {
  temp_dir tmp;
  const std::string r = tmp / "Apps";
  std::vector<std::string> entries = {"Loose/fr.lproj/x=1", "Loose/zz/de.lproj/y=22", "old/f=old"};
  for (int i = 0; i < 24; ++i) {
    const std::string app = std::string(i % 3 == 0 ? "Loose/" : "") + "App" + std::to_string(i) + ".app/Contents/";
    entries.push_back(app + "Info.plist=<plist><dict><key>CFBundleIdentifier</key><string>com.example.app" +
                      std::to_string(i) + "</string></dict></plist>");
    for (const char* stem : {"en", "de", "fr", "ja"}) {
      for (int f = 0; f <= i % 4; ++f)
        entries.push_back(app + "Resources/" + stem + ".lproj/f" + std::to_string(f) + "=" +
                          std::string(static_cast<size_t>(i * 10 + f), 'x'));
    }
    entries.push_back(app + "Frameworks/K.framework/Resources/Info.plist=<plist><dict/></plist>");
    entries.push_back(app + "Frameworks/K.framework/Resources/de.lproj/k=kk");
    entries.push_back(app + "MacOS/");
  }
  entries.push_back("Loose/ja.lproj/x=333");
  // One bundle that takes longer than those after it.
  for (int f = 0; f < 2000; ++f)
    entries.push_back("App1.app/Contents/Resources/de.lproj/many/f" + std::to_string(f) + "=x");
  make_tree(r, entries);
  ASSERT_EQ(::link((r + "/App1.app/Contents/Resources/de.lproj/f0").c_str(),
                   (r + "/App2.app/Contents/Resources/fr.lproj/linked").c_str()),
            0);
  ASSERT_EQ(::link((r + "/old/f").c_str(), (r + "/App4.app/Contents/Resources/de.lproj/old").c_str()), 0);
  for (int i = 0; i < 24; ++i) {
    const std::string app = r + (i % 3 == 0 ? "/Loose" : "") + "/App" + std::to_string(i) + ".app";
    copy_file(fixture("fat-i386-x86_64-hello"), app + "/Contents/MacOS/tool", 0755);
  }
  const ctl_options o = options_for(
      r, {"-l", "de,fr", "-a", "i386", "-f", r + "/old", "-x", r + "/App5.app/Contents/Resources/fr.lproj/f0"});
  std::vector<std::string> paths = {r};
  for (const auto& e : std::filesystem::recursive_directory_iterator(r)) paths.push_back(e.path().string());
  auto shares = [&](const plan& p) {
    std::string out;
    for (const std::string& path : paths) {
      entry_share s;
      if (!p.find_entry(path, &s)) continue;
      const uint64_t disk = s.inode >= 0 ? p.inodes[static_cast<size_t>(s.inode)].disk : s.disk;
      out += path + " " + std::to_string(s.item) + " " + std::to_string(s.bytes) + " " + std::to_string(disk) + "\n";
    }
    return out;
  };
  const plan one = make_plan(o, &never, {}, 1);
  ASSERT_GE(one.removals.size(), 40u);
  ASSERT_EQ(planned_paths(one, kind::architectures).size(), 24u);
  const std::string planned = plan_json(one).dump();
  const std::string brought = shares(one);
  for (unsigned workers : {2u, 8u, 8u, 8u}) {
    const plan many = make_plan(o, &never, {}, workers);
    EXPECT_EQ(plan_json(many).dump(), planned) << workers;
    EXPECT_EQ(shares(many), brought) << workers;
  }
}

TEST(planning, a_stop_ends_the_scan) {
  temp_dir tmp;
  make_app(tmp / "Apps/A.app", {"en", "de"}, "en");
  const volatile std::sig_atomic_t stopped = 1;
  plan p = make_plan(options_for(tmp / "Apps", {"-l", "de"}), &stopped);
  EXPECT_TRUE(p.interrupted);
}

// ---- the helper's arguments and records ---------------------------------------------------------

TEST(planning, removed_items_are_found_by_their_exact_paths_and_follow_a_renumbering) {
  plan p;
  p.items = {{kind::listed, "/a", 1, 0, -1},
             {kind::architectures, "/a/bin", 2, 0, -1},
             {kind::languages, "/a/de.lproj", 3, 0, -1},
             {kind::languages, "/a/de.lproj", 4, 0, -1}};  // of two with one path, the later
  p.removals = {0, 2, 3};
  p.index_removals();
  const std::pair<std::string, int> cases[] = {{"/a", 0}, {"/a/de.lproj", 3}, {"/a/bin", -1},       {"/a/", -1},
                                               {"/", -1}, {"", -1},           {"/a/de.lproj/x", -1}};
  for (const auto& [path, index] : cases) EXPECT_EQ(p.removal_item(path), index) << path;
  p.removal_items.renumber({0, -1, 1, 2});
  EXPECT_EQ(p.removal_item("/a/de.lproj"), 2);
  EXPECT_EQ(plan{}.removal_item("/a"), -1);
}

TEST(helper, the_arguments_carry_out_exactly_the_plan) {
  plan p;
  p.roots = {"/A", "/B"};
  p.excluded_trees = {"/A/Keep.app", "/A/X.app/Contents/Resources/de.lproj"};
  p.helper_archs = {"x86"};
  p.strip = true;
  p.items = {{kind::architectures, "/A/bin", 1, 1, -1, 9, 92, 0},
             {kind::stripping, "/A/bin", 1, 1, -1, 9, 92, 0},
             {kind::listed, "/A/old", 1, 1, -1, 9, 90, 0},
             {kind::languages, "/A/Y.app/de.lproj", 1, 1, -1, 9, 91, 0}};
  p.removals = {2, 3};
  ctl_options o;
  o.skip_bundles = {"com.example.keep"};
  o.trash = true;
  helper_invocation call = helper_arguments(p, o);
  // Only descriptors on the command line: every path goes through the stream, each item to remove
  // with the identity the scan saw.
  EXPECT_EQ(call.command_line, (std::vector<std::string>{"--strict-paths", "--whole-items", "--one-volume", "--log-fd",
                                                         "4", "--args-from", "3"}));
  // The helper keeps to each item's volume as the scan did, unless both are told to cross.
  o.cross_volumes = true;
  EXPECT_EQ(helper_arguments(p, o).command_line,
            (std::vector<std::string>{"--strict-paths", "--whole-items", "--log-fd", "4", "--args-from", "3"}));
  o.cross_volumes = false;
  // Deletions go to the helper's workers; moves into the trash stay on one thread.
  o.jobs = 6;
  EXPECT_EQ(call.command_line, helper_arguments(p, o).command_line);
  o.trash = false;
  EXPECT_EQ(helper_arguments(p, o).command_line,
            (std::vector<std::string>{"--strict-paths", "--whole-items", "--one-volume", "--log-fd", "4", "--args-from",
                                      "3", "--jobs", "6"}));
  o.trash = true;
  o.jobs = 0;
  // No walk at all: the items to remove, then the files to rewrite, each by path and identity.
  const std::vector<std::string> expected = {
      "-t",   "-f",     "/A/old", "--item-id", "9:90",        "-f",     "/A/Y.app/de.lproj", "--item-id",
      "9:91", "--thin", "x86",    "-s",        "--thin-file", "/A/bin", "--item-id",         "9:92"};
  EXPECT_EQ(call.stream, expected);
  // Without anything to rewrite, no thinning at all.
  plan removals_only = p;
  removals_only.items.erase(removals_only.items.begin(), removals_only.items.begin() + 2);
  removals_only.removals = {0, 1};
  EXPECT_EQ(
      helper_arguments(removals_only, ctl_options{}).stream,
      (std::vector<std::string>{"-f", "/A/old", "--item-id", "9:90", "-f", "/A/Y.app/de.lproj", "--item-id", "9:91"}));
}

TEST(helper, messages_and_trash_moves_are_split_wherever_the_reads_end) {
  const char raw[] =
      "3\0can't open input file: /A/x\0trash\0/A/de.lproj\0/h/.Trash/de.lproj\0"
      "4\0second\0";
  const std::string stream(raw, sizeof raw - 1);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    log_parser parser;
    std::vector<std::string> got;
    auto on_message = [&](int priority, const std::string& text) {
      got.push_back(std::to_string(priority) + " " + text);
    };
    auto on_trash = [&](const std::string& item, const std::string& to) { got.push_back(item + " -> " + to); };
    parser.feed(stream.data(), cut, on_message, on_trash);
    parser.feed(stream.data() + cut, stream.size() - cut, on_message, on_trash);
    EXPECT_EQ(got, (std::vector<std::string>{"3 can't open input file: /A/x", "/A/de.lproj -> /h/.Trash/de.lproj",
                                             "4 second"}))
        << cut;
  }
}

TEST(helper, records_are_split_wherever_the_reads_end) {
  const std::string stream = std::string(
      "/a/b\0"
      "12\0"
      "/c\nd\0"
      "0\0",
      15);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    record_parser parser;
    std::vector<std::pair<std::string, uint64_t>> got;
    auto sink = [&](const std::string& path, uint64_t count) { got.emplace_back(path, count); };
    parser.feed(stream.data(), cut, sink);
    parser.feed(stream.data() + cut, stream.size() - cut, sink);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"/a/b", 12}, {"/c\nd", 0}})) << cut;
    EXPECT_FALSE(parser.pending());
  }
}

TEST(helper, records_are_accounted_to_the_planned_items) {
  temp_dir tmp;
  plan p;
  const std::string gone = tmp / "gone";
  p.items = {{kind::languages, "/A/de.lproj", 30, 8192, 0},
             {kind::architectures, "/A/bin", 100, 4096, 0},
             {kind::stripping, "/A/bin", 7, 0, 0},
             {kind::listed, gone, 5, 4096, -1}};
  p.bundles.resize(1);
  p.removals = {0, 3};
  p.index_removals();
  // A file with two links in the folder: its bytes once, its disk space once both have gone.
  p.inodes = {{4096, 1, true, 0}, {4096, 2, true, 0}, {4096, 1, true, 3}};
  p.entries = {
      {"/A/de.lproj", {10, 0, 0}}, {"/A/de.lproj/x", {20, 1, 0}}, {"/A/de.lproj/y", {0, 1, 0}}, {gone, {5, 2, 3}}};
  p.files = {{"/A/bin", file_expectation{true, 1, 2}}};
  pare::ctl::run_result r;
  record_accounting accounting(p, false, &r);
  EXPECT_EQ(accounting.add("/A/de.lproj/x", 20), 20u);
  EXPECT_EQ(r.done[0].disk_bytes, 0u);  // its other link is still there
  EXPECT_EQ(accounting.add("/A/de.lproj/y", 20), 0u);
  EXPECT_EQ(accounting.add("/A/de.lproj", 10), 10u);
  EXPECT_EQ(accounting.add("/A/bin", 100), 100u);  // the thinning's record comes first
  EXPECT_EQ(accounting.add("/A/bin", 7), 7u);
  EXPECT_EQ(accounting.add("/elsewhere", 3), 0u);
  EXPECT_EQ(accounting.add("/A/de.lproj/new", 3), 0u);  // inside a planned folder, but not seen by the plan
  // Only a message that names the item itself says why: not one about a sibling that shares its
  // beginning, nor one about a folder inside it.
  accounting.add_message(3, "can't rewrite " + gone + ": something");
  accounting.add_message(3, gone + "2: not reached: it is no longer the item that was planned");
  accounting.add_message(4, "removed " + gone + "/x, left behind by an earlier run that was killed");
  accounting.finish();
  EXPECT_EQ(r.done[0].bytes, 30u);
  EXPECT_EQ(r.done[0].disk_bytes, 8192u);
  EXPECT_EQ(r.done[0].items, 1u);
  EXPECT_EQ(r.done[1].bytes, 100u);
  EXPECT_EQ(r.done[2].bytes, 7u);
  EXPECT_EQ(r.unplanned_records, 2u);
  EXPECT_EQ(r.unplanned, (std::vector<std::string>{"/elsewhere", "/A/de.lproj/new"}));
  EXPECT_EQ(r.bundles[0].bytes, 137u);
  EXPECT_EQ(r.errors, 2u);
  // Not there, yet not done: only a record says an item was done; the helper's message says why not.
  ASSERT_EQ(r.not_done, std::vector<size_t>{3});
  EXPECT_EQ(r.reasons, std::vector<std::string>{"can't rewrite " + gone + ": something"});

  pare::ctl::run_result trashed;
  record_accounting moves(p, true, &trashed);
  EXPECT_EQ(moves.add("/A/de.lproj", 0), 30u);  // a move is worth the whole item, on disk nothing yet
  EXPECT_EQ(trashed.done[0].disk_bytes, 0u);

  // A thinning that failed leaves the strip's record first: its count tells it apart.
  pare::ctl::run_result stripped_only;
  record_accounting strip_first(p, false, &stripped_only);
  EXPECT_EQ(strip_first.add("/A/bin", 7), 7u);
  EXPECT_EQ(stripped_only.done[1].items, 0u);
  EXPECT_EQ(stripped_only.done[2].items, 1u);
}

TEST(helper, a_file_linked_from_two_kinds_of_item_is_counted_for_the_one_the_plan_counted_it_for) {
  temp_dir tmp;
  const std::string r = tmp / "Apps";
  make_app(r + "/A.app", {"en", "de"}, "en");
  make_tree(r, {"old/"});
  const std::string shared = r + "/A.app/Contents/Resources/de.lproj/big";
  write_file(shared, std::string(40000, 'x'));
  ASSERT_EQ(::link(shared.c_str(), (r + "/old/big").c_str()), 0);
  plan p = make_plan(options_for(r, {"-l", "de", "-f", r + "/old"}), &never);
  // Removed in the helper's order, the listed item first: the disk space comes with the last link.
  pare::ctl::run_result done;
  record_accounting accounting(p, false, &done);
  for (const std::string& path :
       {r + "/old/big", r + "/old", shared, r + "/A.app/Contents/Resources/de.lproj/L.strings",
        r + "/A.app/Contents/Resources/de.lproj"})
    accounting.add(path, 0);
  accounting.finish();
  for (int k = 0; k < kind_count; ++k) {
    EXPECT_EQ(done.done[k].bytes, p.totals[k].bytes) << k;
    EXPECT_EQ(done.done[k].disk_bytes, p.totals[k].disk_bytes) << k;
  }
  EXPECT_TRUE(done.not_done.empty());
}

// ---- JSON for programs ---------------------------------------------------------------------------

TEST(json, names_that_are_not_utf8_read_with_replacements_and_keep_their_bytes_in_base64) {
  const std::string fffd = "\xef\xbf\xbd";
  struct {
    std::string name, lossy;
  } cases[] = {
      {"", ""},
      {"de.lproj", "de.lproj"},
      {"Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"Caf\xe9.app", "Caf" + fffd + ".app"},  // Latin-1
      {"a\x80"
       "b",
       "a" + fffd + "b"},                               // a lone continuation byte
      {"\xc0\xaf", fffd + fffd},                        // overlong: never a start
      {"\xed\xa0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xe6\x97"
       "a",
       fffd + "a"},            // cut short: one replacement for the part
      {"\xf0\x9f\x98", fffd},  // cut short at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.name), c.name == c.lossy) << c.name;
    EXPECT_EQ(lossy_utf8(c.name), c.lossy) << c.name;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    put_text(j, "path", c.name);
    EXPECT_EQ(j["path"], c.lossy);
    EXPECT_EQ(j.contains("path_bytes"), c.name != c.lossy) << c.name;
  }
  // RFC 4648's examples.
  const char* const encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (size_t n = 0; n <= 6; ++n) EXPECT_EQ(base64(std::string("foobar", n)), encoded[n]);
  EXPECT_EQ(base64("Caf\xe9"), "Q2Fm6Q==");
  // In a list, an entry for each, null where the string is exact; nothing more when all are.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put_text_list(j, "roots", {"/A", "/B\xff"});
  EXPECT_EQ(j.dump(), R"({"roots":["/A","/B)" + fffd + R"("],"roots_bytes":[null,"L0L/"]})");
  put_text_list(j, "files", {"/A"});
  EXPECT_FALSE(j.contains("files_bytes"));
}

TEST(json, each_record_has_the_kind_the_accounting_credits_it_to) {
  plan p;
  p.items = {{kind::languages, "/A/de.lproj", 30, 8192, 0},
             {kind::architectures, "/A/bin", 100, 4096, 0},
             {kind::stripping, "/A/bin", 7, 0, 0},
             {kind::listed, "/old", 5, 4096, -1},
             {kind::stripping, "/A/tool", 9, 0, 0}};
  p.bundles.resize(1);
  p.removals = {0, 3};
  p.index_removals();
  p.inodes = {{4096, 1, true, 0}, {4096, 1, true, 3}};
  p.entries = {{"/A/de.lproj", {10, 0, 0}}, {"/A/de.lproj/x", {20, -1, 0}}, {"/old", {5, 1, 3}}};
  // /A/tool is only stripped, but the thinning walk reports it too, with no saving.
  p.files = {{"/A/bin", file_expectation{true, 1, 2}}, {"/A/tool", file_expectation{true, -1, 4}}};
  struct {
    bool trash;
    std::vector<std::pair<std::string, uint64_t>> records;
    std::vector<std::string> kinds;
  } runs[] = {
      {false,
       {{"/A/de.lproj/x", 20},
        {"/A/de.lproj", 10},
        {"/A/bin", 100},
        {"/A/bin", 7},
        {"/old", 5},
        {"/A/tool", 0},
        {"/A/tool", 9},
        {"/elsewhere", 3}},
       {"languages", "languages", "architectures", "stripping", "listed", "architectures", "stripping", "unplanned"}},
      // A thinning that failed leaves the strip's record alone, told apart by its count.
      {false, {{"/A/bin", 7}}, {"stripping"}},
      // Moved to the trash, only whole items are reported.
      {true, {{"/A/de.lproj", 0}, {"/old", 0}, {"/A/de.lproj/x", 0}}, {"languages", "listed", "unplanned"}},
  };
  for (const auto& run : runs) {
    pare::ctl::run_result r;
    record_accounting accounting(p, run.trash, &r);
    record_kinds kinds(p, run.trash);
    for (size_t n = 0; n < run.records.size(); ++n) {
      const auto& [path, count] = run.records[n];
      figures before[kind_count];
      std::copy(std::begin(r.done), std::end(r.done), before);
      const uint64_t credited = accounting.add(path, count);
      const std::string said = kinds.next(path, count);
      EXPECT_EQ(said, run.kinds[n]) << path << " " << count;
      // What the accounting credited went to that kind and no other.
      for (int k = 0; k < kind_count; ++k) {
        const bool same = said == kind_name(static_cast<kind>(k));
        EXPECT_EQ(r.done[k].bytes - before[k].bytes, same ? credited : 0) << path << " " << k;
      }
    }
  }
}

// ---- what people read --------------------------------------------------------------------------

TEST(report, paths_with_control_characters_are_quoted_and_the_status_line_fits_its_width) {
  EXPECT_EQ(quoted_path("/A/b c"), "/A/b c");
  EXPECT_EQ(quoted_path("/A/x\ny"), "\"/A/x\\ny\"");
  EXPECT_EQ(quoted_path("/A/\x1b[2J"), "\"/A/\\x1b[2J\"");
  EXPECT_EQ(human_bytes(999), "999 B");
  EXPECT_EQ(human_bytes(1234567), "1.2 MB");
  const std::string path = "/Applications/Some Very Long Application Name.app/Contents/Resources/de.lproj";
  auto line_for = [](uint64_t done, uint64_t items, const std::string& current, int width) {
    return progress_line::render(run_figures{done, 100, items, 9, 25, -1, shown_relative(current, {}, {})}, width);
  };
  for (int width : {40, 80, 200}) {
    std::string line = line_for(50, 3, path, width);
    size_t columns = 0;
    for (char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_LE(columns, static_cast<size_t>(width - 1)) << line;
    EXPECT_NE(line.find(" 50%"), std::string::npos) << line;
    EXPECT_NE(line.find("3/9 items"), std::string::npos) << line;
  }
  EXPECT_NE(line_for(50, 3, path, 200).find(path), std::string::npos);
  EXPECT_NE(line_for(50, 3, path, 80).find("\xe2\x80\xa6"), std::string::npos);
  EXPECT_EQ(line_for(0, 0, "/a\nb", 80).find('\n'), std::string::npos);
}

// Columns as the C library counts them in a UTF-8 locale: an oracle of its own for ours.
size_t libc_columns(const std::string& text) {
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return text_columns(text);
  locale_t before = ::uselocale(utf8);
  std::wstring wide(text.size() + 1, L'\0');
  size_t n = std::mbstowcs(wide.data(), text.c_str(), wide.size());
  int columns = n == static_cast<size_t>(-1) ? -1 : ::wcswidth(wide.c_str(), n);
  ::uselocale(before);
  ::freelocale(utf8);
  return columns < 0 ? SIZE_MAX : static_cast<size_t>(columns);
}

TEST(status_line, columns_are_counted_as_terminals_count_them) {
  struct {
    const char* text;
    size_t columns;
  } cases[] = {
      {"de.lproj", 8},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.lproj", 12},  // 日本語: two columns each
      {"Cafe\xcc\x81.app", 8},                             // é as e and a combining accent
      {"\xea\xb0\x80\xeb\x82\x98", 4},                     // 가나
      {"\xf0\x9f\x93\xa6 Box.app", 10},                    // an emoji
      {"\xef\xbc\xa1\xef\xbc\xa2", 4},                     // full-width ＡＢ
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_columns(c.text), c.columns) << c.text;
    EXPECT_EQ(libc_columns(c.text), c.columns) << c.text;
  }
  // What would move the cursor or turn the text around is one '?' each; so is a byte that is not UTF-8.
  EXPECT_EQ(single_line_text("a\x1b[2Jb\xc2\x9b"
                             "c\xe2\x80\xae"
                             "d\xff"
                             "e\x7f"),
            "a?[2Jb?c?d?e?");
  EXPECT_EQ(single_line_text("\xe6\x97\xa5\xe6\x9c"), "\xe6\x97\xa5??");  // cut short
  EXPECT_EQ(first_columns("\xe6\x97\xa5\xe6\x9c\xac", 3), "\xe6\x97\xa5");
  EXPECT_EQ(last_columns("e\xcc\x81\xe6\x97\xa5", 2), "\xe6\x97\xa5");  // no accent left alone
}

TEST(status_line, a_path_is_shown_from_its_root_with_its_bundle_kept) {
  const std::vector<std::string> roots = {"/Applications", "/Users/me/Applications"};
  const std::vector<std::string> bundles = {"/Applications/Cloud Chart 2.app", "/Users/me/Applications/X.app"};
  const std::string folder = "/Applications/Cloud Chart 2.app/Contents/Resources/de.lproj";
  const shown_path shown = shown_relative(folder, roots, bundles);
  EXPECT_EQ(shown.text, "Cloud Chart 2.app/Contents/Resources/de.lproj");
  EXPECT_EQ(shown.head, 17u);
  const shown_path wide = shown_relative("/Users/me/Applications/X.app/\xe6\x97\xa5\xe6\x9c\xac.lproj", roots, bundles);
  EXPECT_EQ(wide.text, "X.app/\xe6\x97\xa5\xe6\x9c\xac.lproj");
  struct {
    size_t width;
    const char* shown;
  } cases[] = {
      {60, "Cloud Chart 2.app/Contents/Resources/de.lproj"},
      {40, "Cloud Chart 2.app/\xe2\x80\xa6/Resources/de.lproj"},
      {30, "Cloud Chart 2.app/\xe2\x80\xa6/de.lproj"},
      {27,
       "Cloud Chart 2.app/\xe2\x80\xa6"
       "de.lproj"},
      {20, "Cloud Ch\xe2\x80\xa6/\xe2\x80\xa6/de.lproj"},
      {12, "\xe2\x80\xa6/de.lproj"},
      {8,
       "\xe2\x80\xa6"
       "e.lproj"},
      {4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fitted_path(shown, c.width), c.shown) << c.width;
  // Under a root above the bundle, the folders before it go first, then the bundle's own name.
  const shown_path deep = shown_relative(folder, {"/"}, bundles);
  EXPECT_EQ(deep.text, "Applications/Cloud Chart 2.app/Contents/Resources/de.lproj");
  EXPECT_EQ(fitted_path(deep, 42), "Applications/Cloud Chart 2.app/\xe2\x80\xa6/de.lproj");
  EXPECT_EQ(fitted_path(deep, 32), "\xe2\x80\xa6/Cloud Chart 2.app/\xe2\x80\xa6/de.lproj");
}

TEST(status_line, every_line_fits_its_width_with_wide_and_combining_names) {
  const std::vector<std::string> roots = {"/Applications"};
  const std::vector<std::string> names = {
      "/Applications/\xe9\x9b\xb2\xe3\x81\xae\xe5\x9b\xb3\xe8\xa1\xa8 2.app/Contents/Resources/"
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe8\xaa\xac\xe6\x98\x8e.nib",
      "/Applications/Cafe\xcc\x81 Cre\xcc\x80me Bru\xcc\x82le\xcc\x81"
      "e.app/Contents/Resources/"
      "fr.lproj/Re\xcc\x81glages\xcc\x81\xcc\x81.strings",
      "/Applications/Cloud Chart 2.app/Contents/Resources/de.lproj"};
  std::vector<std::string> bundles;
  for (const std::string& n : names) bundles.push_back(n.substr(0, n.find(".app/") + 4));
  std::sort(bundles.begin(), bundles.end());
  for (int width : {20, 40, 60, 80, 200}) {
    for (const std::string& name : names) {
      const shown_path shown = shown_relative(name, roots, bundles);
      const std::string run = progress_line::render(
          run_figures{2'800'000'000, 3'000'000'000, 80'000, 80'731, 25'000'000, 700, shown}, width);
      scan_progress scan{81'234, 1'000, 2'800'000'000, 288, 40, name.substr(0, name.find(".app/") + 4)};
      const std::string scanning = progress_line::render_scan(scan, shown_relative(scan.bundle, roots, bundles), width);
      for (const std::string& line : {run, scanning}) {
        // Room is left for the terminal's "^C" echo, and the cursor never wraps.
        EXPECT_LE(libc_columns(line), static_cast<size_t>(width - 3)) << width << ": " << line;
        EXPECT_EQ(libc_columns(line), text_columns(line)) << line;
      }
      // From 80 columns the application's name stays, and so does the end of the item's.
      const std::string app = name.substr(14, name.find(".app/") - 10);
      if (width >= 80) {
        EXPECT_NE(run.find(app.substr(0, 6)), std::string::npos) << width << ": " << run;
        EXPECT_TRUE(run.ends_with(name.substr(name.size() - 6))) << width << ": " << run;
      }
      if (width >= 60) {
        EXPECT_NE(scanning.find(" bundles"), std::string::npos) << scanning;
      }
      if (width == 200) {
        EXPECT_NE(run.find(shown.text), std::string::npos) << run;
        EXPECT_NE(scanning.find(shown_relative(scan.bundle, roots, bundles).text), std::string::npos) << scanning;
      }
    }
  }
}

TEST(status_line, the_time_left_follows_the_recent_rate_not_the_average) {
  moving_rate rate;
  EXPECT_LT(rate.bytes_per_second(), 0);
  // A minute at 1 MB/s, then ten seconds at 10 MB/s: the last ten seconds count.
  uint64_t bytes = 0;
  for (int tenth = 0; tenth <= 700; ++tenth) {
    rate.add(tenth / 10.0, bytes, static_cast<uint64_t>(tenth));
    bytes += tenth < 600 ? 100'000 : 1'000'000;
  }
  EXPECT_NEAR(rate.bytes_per_second(), 10'000'000, 200'000);
  EXPECT_NEAR(rate.items_per_second(), 10, 0.5);
  const std::string line =
      progress_line::render(run_figures{150'000'000, 750'000'000, 5, 10, rate.bytes_per_second(), -1, {}}, 100);
  EXPECT_NE(line.find("1:00 left"), std::string::npos) << line;  // 600 MB at 10 MB/s
  // Few bytes but many items left (files to strip, after the folders went): the items' time counts.
  const std::string items_left = progress_line::render(run_figures{990, 1000, 100, 400, 100, 2, {}}, 100);
  EXPECT_NE(items_left.find("2:30 left"), std::string::npos) << items_left;  // 300 items at 2 a second
}

// Nothing a terminal would obey, checked byte by byte without the code under test: no C0 control
// but the line ends, no DEL, nothing that is not UTF-8 (a raw C1 byte is not), no C1 control written
// as UTF-8 and no bidirectional embedding, override or isolate.
bool safe_for_a_terminal(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;  // a tab separates --list's fields
    if (c < 0x80) continue;
    size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
    if (n == 0 || c > 0xF4 || i + n >= text.size()) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    std::string seq = text.substr(i, n + 1);
    if (n == 1 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;  // U+0080-U+009F
    if (seq >= "\xe2\x80\xaa" && seq <= "\xe2\x80\xae") return false;                         // U+202A-U+202E
    if (seq >= "\xe2\x81\xa6" && seq <= "\xe2\x81\xa9") return false;                         // U+2066-U+2069
    i += n;
  }
  return true;
}

TEST(report, every_hazard_in_a_name_is_shown_escaped_and_the_rest_as_it_is) {
  struct row {
    std::string name, shown;
  };
  const std::vector<row> rows = {
      {"/A/b c", "/A/b c"},
      {"/A/\xe6\x97\xa5\xe6\x9c\xac.app/caf\xc3\xa9", "/A/\xe6\x97\xa5\xe6\x9c\xac.app/caf\xc3\xa9"},
      {"/A/back\\slash", "/A/back\\slash"},
      {"/A/x\ny", "\"/A/x\\ny\""},
      {"/A/\x1b[2J", "\"/A/\\x1b[2J\""},
      {"/A/bell\x07 del\x7f", "\"/A/bell\\x07 del\\x7f\""},
      {"/A/raw\x9b"
       "31m",
       "\"/A/raw\\x9b"
       "31m\""},  // a C1 control as one byte
      {"/A/utf\xc2\x9b"
       "31m",
       "\"/A/utf\\u009b"
       "31m\""},  // and as UTF-8
      {"/A/\xe2\x80\xae"
       "ppa.exe",
       "\"/A/\\u202eppa.exe\""},  // right-to-left override
      {"/A/\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\"/A/\\u202a\\u2066\\u2069\""},
      {"/A/\xff\xfe", "\"/A/\\xff\\xfe\""},           // not UTF-8 at all
      {"/A/\xe6\x97", "\"/A/\\xe6\\x97\""},           // cut short
      {"/A/\xc0\xaf", "\"/A/\\xc0\\xaf\""},           // overlong "/"
      {"/A/\xed\xa0\x80", "\"/A/\\xed\\xa0\\x80\""},  // a surrogate
      {"/A/say \"hi\"", "\"/A/say \\\"hi\\\"\""},     // never mistaken for a quoted name
      {"/A/\\x1b\x1b", "\"/A/\\\\x1b\\x1b\""},        // a written escape and a real one
  };
  for (const row& r : rows) {
    EXPECT_EQ(quoted_path(r.name), r.shown) << r.shown;
    EXPECT_TRUE(safe_for_a_terminal(quoted_path(r.name))) << r.shown;
  }
  // Whole messages keep their quotes and backslashes; only the hazards change.
  EXPECT_EQ(escaped_text("parectl: 'de\x1b]0;x\x07' \"\\\""), "parectl: 'de\\x1b]0;x\\x07' \"\\\"");
}

TEST(report, colour_only_on_a_terminal_that_has_it_and_when_not_declined) {
  struct row {
    when w;
    bool terminal;
    const char *no_color, *term;
    bool colour;
  };
  const row rows[] = {
      {when::automatic, true, nullptr, "xterm-256color", true},
      {when::automatic, true, "", "xterm", true},  // an empty NO_COLOR declines nothing
      {when::automatic, true, "1", "xterm", false},
      {when::automatic, true, nullptr, "dumb", false},
      {when::automatic, false, nullptr, "xterm", false},
      {when::always, false, "1", "dumb", true},  // what is asked for on the command line wins
      {when::never, true, nullptr, "xterm", false},
  };
  for (const row& r : rows)
    EXPECT_EQ(color_wanted(r.w, r.terminal, r.no_color, r.term), r.colour)
        << r.terminal << " " << (r.no_color ? r.no_color : "(unset)") << " " << r.term;
}

std::string printed(const std::function<void(FILE*)>& print) {
  char* text = nullptr;
  size_t length = 0;
  FILE* out = ::open_memstream(&text, &length);
  print(out);
  std::fclose(out);
  std::string s(text, length);
  std::free(text);
  return s;
}

TEST(report, the_plan_list_and_summary_show_hostile_names_escaped_and_count_one_in_the_singular) {
  temp_dir tmp;
  const std::string hostile = tmp / "Evil\x9b\xc2\x9b\xe2\x80\xae\x1b[31m\x07\xff.app";
  plan p;
  p.bundles.push_back({hostile, "com.example.evil\x1b[2J", {}});
  p.bundles[0].by_kind[0] = {1, 10, 4096};
  p.items.push_back({kind::languages, hostile + "/Contents/Resources/de.lproj", 10, 4096, 0, {}});
  p.totals[0] = {1, 10, 4096};
  p.signed_folders = p.signed_bundles = p.protected_folders = p.skipped_bundles = p.broken_seals = 1;
  p.unreadable.push_back({hostile + "/x", "Permission denied\x1b[0m"});
  p.blocked.push_back({hostile + "/y", "\xe2\x81\xa6reason"});
  pare::ctl::run_result r;
  r.done[0] = {1, 10, 4096};
  r.bundles = {{1, 10, 4096}};
  r.not_done = {0};
  r.reasons = {"said \xc2\x9b"};
  r.messages.push_back({3, "can't rewrite " + hostile});
  r.volumes.push_back({hostile, 1, 2});
  r.unplanned_records = 1;
  r.unplanned = {hostile + "/z"};
  r.helper_failed = true;
  r.helper_failure = "exit status 1 \x1b[1m";
  const ctl_options o = options_for(tmp.path(), {"-l", "de", "--include-signed"});
  const std::string plan_text = printed([&](FILE* out) { print_plan(out, p, o, style{}); });
  const std::string list_text = printed([&](FILE* out) { print_list(out, p, false, false); });
  const std::string summary_text = printed([&](FILE* out) { print_summary(out, p, r, style{}); });
  for (const std::string* text : {&plan_text, &list_text, &summary_text}) {
    EXPECT_TRUE(safe_for_a_terminal(*text)) << *text;
    EXPECT_NE(text->find("Evil\\x9b\\u009b\\u202e\\x1b[31m\\x07\\xff.app"), std::string::npos) << *text;
  }
  for (const char* said : {" 1 folder ", "Left alone: 1 localization in 1 signed bundle (",
                           "Kept: 1 Base or development-region localization\n", "Skipped: 1 bundle (",
                           "Warning: 1 signed bundle loses localizations", "(1 folder could not be read)"})
    EXPECT_NE(plan_text.find(said), std::string::npos) << said << "\n" << plan_text;
  EXPECT_EQ(plan_text.find("1 folders"), std::string::npos) << plan_text;
  EXPECT_NE(summary_text.find("Not scanned, so not done (1 folder)"), std::string::npos) << summary_text;
  EXPECT_EQ(counted(0, "bundle", "bundles"), "0 bundles");
  EXPECT_EQ(counted(2, "bundle", "bundles"), "2 bundles");
}

TEST(report, free_space_is_measured_in_64_bits_once_per_volume) {
  temp_dir tmp;
  make_tree(tmp.path(), {"a/", "b/"});
  // Beyond what 32-bit block counts of 4 KiB can hold (16 TiB).
  static const uint64_t huge = (uint64_t{20} << 40) + 4096;
  pare::ctl::os.free_space = [](const char*, uint64_t* bytes) {
    *bytes = huge;
    return 0;
  };
  std::vector<volume_space> volumes = measure_volumes({tmp / "a", tmp / "b/missing"});
  pare::ctl::os = pare::os_defaults();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].before, huge);
  // The system's own figure, against an independent reading of the same volume.
  uint64_t bytes = 0;
  ASSERT_EQ(pare::ctl::os.free_space(tmp.path().c_str(), &bytes), 0);
  std::string df =
      shell_output("python3 -c \"import os; s = os.statvfs('" + tmp.path() + "'); print(s.f_bavail * s.f_frsize)\"");
  EXPECT_NEAR(static_cast<double>(bytes), std::stod(df), 64.0 * 1024 * 1024);
}

// What a printing function writes.
template <typename Print>
std::string printed(Print print) {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&data, &size);
  print(out);
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

// A plan of `folders` localizations and `files` thinned files, each 1,000 bytes and 4,096 on disk.
plan small_plan(const std::vector<std::string>& folders, size_t files) {
  plan p;
  for (const std::string& f : folders) p.items.push_back(plan_item{kind::languages, f, 1000, 4096});
  for (size_t i = 0; i < files; ++i)
    p.items.push_back(plan_item{kind::architectures, "/A/x" + std::to_string(i), 1000, 4096});
  for (const plan_item& item : p.items) p.totals[static_cast<int>(item.what)].add(item.bytes, item.disk_bytes);
  return p;
}

TEST(report, sizes_are_written_in_the_units_asked_for) {
  struct row {
    uint64_t bytes;
    byte_units units;
    const char* text;
  };
  const row rows[] = {
      {999, byte_units::si, "999 B"},
      {2'800'000'000, byte_units::si, "2.8 GB"},
      {2'800'000'000, byte_units::iec, "2.6 GiB"},
      {1023, byte_units::iec, "1023 B"},
      {1536, byte_units::iec, "1.5 KiB"},
      {2'800'000'000, byte_units::bytes, "2,800,000,000 B"},
      {0, byte_units::bytes, "0 B"},
  };
  for (const row& r : rows) EXPECT_EQ(human_bytes(r.bytes, r.units), r.text);
  EXPECT_EQ(with_thousands(80731), "80,731");
  EXPECT_EQ(with_thousands(100), "100");
  EXPECT_EQ(with_thousands(1000000), "1,000,000");
  set_byte_units(byte_units::iec);
  EXPECT_EQ(human_bytes(1536), "1.5 KiB");
  set_byte_units(byte_units::si);
}

TEST(report, the_question_and_the_one_line_result_restate_what_is_done_and_freed) {
  plan p = small_plan({"/A/de.lproj", "/A/fr.lproj"}, 1);
  ctl_options o;
  EXPECT_EQ(confirmation_question(p, o), "Remove 2 folders and thin 1 file, freeing 12.3 kB on disk? [y/N] ");
  o.trash = true;
  EXPECT_EQ(confirmation_question(p, o),
            "Move 2 folders to the trash and thin 1 file, freeing 4.1 kB on disk now and 2.0 kB more once the trash "
            "is emptied? [y/N] ");
  EXPECT_EQ(confirmation_question(small_plan({"/A/de.lproj"}, 0), o),
            "Move 1 folder to the trash, freeing 1.0 kB once the trash is emptied? [y/N] ");
  o.trash = false;
  EXPECT_EQ(one_line_result(p, nullptr, o),
            "Dry run: would remove 2 folders and thin 1 file, freeing 12.3 kB on disk.");
  pare::ctl::run_result r;
  r.done[0].add(1000, 4096);
  r.not_done = {1, 2};
  r.interrupted = true;
  EXPECT_EQ(one_line_result(p, &r, o),
            "Stopped. Removed 1 folder, freeing 4.1 kB on disk; 2 items not done; run the same command again to "
            "finish.");
  // Stopped, the summary counts what is left on one line; --verbose names each item.
  std::string summary = printed([&](FILE* out) { print_summary(out, p, r, style{}); });
  EXPECT_NE(summary.find("\n2 items not done; run the same command again to finish\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("/A/x0"), std::string::npos) << summary;
  EXPECT_NE(printed([&](FILE* out) {
              print_summary(out, p, r, style{false, 80, true});
            }).find("/A/x0"),
            std::string::npos);
}

TEST(report, the_list_leads_with_each_items_kind_and_the_plan_can_add_languages) {
  plan p = small_plan({"/A/de.lproj", "/B/German.lproj", "/B/fr.lproj"}, 1);
  p.items.push_back(plan_item{kind::stripping, "/A/tool", 10, 0});
  p.items.push_back(plan_item{kind::listed, "/junk\n", 10, 0});
  EXPECT_EQ(printed([&](FILE* out) { print_list(out, p, false, false); }),
            "remove\t/A/de.lproj\nremove\t/B/German.lproj\nremove\t/B/fr.lproj\nthin\t/A/x0\nstrip\t/A/tool\n"
            "remove\t\"/junk\\n\"\n");
  EXPECT_EQ(printed([&](FILE* out) { print_list(out, p, true, true); }),
            "trash\t/A/de.lproj\0trash\t/B/German.lproj\0trash\t/B/fr.lproj\0thin\t/A/x0\0strip\t/A/tool\0"
            "trash\t/junk\n\0"s);
  std::string table = printed([&](FILE* out) { print_by_language(out, p); });
  // de.lproj and German.lproj are one language; the costliest comes first.
  EXPECT_NE(table.find("German (de)                    2 folders     2.0 kB"), std::string::npos) << table;
  EXPECT_LT(table.find("German (de)"), table.find("French (fr)")) << table;
  // A wide name is padded by the columns it takes, so its figures line up with the others'.
  p.items.push_back(plan_item{kind::languages, "/C/\u65e5\u672c\u8a9e.lproj", 10, 0});
  std::istringstream rows(printed([&](FILE* out) { print_by_language(out, p); }));
  std::set<size_t> folder_columns;
  for (std::string row; std::getline(rows, row);)
    if (size_t at = row.find(" folder"); at != std::string::npos)
      folder_columns.insert(text_columns(row.substr(0, at)));
  EXPECT_EQ(folder_columns.size(), 1u);
}

TEST(report, the_plan_table_fits_a_narrow_terminal) {
  temp_dir tmp;
  std::vector<std::string> folders;
  for (int i = 0; i < 12345; ++i) folders.push_back("/A/" + std::to_string(i) + "/de.lproj");
  const plan p = small_plan(folders, 288);
  const ctl_options o = options_for(tmp.path(), {"-l", "de", "-a", "i386"});
  for (int width : {60, 66, 200}) {
    style s;
    s.width = width;
    const std::string text = printed([&](FILE* out) { print_plan(out, p, o, s); });
    std::istringstream lines(text);
    int rows = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  ", 0) != 0) continue;  // the table's rows
      ++rows;
      EXPECT_LT(static_cast<int>(line.size()), width) << width << ": " << line;
      EXPECT_NE(line.find(" on disk"), std::string::npos) << line;
    }
    EXPECT_EQ(rows, 3) << text;
    EXPECT_NE(text.find(" 12,345 folders "), std::string::npos) << text;
  }
}

}  // namespace

namespace {

// The words a completion file offers for `variable` ("languages=(...)" or "languages=\"...\"").
std::set<std::string> completion_words(const std::string& file, const std::string& variable) {
  std::string text = read_file(std::string(PARE_FIXTURES_DIR) + "/../../completions/" + file);
  size_t at = text.find(variable + "=");
  EXPECT_NE(at, std::string::npos) << file << " " << variable;
  if (at == std::string::npos) return {};
  at += variable.size() + 1;
  char close = text[at] == '(' ? ')' : '"';
  size_t end = text.find(close, at + 1);
  std::set<std::string> words;
  std::string word;
  for (size_t i = at + 1; i < end; ++i) {
    char c = text[i];
    if (c == ' ' || c == '\n' || c == '\\') {
      if (!word.empty()) words.insert(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.insert(word);
  return words;
}

// The double-quoted words a completion file lists for `variable` ("language_names=(\"A\" \"B C\")",
// or fish's "set -l language_names \"A\" \"B C\""), up to the end of the list.
std::set<std::string> quoted_words(const std::string& file, const std::string& variable) {
  std::string text = read_file(std::string(PARE_FIXTURES_DIR) + "/../../completions/" + file);
  size_t at = text.find(variable + (file == "parectl.fish" ? " " : "=("));
  EXPECT_NE(at, std::string::npos) << file << " " << variable;
  std::set<std::string> words;
  if (at == std::string::npos) return words;
  for (at += variable.size() + 1; at < text.size() && text[at] != ')'; ++at) {
    if (text[at] == '\n' && text[at - 1] != '\\' && file == "parectl.fish") break;
    if (text[at] != '"') continue;
    size_t end = text.find('"', at + 1);
    words.insert(text.substr(at + 1, end - at - 1));
    at = end;
  }
  return words;
}

TEST(completions, offer_exactly_the_languages_and_architectures_that_are_known) {
  std::set<std::string> languages;
  for (const language& l : language_table()) {
    std::string code = l.code;
    languages.insert(code);
    // A bare language the table only has with regions or scripts is offered too.
    size_t dash = code.find('-');
    if (dash != std::string::npos) {
      std::string bare = code.substr(0, dash);
      bool listed = std::any_of(language_table().begin(), language_table().end(),
                                [&](const language& other) { return bare == other.code; });
      if (!listed) languages.insert(bare);
    }
  }
  std::vector<std::string> names = architecture_names();
  std::set<std::string> architectures(names.begin(), names.end());
  EXPECT_EQ(completion_words("parectl.bash", "languages"), languages);
  EXPECT_EQ(completion_words("parectl.bash", "architectures"), architectures);
  EXPECT_EQ(completion_words("_parectl", "languages"), languages);
  EXPECT_EQ(completion_words("_parectl", "architectures"), architectures);
  // And the English names of the same languages, each whole though it has a space.
  std::set<std::string> english_names;
  for (const language& l : language_table()) english_names.insert(l.name);
  for (const language& l : other_languages()) {
    if (languages.count(l.code) > 0) english_names.insert(l.name);
  }
  for (const char* file : {"parectl.bash", "_parectl", "parectl.fish"})
    EXPECT_EQ(quoted_words(file, "language_names"), english_names) << file;
}

}  // namespace
