/*
 * Maps architecture names to CPU type and subtype numbers, and turns a list of names into the rows
 * the thinning phase removes. parse_removal_list resolves each name through find_arch, which scans
 * the table in order, and then compares the resolved rows with one another by number. Nothing here
 * keeps state between calls.
 */
#include "thinning/arch_table.h"

#include "walk/context.h"

#include <cstring>

namespace pare {

// Several names may share one pair of numbers, such as pentium and i586, both 0x7 with subtype 5.
// The row with the null name must stay last, since the scan has no other bound.
const arch_entry arch_table[] = {
    {"any", -1, -1},
    {"little", -1, 0},
    {"big", -1, 1},
    {"ppc64", 0x01000012, 0},
    {"ppc970-64", 0x01000012, 100},
    {"ppc", 0x12, 0},
    {"x86", 0x7, 3},
    {"x86_64", 0x01000007, 3},
    {"m68k", 0x6, 1},
    {"hppa", 0xB, 0},
    {"sparc", 0xE, 0},
    {"m88k", 0xD, 0},
    {"i860", 0xF, 0},
    {"arm", 0xC, 0},
    {"ppc601", 0x12, 1},
    {"ppc603", 0x12, 3},
    {"ppc603e", 0x12, 4},
    {"ppc603ev", 0x12, 5},
    {"ppc604", 0x12, 6},
    {"ppc604e", 0x12, 7},
    {"ppc750", 0x12, 9},
    {"ppc7400", 0x12, 10},
    {"ppc7450", 0x12, 11},
    {"ppc970", 0x12, 100},
    {"i486", 0x7, 4},
    {"i486SX", 0x7, 132},
    {"pentium", 0x7, 5},
    {"i586", 0x7, 5},
    {"pentpro", 0x7, 22},
    {"i686", 0x7, 22},
    {"pentIIm3", 0x7, 54},
    {"pentIIm5", 0x7, 86},
    {"celeron", 0x7, 103},
    {"celeronm", 0x7, 119},
    {"pentium3", 0x7, 8},
    {"pentium3m", 0x7, 24},
    {"pentium3xeon", 0x7, 40},
    {"pentiumm", 0x7, 9},
    {"pentium4", 0x7, 10},
    {"pentium4m", 0x7, 26},
    {"itanium", 0x7, 11},
    {"itanium2", 0x7, 27},
    {"xeon", 0x7, 12},
    {"xeonmp", 0x7, 28},
    {"m68030", 0x6, 3},
    {"m68040", 0x6, 2},
    {"hppa7100LC", 0xB, 1},
    // Today's architectures, after the classic rows so that no earlier name changes meaning. The
    // numbers are those clang writes into Mach-O headers for the same names.
    {"arm64", 0x0100000C, 0},
    {"arm64e", 0x0100000C, 2},
    {"arm64_32", 0x0200000C, 1},
    {"x86_64h", 0x01000007, 8},
    {"armv6", 0xC, 6},
    {"armv7", 0xC, 9},
    {"armv7s", 0xC, 11},
    {"armv7k", 0xC, 12},
    {"armv6m", 0xC, 14},
    {"armv7m", 0xC, 15},
    {"armv7em", 0xC, 16},
    {nullptr, 0, 0},
};

// The comparison is exact and case-sensitive, so "ARM64" does not find arm64.
const arch_entry* find_arch(const char* name) {
  for (const arch_entry* row = arch_table; row->name != nullptr; ++row) {
    if (std::strcmp(row->name, name) == 0) return row;
  }
  return nullptr;
}

bool parse_removal_list(const context& cx, const std::vector<const char*>& names, std::vector<arch_entry>* out) {
  std::vector<arch_entry> list;
  list.reserve(names.size());
  for (const char* name : names) {
    const arch_entry* row = find_arch(name);
    if (row == nullptr) {
      log_message(cx, LOG_ERR, "unknown architecture specification flag: %s", name);
      return false;
    }
    list.push_back(*row);
  }
  // Pairs are compared by number, not by name: pentium followed by i586 is reported under the name
  // pentium. A name given three times makes three pairs and so three messages. Repeated rows stay
  // in the list.
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = i + 1; j < list.size(); ++j) {
      const arch_entry& a = list[i];
      const arch_entry& b = list[j];
      if (arch_matches(a.cputype, a.cpusubtype, b.cputype, b.cpusubtype))
        log_message(cx, LOG_ERR, "-remove %s specified multiple times", a.name);
    }
  }
  *out = std::move(list);
  return true;
}

}  // namespace pare
