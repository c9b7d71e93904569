// The paths the walks never visit: the exact path "/dev", every path that begins with one of the
// exclude prefixes (plain byte prefixes: "/A/Foo" also excludes "/A/Foobar"; an empty one excludes
// everything), and every excluded tree: the path itself and what lies below it, at a component
// boundary ("/A/de.lproj" excludes "/A/de.lproj" and "/A/de.lproj/x", not "/A/de.lproj-tools";
// trailing slashes of a tree are not part of it, and an empty tree excludes nothing). Looked up in
// logarithmic time, since a front end may pass tens of thousands of either.
#pragma once

#include <string>
#include <vector>

namespace pare {

class exclude_set {
 public:
  exclude_set() = default;
  explicit exclude_set(const std::vector<const char*>& prefixes, const std::vector<const char*>& trees = {});
  static exclude_set of(const std::vector<std::string>& prefixes);
  bool contains(const char* path) const;

 private:
  // Sorted, and without any prefix that another one already covers: then the only candidate for a
  // path is the greatest prefix not above it. A tree gives the prefix "{tree}/" here and its own
  // path to `trees_`.
  std::vector<std::string> prefixes_;
  std::vector<std::string> trees_;  // sorted
};

// True when the absolute path `path` is `folder` or lies inside it, by their text, at a component
// boundary ("/A/de.lproj-tools" is not in "/A/de.lproj"); everything lies in "/".
bool lies_in(const std::string& path, const std::string& folder);

// True when `key` is in the strcmp-sorted `list` (exact, byte-wise, case-sensitive).
bool sorted_list_contains(const std::vector<const char*>& list, const char* key);

// Sorts a list by strcmp, as sorted_list_contains needs it.
void sort_list(std::vector<const char*>* list);

}  // namespace pare
