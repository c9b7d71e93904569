// The architecture table and the removal list.
#include "test_support.h"
#include "thinning/arch_table.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace pare;
using namespace pare_test;

namespace {
using logs = std::vector<log_line>;
}

// Position is checked as well as name: entry i of this list must be row i of the table, so a row
// inserted among these 47 fails from that index on.
TEST(arch_table, the_classic_rows_come_first_in_their_order) {
  const char* const classic[] = {
      "any",     "little",   "big",      "ppc64",     "ppc970-64",    "ppc",      "x86",       "x86_64",
      "m68k",    "hppa",     "sparc",    "m88k",      "i860",         "arm",      "ppc601",    "ppc603",
      "ppc603e", "ppc603ev", "ppc604",   "ppc604e",   "ppc750",       "ppc7400",  "ppc7450",   "ppc970",
      "i486",    "i486SX",   "pentium",  "i586",      "pentpro",      "i686",     "pentIIm3",  "pentIIm5",
      "celeron", "celeronm", "pentium3", "pentium3m", "pentium3xeon", "pentiumm", "pentium4",  "pentium4m",
      "itanium", "itanium2", "xeon",     "xeonmp",    "m68030",       "m68040",   "hppa7100LC"};
  for (size_t i = 0; i < std::size(classic); ++i) EXPECT_STREQ(arch_table[i].name, classic[i]) << i;
  struct row {
    const char* name;
    int32_t cputype, cpusubtype;
  } numbers[] = {{"any", -1, -1},
                 {"big", -1, 1},
                 {"ppc970-64", 0x01000012, 100},
                 {"x86_64", 0x01000007, 3},
                 {"i486SX", 7, 132},
                 {"hppa7100LC", 0xB, 1},
                 {"i586", 7, 5},
                 {"pentium", 7, 5},
                 {"m68040", 6, 2}};
  // Numbers are looked up by name, so two rows sharing a pair (pentium and i586 are both 7, 5)
  // must each be found under its own name.
  for (const row& r : numbers) {
    const arch_entry* e = find_arch(r.name);
    ASSERT_NE(e, nullptr) << r.name;
    EXPECT_EQ(e->cputype, r.cputype) << r.name;
    EXPECT_EQ(e->cpusubtype, r.cpusubtype) << r.name;
  }
  // Names are matched with their case, and an empty one finds no row.
  EXPECT_EQ(find_arch("PPC"), nullptr);
  EXPECT_EQ(find_arch(""), nullptr);
}

// The expected numbers are not written here: each target is compiled and its object's header read,
// so the test needs a clang that accepts all of these targets.
TEST(arch_table, todays_rows_follow_with_the_numbers_clang_writes) {
  struct row {
    const char* name;
    const char* target;
  } rows[] = {{"arm64", "arm64-apple-macos11"},        {"arm64e", "arm64e-apple-macos11"},
              {"arm64_32", "arm64_32-apple-watchos5"}, {"x86_64h", "x86_64h-apple-macos11"},
              {"armv6", "armv6-apple-ios5"},           {"armv7", "armv7-apple-ios7"},
              {"armv7s", "armv7s-apple-ios7"},         {"armv7k", "armv7k-apple-watchos2"},
              {"armv6m", "armv6m-apple-none-macho"},   {"armv7m", "armv7m-apple-none-macho"},
              {"armv7em", "armv7em-apple-none-macho"}};
  temp_dir tmp;
  write_file(tmp / "f.c", "int f(void) { return 1; }\n");
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    // 47 is the number of classic rows checked above; a row added to or taken from those shifts
    // every index here.
    EXPECT_STREQ(arch_table[47 + i].name, r.name);
    std::string object = tmp / (std::string(r.name) + ".o");
    int status;
    shell_output(std::string("clang -target ") + r.target + " -c '" + tmp / "f.c" + "' -o '" + object + "'", &status);
    ASSERT_EQ(status, 0) << r.target;
    std::string header = read_file(object);
    ASSERT_GE(header.size(), 12u);
    int32_t cputype, cpusubtype;
    // A Mach-O header starts with a 4-byte magic, then the cputype at byte 4 and the cpusubtype at
    // byte 8. They are read in the host's byte order, which suits these targets on a little-endian
    // host.
    std::memcpy(&cputype, header.data() + 4, 4);
    std::memcpy(&cpusubtype, header.data() + 8, 4);
    const arch_entry* e = find_arch(r.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cputype, cputype) << r.name;
    // The top eight bits of a subtype hold capability flags, which the table leaves out:
    // 0x80000002 in a header compares as 2.
    EXPECT_EQ(e->cpusubtype, cpusubtype & 0xFFFFFF) << r.name;
  }
  // A null name ends the table, so a row added without being listed here fails too.
  EXPECT_EQ(arch_table[47 + std::size(rows)].name, nullptr);
}

// Subtypes are compared by their low 24 bits: 0x80000003 and 0xFF000003 both come down to 3, while
// 0x00800003 has bit 23 set, which still counts. The cputype must be equal in full, and -1 is no
// wildcard in it.
TEST(arch_table, matching_ignores_only_the_top_eight_subtype_bits) {
  EXPECT_TRUE(arch_matches(7, 3, 7, static_cast<int32_t>(0x80000003)));
  EXPECT_TRUE(arch_matches(7, 3, 7, static_cast<int32_t>(0xFF000003)));
  EXPECT_FALSE(arch_matches(7, 3, 7, 0x00800003));
  EXPECT_FALSE(arch_matches(7, 3, 0x01000007, 3));
  EXPECT_FALSE(arch_matches(-1, 0, 7, 0));
}

// An unknown name fails the whole list: only the first is logged (foo, not bar), and the x86
// resolved before it is not kept. A repeat is logged but kept, and parsing still succeeds. Repeats
// go by number, so pentium and i586 clash, and the message has the earlier name. Three times ppc
// gives three messages, as many as there are pairs among three entries, not two.
TEST(removal_list, names_resolve_in_order_and_problems_are_logged) {
  struct row {
    std::vector<const char*> names;
    bool ok;
    logs expected;
    size_t entries;
  } rows[] = {
      {{"ppc", "x86"}, true, {}, 2},
      {{"PPC"}, false, {{LOG_ERR, "unknown architecture specification flag: PPC"}}, 0},
      {{"x86", "foo", "bar"}, false, {{LOG_ERR, "unknown architecture specification flag: foo"}}, 0},
      {{"pentium", "i586"}, true, {{LOG_ERR, "-remove pentium specified multiple times"}}, 2},
      {{"ppc", "ppc", "ppc"},
       true,
       {{LOG_ERR, "-remove ppc specified multiple times"},
        {LOG_ERR, "-remove ppc specified multiple times"},
        {LOG_ERR, "-remove ppc specified multiple times"}},
       3},
      {{"ppc64", "ppc970-64"}, true, {}, 2},
  };
  for (const row& r : rows) {
    captured_run run;
    EXPECT_EQ(parse_removal_list(run.cx, r.names, &run.removals), r.ok);
    EXPECT_EQ(captured_run::logs(), r.expected);
    ASSERT_EQ(run.removals.size(), r.entries);
    // An entry keeps the name it was asked for by, even where another row has the same numbers.
    for (size_t i = 0; i < r.entries; ++i) EXPECT_STREQ(run.removals[i].name, r.names[i]);
  }
}
