// The front end's plan of thinning and stripping: it reads universal tables with the helper's own
// reader and words, and a stop ends a strip it is measuring.
#include "parectl/plan.h"
#include "parectl/seam.h"

#include "ctl_parse.h"
#include "fat_builder.h"
#include "test_support.h"
#include "thinning/arch_table.h"
#include "platform/os.h"
#include "thinning/thinning.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>

using namespace pare::ctl;
using namespace pare_test;

namespace {

constexpr int32_t cpu_x86 = 7, cpu_x86_64 = 0x01000007, cpu_ppc = 0x12;

}  // namespace

// What the plan says of a damaged universal header is what the helper's rewrite logs, word for word.
TEST(planning_files, a_damaged_universal_header_is_named_in_the_rewrites_own_words) {
  temp_dir tmp;
  const std::string root = tmp / "bin";
  make_tree(tmp.path(), {"bin/"});
  std::map<std::string, std::string> files = {
      {"twice", make_raw_fat(2, {{cpu_x86, 3, 4096, 10, 12}, {cpu_x86, 3, 8192, 10, 12}}, 8202)},
      {"align", make_raw_fat(1, {{cpu_x86_64, 3, 65536, 10, 16}}, 65546)},
      {"past_the_end", make_raw_fat(1, {{cpu_ppc, 0, 4096, 100, 12}}, 4100)},
      {"huge", make_raw_fat(0xFFFFFFFFu, {}, 8)},
  };
  for (const auto& [name, bytes] : files) write_file(root + "/" + name, bytes, 0755);
  // A sparse file big enough to hold every record it claims.
  if (::truncate((root + "/huge").c_str(), static_cast<off_t>(8 + 20 * 0xFFFFFFFFull)) != 0) files.erase("huge");

  std::map<std::string, std::string> rewrite_said;
  {
    captured_run run;
    ASSERT_TRUE(pare::parse_removal_list(run.cx, {"ppc"}, &run.removals));
    for (const auto& [name, bytes] : files) {
      captured_run::logs().clear();
      uint64_t saved;
      EXPECT_NE(thin_universal_file(run.cx, run.removals, (root + "/" + name).c_str(), &saved), 0) << name;
      ASSERT_EQ(captured_run::logs().size(), 2u) << name;
      rewrite_said[root + "/" + name] = captured_run::logs()[0].text;
    }
    run.removals.clear();
  }
  plan p = make_plan(options_for(root, {"-a", "ppc"}), &never);
  std::map<std::string, std::string> plan_said;
  for (const plan_note& note : p.refused) plan_said[note.path] = note.reason;
  ASSERT_EQ(plan_said.size(), rewrite_said.size());
  for (const auto& [path, text] : rewrite_said) {
    EXPECT_EQ(plan_said[path], "its universal header is damaged: " + text);
  }
  EXPECT_TRUE(p.items.empty());
}

namespace {
volatile std::sig_atomic_t stop_pressed = 0;
int waited = -1;
// The front end's seam, put back as it was when the object goes.
struct seam_restored {
  const pare::os_calls saved = pare::ctl::os;
  ~seam_restored() { pare::ctl::os = saved; }
};
// The strip program starts, Ctrl-C is pressed, and the program would take longer than any test.
int pressed_while_running(const char*, char* const[], int limit, const std::function<bool()>& stop, int* status) {
  stop_pressed = 1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
  waited = pare::os_defaults().run_program("/bin/sleep", argv, limit, stop, status);
  return waited;
}
}  // namespace

TEST(planning_files, a_stop_ends_a_strip_being_measured) {
  temp_dir tmp;
  const std::string root = tmp / "bin";
  make_tree(tmp.path(), {"bin/"});
  copy_file(fixture("x86_64-hello"), root + "/exe", 0755);
  const seam_restored restored;
  pare::ctl::os.run_program = pressed_while_running;
  stop_pressed = 0;
  plan p = make_plan(options_for(root, {"-s"}), &stop_pressed);
  if (p.strip_program_missing) GTEST_SKIP() << "no strip program here";
  EXPECT_EQ(waited, 2);
  EXPECT_TRUE(p.interrupted);
  EXPECT_TRUE(p.items.empty());
  EXPECT_EQ(p.messages, std::vector<std::string>{});
  EXPECT_TRUE(read_file(root + "/exe") == read_file(fixture("x86_64-hello")));
}

