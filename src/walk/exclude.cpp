/*
 * Answers whether a path is excluded by reducing prefixes and trees to two sorted lists when the
 * set is built, then binary searching them per lookup. A tree feeds both lists, since its
 * slash-ended prefix matches what lies below but not the tree itself. The rest are byte-wise
 * helpers for sorted name lists and folder containment.
 */
#include "walk/exclude.h"

#include <algorithm>
#include <cstring>

namespace pare {
namespace {
const char* c_str_of(const std::string& s) { return s.c_str(); }
const char* c_str_of(const char* s) { return s; }
}  // namespace

exclude_set::exclude_set(const std::vector<const char*>& prefixes, const std::vector<const char*>& trees) {
  std::vector<std::string> sorted(prefixes.begin(), prefixes.end());
  for (const char* tree : trees) {
    std::string t(tree);
    while (!t.empty() && t.back() == '/') t.pop_back();
    // An empty tree is nothing to exclude; "/" is every absolute path, which the prefix "/" covers.
    if (t.empty() && tree[0] != '/') continue;
    sorted.push_back(t + "/");
    // The move empties `t`, so the prefix has to be built from it first.
    trees_.push_back(std::move(t));
  }
  std::sort(trees_.begin(), trees_.end());
  std::sort(sorted.begin(), sorted.end());
  for (std::string& p : sorted) {
    // Sorted order puts a prefix right before the strings it covers.
    if (!prefixes_.empty() && p.compare(0, prefixes_.back().size(), prefixes_.back()) == 0) continue;
    prefixes_.push_back(std::move(p));
  }
}

exclude_set exclude_set::of(const std::vector<std::string>& prefixes) {
  std::vector<const char*> views;
  for (const std::string& p : prefixes) views.push_back(p.c_str());
  // The pointers need to last only for this call, as the constructor copies the text.
  return exclude_set(views);
}

bool exclude_set::contains(const char* path) const {
  if (std::strcmp(path, "/dev") == 0) return true;
  // The search compares element with key, so `c_str_of` takes both a string and a raw pointer.
  if (!trees_.empty() && std::binary_search(trees_.begin(), trees_.end(), path, [](const auto& a, const auto& b) {
        return std::strcmp(c_str_of(a), c_str_of(b)) < 0;
      }))
    return true;
  // The greatest prefix that is not greater than the path.
  auto it = std::upper_bound(prefixes_.begin(), prefixes_.end(), path,
                             [](const char* key, const std::string& p) { return std::strcmp(key, p.c_str()) < 0; });
  if (it == prefixes_.begin()) return false;
  // With "/A/" and "/B/Foo" kept, "/B/Foobar" lands on "/B/Foo" and matches; "/B/Fa" lands on
  // "/A/" and does not.
  const std::string& candidate = *--it;
  return std::strncmp(path, candidate.c_str(), candidate.size()) == 0;
}

namespace {
bool byte_less(const char* a, const char* b) { return std::strcmp(a, b) < 0; }
}  // namespace

bool sorted_list_contains(const std::vector<const char*>& list, const char* key) {
  return std::binary_search(list.begin(), list.end(), key, byte_less);
}

void sort_list(std::vector<const char*>* list) { std::sort(list->begin(), list->end(), byte_less); }

bool lies_in(const std::string& path, const std::string& folder) {
  // The boundary test below would fail for "/", since "/A" has 'A' at index 1.
  if (folder == "/") return true;
  // `folder` must come without a trailing slash: "/A/" would not hold "/A/x".
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace pare
