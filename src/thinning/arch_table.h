// Architecture names, and the list of architectures to remove from universal files.
#pragma once

#include "walk/context.h"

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

// Resolves `names` (one per --thin value, in command-line order) into `*out`, the architectures the
// thinning phase removes. Logs "unknown architecture specification flag: %s" for the first unknown
// name and fails (`*out` untouched); logs "-remove %s specified multiple times" for every matching
// pair and still succeeds. True on success.
bool parse_removal_list(const context& cx, const std::vector<const char*>& names, std::vector<arch_entry>* out);

}  // namespace pare
