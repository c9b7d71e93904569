// "Did you mean": the known words nearest to a mistyped one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pare::ctl {

// Edit distance (insertions, deletions, substitutions and swaps of neighbours), ignoring case.
size_t edit_distance(std::string_view a, std::string_view b);

// The candidates nearest to `typed`, closest first, at most `limit`, none further than about a third
// of the word (at least 2 edits) unless `always` is set, when the nearest are given whatever the
// distance. A candidate that `typed` begins or that begins with `typed` counts as near.
std::vector<std::string> nearest_words(std::string_view typed, const std::vector<std::string>& candidates, size_t limit,
                                       bool always = false);

// For a path that does not exist: the paths that do, made by replacing each missing name with the
// nearest names in the folder above it (nearest_words) and keeping the rest as typed. Each is spelt
// the way `typed` is (relative stays relative, no trailing slash), at most `limit`, closest first.
std::vector<std::string> nearest_existing_paths(const std::string& typed, size_t limit);

}  // namespace pare::ctl
