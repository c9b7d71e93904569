// Which localization folders go: as the scan finds a *.lproj folder it is taken up as a candidate
// when its language is one to remove, and once the folder holding it is left, every candidate of
// that folder is decided together, by the rules that keep a bundle usable (its base and development
// localizations, its seal, at least one localization) and by what stands in the helper's way.
#include "parectl/plan_scan.h"

#include "parectl/languages.h"

#include <algorithm>
#include <cstring>

namespace pare::ctl::plan_detail {

// True when the language of the localization folder named `stem`.lproj is one to remove.
bool scanner::is_wanted_language(const std::string& stem) const {
  const std::string code = stem_language(stem);
  auto covers = [&](const std::string& l) { return language_covers(l, code); };
  if (!s_.o.remove_languages.empty())
    return std::any_of(s_.o.remove_languages.begin(), s_.o.remove_languages.end(), covers);
  return std::none_of(s_.o.keep_languages.begin(), s_.o.keep_languages.end(), covers);
}

bool scanner::is_localization(const char* name) {
  size_t n = std::strlen(name);
  return n > 6 && std::strcmp(name + n - 6, ".lproj") == 0;
}

void scanner::start_candidate(const std::string& path, const walk_entry& entry) {
  candidate c;
  c.path = path;
  c.stem = std::string(entry.name, std::strlen(entry.name) - 6);  // never a root: a name of its own
  c.depth = entry.depth;
  c.bundle = outer_bundle();
  c.in_bundle = !bundles_.empty();
  c.development = bundles_.empty() ? "English" : bundles_.back().development;
  c.sealed = !bundles_.empty() && bundles_.back().sealed;
  c.counted = is_wanted_language(c.stem);
  c.found.path = path;
  c.found.bundle = c.bundle;
  candidates_.push_back(std::move(c));
  if (candidates_.back().counted) {
    add_entry(&candidates_.back().found, &candidates_.back().folders, path, *entry.status(), 0);
    bytes_found_ += static_cast<uint64_t>(entry.status()->st_size);
  }
  in_candidate_ = true;
  candidate_depth_ = entry.depth;
}

// Decides the localization folders of every folder the walk has left, those deeper than `depth`:
// a folder's localizations are all known once it is left.
void scanner::close_groups(int depth) {
  while (!candidates_.empty() && candidates_.back().depth > depth) {
    const int level = candidates_.back().depth;
    size_t first = candidates_.size();
    while (first > 0 && candidates_[first - 1].depth == level) --first;
    decide_group(first);
    candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(first), candidates_.end());
  }
}

// Decides the localization folders of one folder, candidates_[first] and on, once every one of them
// is known: those chosen are kept, with their entries, and the others only counted.
void scanner::decide_group(size_t first) {
  std::vector<candidate*> wanted;
  size_t others = 0;
  const bool in_bundle = candidates_[first].in_bundle;
  for (size_t i = first; i < candidates_.size(); ++i) {
    candidate* c = &candidates_[i];
    bool want = c->counted;
    bool is_protected = want && (is_base_stem(c->stem) || is_development_folder(c->stem, c->development));
    if (want && is_protected) {
      ++p_->protected_folders;
      want = false;
    }
    if (want && c->holds_excluded) {
      ++p_->holding_excluded;
      want = false;
    }
    if (want && c->sealed && !s_.o.include_signed) {
      ++p_->signed_folders;
      want = false;
    }
    if (want)
      wanted.push_back(c);
    else
      ++others;
  }
  if (!wanted.empty() && others == 0 && in_bundle) {
    // Never leave a bundle without any localization at all.
    p_->sole_localizations += wanted.size();
    wanted.clear();
  }
  for (size_t i = first; i < candidates_.size(); ++i) {
    candidate& c = candidates_[i];
    const bool chosen = std::find(wanted.begin(), wanted.end(), &c) != wanted.end();
    if (c.sealed && c.bundle >= 0) (chosen ? out_->sealed_chosen : out_->sealed_kept).insert(c.bundle);
    if (!chosen) continue;
    removal& r = c.found;
    if (!s_.o.trash) {
      // Known here, on the worker, rather than one after another once the scan is done.
      std::string blocker = removal_blocker(r, false);
      if (!blocker.empty()) r.noted().blocker = std::move(blocker);
      r.blocker_known = true;
    }
    if (!r.note(&removal_notes::blocker).empty()) {
      r.tree = {};
      std::vector<entry_identity>().swap(r.identities);  // "= {}" would keep its capacity
    } else {
      r.tree.names.shrink_to_fit();
      r.tree.entries.shrink_to_fit();
      r.identities.shrink_to_fit();
    }
    out_->chosen.push_back(std::move(r));
  }
}

}  // namespace pare::ctl::plan_detail