namespace {

// Everything a plan says, in its order, as one text to compare.
std::string plan_text(const plan& p) {
  std::string out;
  for (const plan_item& i : p.items)
    out += std::string(kind_name(i.what)) + " " + i.path + " " + std::to_string(i.bytes) + " " +
           std::to_string(i.disk_bytes) + " " + std::to_string(i.bundle) + "\n";
  for (const auto& [path, e] : std::map<std::string, file_expectation>(p.files.begin(), p.files.end()))
    out += "file " + path + " " + std::to_string(e.thin_record) + " " + std::to_string(e.arch_item) + " " +
           std::to_string(e.strip_item) + "\n";
  for (const std::string& m : p.messages) out += "message " + m + "\n";
  for (const plan_note& n : p.refused) out += "refused " + n.path + ": " + n.reason + "\n";
  for (const plan_note& n : p.blocked) out += "blocked " + n.path + ": " + n.reason + "\n";
  for (const std::string& t : p.excluded_trees) out += "excluded " + t + "\n";
  return out + "refused files " + std::to_string(p.refused_files) + "\n";
}

size_t planned_paths_count(const plan& p, kind k) {
  return static_cast<size_t>(
      std::count_if(p.items.begin(), p.items.end(), [&](const plan_item& i) { return i.what == k; }));
}

}  // namespace

// Strips measured on several workers at once give the plan measured one at a time, in the same
// order: universal files thinned then stripped, plain ones stripped, signed ones and ones linked
// twice left alone, and one whose strip program fails.
TEST(planning_files, strips_measured_at_once_make_the_same_plan_as_one_at_a_time) {
  temp_dir tmp;
  const std::string root = tmp / "Apps";
  for (int app = 0; app < 6; ++app) {
    const std::string bin = root + "/App" + std::to_string(app) + ".app/Contents/MacOS";
    make_tree(tmp.path(), {"Apps/App" + std::to_string(app) + ".app/Contents/MacOS/",
                           "Apps/App" + std::to_string(app) + ".app/Contents/Info.plist=<plist><dict/></plist>"});
    copy_file(built_fixture("x86_64-debug"), bin + "/debug", 0755);
    copy_file(fixture("fat-i386-x86_64-hello"), bin + "/fat", 0755);
    copy_file(fixture("x86_64-hello"), bin + "/hello", 0755);
    copy_file(built_fixture("x86_64-signed"), bin + "/signed", 0755);
    copy_file(fixture("bad-cmdsize-too-large"), bin + "/broken", 0755);
    if (app % 2 == 0) {
      ASSERT_EQ(::link((bin + "/hello").c_str(), (bin + "/hello-again").c_str()), 0);
    }
  }
  const ctl_options o = options_for(root, {"-s", "-a", "i386"});
  const plan one = make_plan(o, &never, {}, 1);
  if (one.strip_program_missing) GTEST_SKIP() << "no strip program here";
  ASSERT_GE(planned_paths_count(one, kind::stripping), 6u);
  ASSERT_GE(planned_paths_count(one, kind::architectures), 6u);
  for (unsigned workers : {2u, 4u, 8u}) {
    uint64_t reports = 0;
    scan_progress last;
    const plan many = make_plan(
        o, &never,
        [&](const scan_progress& f) {
          ++reports;
          last = f;
        },
        workers);
    EXPECT_EQ(plan_text(many), plan_text(one)) << workers;
    EXPECT_GT(reports, 0u);
    EXPECT_EQ(last.bundles, 6u);
    EXPECT_EQ(last.strips_measured, last.strips_to_measure);
  }
}

// A stop while strips are measured on several workers ends the scan with every private copy gone
// and every file as it was.
TEST(planning_files, a_stop_while_strips_are_measured_at_once_leaves_nothing_behind) {
  temp_dir tmp;
  const std::string root = tmp / "bin";
  make_tree(tmp.path(), {"bin/"});
  for (int i = 0; i < 40; ++i) copy_file(built_fixture("x86_64-debug"), root + "/exe" + std::to_string(i), 0755);
  volatile std::sig_atomic_t stop = 0;
  const plan p = make_plan(
      options_for(root, {"-s"}), &stop,
      [&](const scan_progress& f) {
        if (f.strips_measured >= 2) stop = 1;
      },
      4);
  if (p.strip_program_missing) GTEST_SKIP() << "no strip program here";
  EXPECT_TRUE(p.interrupted);
  const std::string ours = "pare-strip-" + std::to_string(::getpid()) + "-";
  DIR* base = ::opendir(pare::private_temp_base());
  ASSERT_NE(base, nullptr);
  while (const struct dirent* e = ::readdir(base)) EXPECT_NE(std::string(e->d_name).rfind(ours, 0), 0u) << e->d_name;
  ::closedir(base);
  for (int i = 0; i < 40; ++i)
    EXPECT_TRUE(read_file(root + "/exe" + std::to_string(i)) == read_file(built_fixture("x86_64-debug"))) << i;
}
