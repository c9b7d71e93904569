// The plan's sums: which removals are taken and which are named as blocked, what each entry of a
// removed item brings (a file with several links counts its bytes once, and its disk space only once
// every link goes), the totals per kind and per bundle, and the lookups that match the helper's
// records back to what was planned.
#include "parectl/plan_scan.h"

#include "parectl/seam.h"
#include "platform/os.h"
#include "removal/removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace pare::ctl {
namespace plan_detail {
namespace {

// The full path of an entry of the removed item `item`.
std::string path_of(const std::string& item, const removed_tree& tree, const removed_tree::entry& e) {
  const char* name = tree.name(e);
  if (*name == '\0') return item;
  return item + (item.back() == '/' ? "" : "/") + name;
}

// In a folder with the sticky bit, only the owner of an entry or of the folder may remove it: an
// entry of another user there stays (and the folders above it with it). Root may remove anything.
// With `item_only` (a move, which takes the item whole), only the item itself is looked at.
std::string sticky_blocker(const removal& r, const std::string& parent, const char* sudo, bool item_only) {
  const uid_t me = ::geteuid();
  if (me == 0 || r.tree.entries.empty()) return "";
  struct stat above;
  if (::lstat(parent.c_str(), &above) == 0 && (above.st_mode & S_ISVTX) != 0 && r.owner != me && above.st_uid != me)
    return r.path + " belongs to another user, in a folder where only owners may remove things" + sudo;
  const std::string& sticky = r.note(&removal_notes::sticky_entry);
  if (item_only || sticky.empty()) return "";
  return sticky + " belongs to another user, in a folder where only owners may remove things" + sudo;
}

}  // namespace

// Why the helper could not do `r`, or "" when nothing stands in its way that can be seen now.
std::string removal_blocker(const removal& r, bool trash) {
  const std::string& path = r.path;
  if (r.holds_special) return "it holds a device, FIFO or socket, which is never removed";
  // A move takes the folder whole, the mount with it; a deletion would have to empty the volume.
  if (!trash && !r.note(&removal_notes::holds_mount).empty())
    return "it holds " + r.note(&removal_notes::holds_mount) +
           ", where another volume is mounted, which is never entered (-t moves it whole)";
  const size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const char* sudo = ::geteuid() == 0 ? "" : " (run with sudo)";
  if (is_denied(parent, W_OK | X_OK)) return "no permission to change " + parent + sudo;
  const bool has_self = !r.identities.empty();
  if (trash) {
    // The trash keeps to the platform's path limit; a longer path is left where it is.
    if (path.size() >= 1024) return "its path is too long to be moved to the trash";
    const bool directory = has_self && r.identities.front().directory;
    if (directory && is_denied(path, W_OK)) return "no permission to move " + path + sudo;
    std::string trash_folder = trash_folder_for(scan_cx(), path);
    if (trash_folder.empty()) return "there is no trash for it";
    if (trash_folder.size() + (path.size() - slash) >= 1024) return "its name is too long for the trash";
    struct stat at;
    std::string holder = trash_folder;
    while (::stat(holder.c_str(), &at) != 0 && holder.size() > 1) holder = holder.substr(0, holder.rfind('/'));
    if (::stat(holder.c_str(), &at) != 0 || !has_self || at.st_dev != devices.device(r.identities.front().device))
      return "the trash (" + trash_folder + ") is on another volume; it can only be deleted";
    return sticky_blocker(r, parent, sudo, true);
  }
  for (const removed_tree::entry& e : r.tree.entries) {
    if ((e.flags & removed_tree::folder) == 0) continue;
    const std::string folder = path_of(r.path, r.tree, e);
    if (is_denied(folder, R_OK | W_OK | X_OK)) return "no permission to change " + folder + sudo;
  }
  return sticky_blocker(r, parent, sudo, false);
}

namespace {

// An entry inside a listed item (listed first) counts there, not for a removal that also holds it.
void mark_entries_in_listed(removal& r, const std::vector<std::string>& listed_taken,
                            std::unique_ptr<tree_set>* in_listed) {
  if (!*in_listed) *in_listed = std::make_unique<tree_set>(listed_taken);
  for (removed_tree::entry& e : r.tree.entries) {
    if ((*in_listed)->contains(path_of(r.path, r.tree, e))) e.flags |= removed_tree::counted_elsewhere;
  }
}

// Puts the removals nothing stands in the way of in the plan, as items, and names the others;
// returns those taken, in the order of plan::removals.
std::vector<removal*> take_removals(plan& p, const std::vector<removal*>& removals, bool trash) {
  p.items.reserve(p.items.size() + removals.size());
  std::vector<removal*> taken;
  std::vector<std::string> listed_taken;
  std::unique_ptr<tree_set> in_listed;
  for (removal* each : removals) {
    removal& r = *each;
    std::string blocker = r.blocker_known ? r.note(&removal_notes::blocker) : removal_blocker(r, trash);
    if (!blocker.empty()) {
      p.blocked.push_back(plan_note{r.path, blocker});
      if (r.what == kind::languages) p.excluded_trees.push_back(r.path);
      continue;
    }
    if (r.what == kind::listed)
      listed_taken.push_back(r.path);
    else if (!listed_taken.empty())
      mark_entries_in_listed(r, listed_taken, &in_listed);
    plan_item item{r.what, std::move(r.path), 0, 0, r.bundle};
    if (!r.identities.empty()) {
      item.dev = devices.device(r.identities.front().device);
      item.ino = r.identities.front().ino;
    }
    p.removals.push_back(p.items.size());
    p.items.push_back(std::move(item));
    taken.push_back(&r);
  }
  return taken;
}

// An entry of one of the removals taken: the removal's place in plan::removals, and the entry's in
// its tree.
struct entry_at {
  uint32_t removal, entry;
};
const entry_identity& identity_of(const std::vector<removal*>& taken, const entry_at& a) {
  return taken[a.removal]->identities[a.entry];
}

// Every entry still to count, ordered by inode and then as found: those of one inode side by side,
// the first found first.
std::vector<entry_at> entries_by_inode(const std::vector<removal*>& taken) {
  std::vector<entry_at> order;
  for (size_t k = 0; k < taken.size(); ++k) {
    const std::vector<removed_tree::entry>& entries = taken[k]->tree.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      if ((entries[i].flags & removed_tree::counted_elsewhere) == 0)
        order.push_back(entry_at{static_cast<uint32_t>(k), static_cast<uint32_t>(i)});
    }
  }
  std::sort(order.begin(), order.end(), [&](const entry_at& x, const entry_at& y) {
    const entry_identity& a = identity_of(taken, x);
    const entry_identity& b = identity_of(taken, y);
    if (a.ino != b.ino) return a.ino < b.ino;
    if (a.device != b.device) return a.device < b.device;
    return x.removal != y.removal ? x.removal < y.removal : x.entry < y.entry;
  });
  return order;
}

int item_of(const plan& p, const entry_at& a) { return static_cast<int>(p.removals[a.removal]); }

// An entry with an inode of its own frees its space itself, unless it has links outside the
// removed items.
void count_own_inode(plan& p, const std::vector<removal*>& taken, const entry_at& a, bool trash) {
  removal& holder = *taken[a.removal];
  removed_tree::entry& e = holder.tree.entries[a.entry];
  plan_item& item = p.items[static_cast<size_t>(item_of(p, a))];
  const entry_identity& id = identity_of(taken, a);
  if (!id.directory && id.links > 1) e.disk = 0;
  item.bytes += e.bytes;
  holder.tree.disk += e.disk;
  if (!trash) item.disk_bytes += e.disk;
}

// The entries order[first, end), links of one inode: its bytes count once, for the first link; its
// space once every link is gone. Each is then found by its path in plan::entries.
void count_shared_inode(plan& p, const std::vector<removal*>& taken, const std::vector<entry_at>& order, size_t first,
                        size_t end, bool trash) {
  const removed_tree::entry& head = taken[order[first].removal]->tree.entries[order[first].entry];
  plan_item& holder_item = p.items[static_cast<size_t>(item_of(p, order[first]))];
  const entry_identity& last = identity_of(taken, order[end - 1]);
  const uint32_t links = static_cast<uint32_t>(end - first);
  const int inode = static_cast<int>(p.inodes.size());
  p.inodes.push_back(inode_share{head.disk, links, last.directory || links >= last.links, item_of(p, order[first])});
  for (size_t n = first; n < end; ++n) {
    removal& r = *taken[order[n].removal];
    removed_tree::entry& e = r.tree.entries[order[n].entry];
    const uint64_t bytes = n == first ? e.bytes : 0;
    const int item = item_of(p, order[n]);
    p.entries[path_of(p.items[static_cast<size_t>(item)].path, r.tree, e)] = entry_share{bytes, inode, item, 0};
    p.items[static_cast<size_t>(item)].bytes += bytes;
    e.flags |= removed_tree::counted_elsewhere;
  }
  if (p.inodes.back().all_links && !trash) holder_item.disk_bytes += head.disk;
}

void count_entries(plan& p, const std::vector<removal*>& taken, bool trash) {
  const std::vector<entry_at> order = entries_by_inode(taken);
  auto same_inode = [&](const entry_at& x, const entry_at& y) {
    return identity_of(taken, x).ino == identity_of(taken, y).ino &&
           identity_of(taken, x).device == identity_of(taken, y).device;
  };
  for (size_t first = 0; first < order.size();) {
    size_t end = first + 1;
    while (end < order.size() && same_inode(order[end], order[first])) ++end;
    if (end == first + 1)
      count_own_inode(p, taken, order[first], trash);
    else
      count_shared_inode(p, taken, order, first, end, trash);
    first = end;
  }
}

// Keeps the trees of the removals taken, each sorted by name: the helper's records are matched to
// them by their paths from now on.
void keep_removed_trees(plan& p, const std::vector<removal*>& taken) {
  p.removed_trees.reserve(taken.size());
  for (removal* r : taken) {
    std::vector<entry_identity>().swap(r->identities);
    r->path = {};
    removed_tree& t = r->tree;
    std::sort(t.entries.begin(), t.entries.end(), [&](const removed_tree::entry& a, const removed_tree::entry& b) {
      return std::strcmp(t.name(a), t.name(b)) < 0;
    });
    p.removed_trees.push_back(std::move(t));
  }
}

}  // namespace

