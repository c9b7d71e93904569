// The plan as a whole: the roots and listed items taken once each, the scan run with the state it
// needs, and, once it is all in, the removals, what no walk of the helper reaches, and the totals.
// The scan, the choice of localizations and the sums each have a file of their own (plan_*.cpp).
#include "parectl/plan.h"

#include "parectl/plan_scan.h"
#include "strip_config.h"
#include "walk/exclude.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pare::ctl {

using namespace plan_detail;

const char* kind_name(kind k) {
  switch (k) {
    case kind::languages:
      return "languages";
    case kind::architectures:
      return "architectures";
    case kind::stripping:
      return "stripping";
    case kind::listed:
      return "listed";
  }
  return "";
}

namespace {

// The roots, each once: one given twice, or lying inside another, is scanned with the other.
void merge_roots(const ctl_options& o, plan& p) {
  std::vector<std::string> sorted = o.roots;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& root : o.roots) {
    auto outer = std::find_if(sorted.begin(), sorted.end(), [&](const std::string& r) { return lies_in(root, r); });
    if (*outer != root) {
      p.merged.push_back(plan_note{root, "lies inside " + *outer + ", which is scanned"});
      continue;
    }
    if (std::find(p.roots.begin(), p.roots.end(), root) != p.roots.end()) {
      p.merged.push_back(plan_note{root, "is given more than once; it is scanned once"});
      continue;
    }
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      p.unreadable.push_back(plan_note{root, std::strerror(errno)});
      continue;
    }
    p.roots.push_back(root);
  }
}

// What the helper removes first is not also thinned or stripped, and nothing kept out of its walks
// is touched.
void drop_rewrites_not_reached(plan& p) {
  const tree_set kept_away(p.excluded_trees);
  // Everything inside a removed item goes with it.
  auto in_removed = [&](const std::string& path) {
    for (std::string at = path;;) {
      if (p.removal_item(at) >= 0) return true;
      const size_t slash = at.rfind('/');
      if (slash == std::string::npos || at == "/") return false;
      at.resize(slash == 0 ? 1 : slash);
    }
  };
  auto not_reached = [&](const std::string& path) { return kept_away.contains(path) || in_removed(path); };
  std::vector<bool> dropped(p.items.size(), false);
  bool any = false;
  for (size_t i = 0; i < p.items.size(); ++i) {
    const plan_item& item = p.items[i];
    bool rewrite = item.what == kind::architectures || item.what == kind::stripping;
    dropped[i] = rewrite && not_reached(item.path);
    any = any || dropped[i];
  }
  std::vector<int> renumber(p.items.size(), -1);
  std::vector<plan_item> kept;
  kept.reserve(any ? p.items.size() : 0);
  for (size_t i = 0; i < p.items.size(); ++i) {
    if (dropped[i]) continue;
    renumber[i] = static_cast<int>(any ? kept.size() : i);
    if (any) kept.push_back(std::move(p.items[i]));
  }
  if (any) p.items = std::move(kept);
  // Only rewrites were dropped: every removed item keeps a number, and whatever points at one follows.
  p.removal_items.renumber(renumber);
  for (auto& [path, share] : p.entries) share.item = renumber[static_cast<size_t>(share.item)];
  for (inode_share& inode : p.inodes) inode.holder = renumber[static_cast<size_t>(inode.holder)];
  for (size_t& index : p.removals) index = static_cast<size_t>(renumber[index]);
  for (auto it = p.files.begin(); it != p.files.end();) {
    file_expectation& e = it->second;
    if (not_reached(it->first)) {
      it = p.files.erase(it);
      continue;
    }
    if (e.arch_item >= 0) e.arch_item = renumber[static_cast<size_t>(e.arch_item)];
    if (e.strip_item >= 0) e.strip_item = renumber[static_cast<size_t>(e.strip_item)];
    ++it;
  }
}

// A plan with what the options ask of the helper besides removals; stripping is left out when there
// is no strip program.
plan plan_of(const ctl_options& o) {
  plan p;
  p.helper_archs = o.helper_archs;
  p.strip = o.strip;
  struct stat st;
  if (p.strip && ::stat(strip_program, &st) != 0) {
    p.strip = false;
    p.strip_program_missing = true;
  }
  return p;
}

// Listed items first: an entry inside one that lies in a localization folder counts for it. Then
// the localization folders in the order of the folders holding them, each folder's as found.
std::vector<removal*> removal_order(std::vector<removal>& listed_items, std::deque<removal>& chosen) {
  std::vector<removal*> in_order;
  for (removal& r : listed_items) in_order.push_back(&r);
  const size_t listed_count = in_order.size();
  for (removal& r : chosen) in_order.push_back(&r);
  auto parent = [](const removal* r) { return std::string_view(r->path).substr(0, r->path.rfind('/')); };
  std::stable_sort(in_order.begin() + static_cast<std::ptrdiff_t>(listed_count), in_order.end(),
                   [&](const removal* a, const removal* b) { return parent(a) < parent(b); });
  return in_order;
}

// The helper is given only the files to change: one that needs no change is not visited at all.
void drop_unchanged_files(plan& p) {
  for (auto it = p.files.begin(); it != p.files.end();) {
    if (it->second.arch_item < 0 && it->second.strip_item < 0)
      it = p.files.erase(it);
    else
      ++it;
  }
}

// What is decided once the whole scan is in: the removals, in the order the helper is given them,
// what is left out, and the totals.
void settle_plan(const ctl_options& o, plan& p, std::vector<removal>& listed_items, part& merged) {
  p.signed_bundles = merged.sealed_kept.size();
  p.broken_seals = merged.sealed_chosen.size();
  p.excluded_trees.insert(p.excluded_trees.end(), o.excludes.begin(), o.excludes.end());
  add_removals(p, removal_order(listed_items, merged.chosen), o.trash);
  std::deque<removal>().swap(merged.chosen);
  std::vector<removal>().swap(listed_items);
  p.index_removals();
  p.bundle_identifiers.assign(merged.identifiers.begin(), merged.identifiers.end());
  drop_rewrites_not_reached(p);
  drop_unchanged_files(p);
  add_totals(p);
}

}  // namespace

plan make_plan(const ctl_options& o, const volatile std::sig_atomic_t* stop, const scan_observer& observe,
               unsigned workers) {
  plan p = plan_of(o);
  std::vector<removal> listed_items;
  part merged;
  {
    const scan_scope scope(&p, stop);
    merge_roots(o, p);
    listed_items = size_listed_items(o, p, stop);
    scan_roots(o, stop, observe, workers, listed_items, &p, &merged);
    p = std::move(merged.out);
    if (*stop != 0) p.interrupted = true;
  }
  if (p.interrupted) return p;  // nothing is done with a plan cut short
  settle_plan(o, p, listed_items, merged);
  return p;
}

}  // namespace pare::ctl
