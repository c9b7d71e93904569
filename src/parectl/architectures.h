// Architectures as people name them ("i386", "ppc"), mapped to the helper's architecture table.
#pragma once

#include <string>
#include <vector>

namespace pare::ctl {

// The helper's names for the slices an architecture people name covers: "i386" is the helper's
// "x86", and "ppc" is every PowerPC subtype (real PowerPC slices are "ppc7400" more often than the
// generic "ppc"). The helper's own names are taken as they are. False, with `known` set to the names
// people use, when the name is unknown.
bool resolve_architecture(const std::string& typed, std::vector<std::string>* helper_names,
                          std::vector<std::string>* known);

// The names people use, for help and for refusals.
std::vector<std::string> architecture_names();

}  // namespace pare::ctl