// Adds the removals to the plan. An entry counts once, for the innermost item that holds it; a file
// with several links counts its bytes once, and its disk space only when every link goes.
void add_removals(plan& p, const std::vector<removal*>& removals, bool trash) {
  const std::vector<removal*> taken = take_removals(p, removals, trash);
  count_entries(p, taken, trash);
  keep_removed_trees(p, taken);
}

void add_totals(plan& p) {
  for (const plan_item& item : p.items) {
    p.totals[static_cast<int>(item.what)].add(item.bytes, item.disk_bytes);
    if (item.bundle >= 0)
      p.bundles[static_cast<size_t>(item.bundle)].by_kind[static_cast<int>(item.what)].add(item.bytes, item.disk_bytes);
  }
}

}  // namespace plan_detail

const removed_tree::entry* removed_tree::find(std::string_view relative) const {
  auto at = std::lower_bound(entries.begin(), entries.end(), relative,
                             [&](const entry& e, std::string_view n) { return n.compare(name(e)) > 0; });
  if (at == entries.end() || relative != name(*at) || (at->flags & counted_elsewhere) != 0) return nullptr;
  return &*at;
}

void removal_index::build(const std::vector<plan_item>& items, const std::vector<size_t>& which) {
  slots_.clear();
  if (which.empty()) return;
  size_t size = 2;
  while (size < 2 * which.size()) size *= 2;
  slots_.assign(size, -1);
  for (size_t index : which) slots_[slot_of(items, items[index].path)] = static_cast<int32_t>(index);
}

