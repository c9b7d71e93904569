// Architecture names, and the list of architectures to remove from universal files.
#pragma once

#include <cstdint>
#include <vector>

namespace pare {

struct arch_entry {
  const char* name;  // nullptr in the end row
  int32_t cputype;
  int32_t cpusubtype;
};

// The known architectures, first match wins, ended by a row without a name.
extern const arch_entry arch_table[];

// The first row named exactly `name`, or nullptr.
const arch_entry* find_arch(const char* name);

// Same CPU type and the same subtype in its low 24 bits (the top 8 are capability bits).
inline bool arch_matches(int32_t cputype_a, int32_t subtype_a, int32_t cputype_b, int32_t subtype_b) {
  return cputype_a == cputype_b &&
         ((static_cast<uint32_t>(subtype_a) ^ static_cast<uint32_t>(subtype_b)) & 0xFFFFFF) == 0;
}

// The architectures the thinning phase removes, one per --thin value, in command-line order.
extern std::vector<arch_entry> removal_list;

// Resolves `names` into removal_list. Logs "unknown architecture specification flag: %s" for the
// first unknown name and fails (the list is released); logs "-remove %s specified multiple times"
// for every matching pair and still succeeds. True on success.
bool parse_removal_list(const std::vector<const char*>& names);
void release_removal_list();

}  // namespace pare
