/*
 * Turns an architecture name as typed into the helper names it stands for. The table here is
 * searched first, then the helper's own through find_arch, and a name found in neither is refused
 * together with the names to offer.
 */
#include "parectl/architectures.h"

#include "thinning/arch_table.h"

namespace pare::ctl {
namespace {

struct people_arch {
  const char* name;
  std::vector<const char*> helper_names;
};

const std::vector<people_arch> people_table = {
    {"i386", {"x86"}},
    {"x86_64", {"x86_64"}},
    {"x86_64h", {"x86_64h"}},
    {"arm64", {"arm64"}},
    {"arm64e", {"arm64e"}},
    {"arm64_32", {"arm64_32"}},
    {"ppc",
     {"ppc", "ppc601", "ppc603", "ppc603e", "ppc603ev", "ppc604", "ppc604e", "ppc750", "ppc7400", "ppc7450", "ppc970"}},
    {"ppc64", {"ppc64", "ppc970-64"}},
    {"armv6", {"armv6"}},
    {"armv7", {"armv7"}},
    {"armv7s", {"armv7s"}},
    {"armv7k", {"armv7k"}},
};

}  // namespace

std::vector<std::string> architecture_names() {
  std::vector<std::string> names;
  for (const people_arch& a : people_table) names.emplace_back(a.name);
  return names;
}

bool resolve_architecture(const std::string& typed, std::vector<std::string>* helper_names,
                          std::vector<std::string>* known) {
  // Cleared first, so a refusal leaves no earlier answer behind.
  helper_names->clear();
  for (const people_arch& a : people_table) {
    // This table wins over a helper name spelled the same: "ppc" gives eleven names, not the
    // generic one alone.
    if (typed == a.name) {
      helper_names->assign(a.helper_names.begin(), a.helper_names.end());
      return true;
    }
  }
  // "any", "little" and "big" would match every slice of some files: nothing a person means.
  if (typed != "any" && typed != "little" && typed != "big" && find_arch(typed.c_str()) != nullptr) {
    helper_names->push_back(typed);
    return true;
  }
  *known = architecture_names();
  return false;
}

}  // namespace pare::ctl
