/*
 * Ranks known words by their edit distance to a mistyped one, and applies the same ranking to
 * folder listings to mend a mistyped path. A path is split into names and walked depth first: a
 * name that exists is followed as typed, while a missing one branches into its nearest neighbours
 * in that folder. Finished paths from every branch collect in one shared vector, which also stops
 * the walk once it holds the limit.
 */
#include "parectl/suggest.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace pare::ctl {
namespace {

// tolower is undefined for negative values other than EOF, and a byte of a UTF-8 name may be
// negative as a plain char, hence the inner cast.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    // Empty components are dropped, so "/a//b/" gives "a" and "b"; the caller has to put a leading
    // slash back itself.
    if (slash > at) out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());  // equally near names then come in the same order everywhere
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling link still counts as there; extend_path reads the errno a failure leaves.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the optimal-string-alignment table: a swap of neighbours needs the row before last.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  // Row 0: reaching the first j characters of `b` from nothing takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // "ab" to "ba" costs 1 here, before[0] + 1, where two substitutions would cost 2.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    // After both swaps `previous` is the row just filled, `before` the one above it, and `current`
    // the oldest, free to be overwritten.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::vector<std::string> nearest_words(std::string_view typed, const std::vector<std::string>& candidates, size_t limit,
                                       bool always) {
  // 8 characters or fewer allow 2 edits, 12 allow 4.
  const size_t reach = std::max<size_t>(2, typed.size() / 3);
  std::vector<std::pair<size_t, std::string>> scored;
  for (const std::string& c : candidates) {
    size_t d = edit_distance(typed, c);
    // Capped at 1 rather than 0 so that an exact match still sorts ahead: "de" against "deutsch"
    // drops from 5 to 1. A single typed character is left to its plain distance, as it would begin
    // too many words.
    if (typed.size() >= 2 && (starts_with_folded(c, typed) || starts_with_folded(typed, c))) d = std::min<size_t>(d, 1);
    if (d <= reach || always) scored.emplace_back(d, c);
  }
  // Stable, so equally distant words keep the order of `candidates`.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (const auto& [d, word] : scored) {
    if (out.size() >= limit) break;
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
  }
  return out;
}

namespace {

// Follows `names` from `above` (empty or ending in "/"), each looked up as typed so that the system
// resolves links and ".." on the way, and each missing one replaced by the nearest names there.
void extend_path(const std::string& above, const std::vector<std::string>& names, size_t next, size_t limit,
                 std::vector<std::string>* out) {
  if (out->size() >= limit) return;
  if (next == names.size()) {
    // Removes the slash added after the last name, but keeps a lone "/".
    out->push_back(above.size() > 1 ? above.substr(0, above.size() - 1) : above);
    return;
  }
  if (exists(above + names[next])) return extend_path(above + names[next] + "/", names, next + 1, limit, out);
  // Still the errno of the lstat in exists, so nothing may come between. Only a missing name is
  // worth replacing; on any other error, such as a file used as a folder, this branch ends without
  // a suggestion.
  if (errno != ENOENT) return;
  // With `above` empty the current folder is listed, yet "." is not put in the result, so a
  // relative path stays relative.
  for (const std::string& near : nearest_words(names[next], entries_of(above.empty() ? "." : above), limit))
    extend_path(above + near + "/", names, next + 1, limit, out);
}

}  // namespace

std::vector<std::string> nearest_existing_paths(const std::string& typed, size_t limit) {
  const std::vector<std::string> names = components_of(typed);
  std::vector<std::string> out;
  if (!names.empty()) extend_path(!typed.empty() && typed[0] == '/' ? "/" : "", names, 0, limit, &out);
  // Only what differs from what was typed is a suggestion.
  out.erase(std::remove(out.begin(), out.end(), typed), out.end());
  return out;
}

}  // namespace pare::ctl