// Where `path` is in the table, or the free slot it would take.
size_t removal_index::slot_of(const std::vector<plan_item>& items, std::string_view path) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = std::hash<std::string_view>{}(path)&mask;; at = (at + 1) & mask) {
    const int32_t index = slots_[at];
    if (index < 0 || items[static_cast<size_t>(index)].path == path) return at;
  }
}

int removal_index::find(const std::vector<plan_item>& items, std::string_view path) const {
  return slots_.empty() ? -1 : slots_[slot_of(items, path)];
}

void removal_index::renumber(const std::vector<int>& number) {
  for (int32_t& index : slots_) {
    if (index >= 0) index = number[static_cast<size_t>(index)];
  }
}

bool plan::find_entry(const std::string& path, entry_share* share) const {
  if (!entries.empty()) {
    auto found = entries.find(path);
    if (found != entries.end()) {
      *share = found->second;
      return true;
    }
  }
  if (removal_items.empty() || removed_trees.size() != removals.size()) return false;
  // The innermost removed item that holds it, by its path: the ones around it come after.
  std::string item = path;
  for (;;) {
    if (const int whole = removal_item(item); whole >= 0) {
      const size_t index = static_cast<size_t>(whole);
      const auto k = std::lower_bound(removals.begin(), removals.end(), index);
      if (k != removals.end() && *k == index) {
        size_t cut = item.size();
        if (cut < path.size() && path[cut] == '/') ++cut;
        const removed_tree& tree = removed_trees[static_cast<size_t>(k - removals.begin())];
        if (const removed_tree::entry* e = tree.find(std::string_view(path).substr(cut))) {
          *share = entry_share{e->bytes, -1, whole, e->disk};
          return true;
        }
      }
    }
    const size_t slash = item.rfind('/');
    if (slash == std::string::npos || item == "/") return false;
    item.resize(slash == 0 ? 1 : slash);
  }
}

uint64_t bundle_info::total_bytes() const {
  uint64_t total = 0;
  for (const figures& f : by_kind) total += f.bytes;
  return total;
}

}  // namespace pare::ctl
