#include "parectl/result.h"

#include "parectl/seam.h"
#include "platform/os.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

namespace pare::ctl {

namespace {
uint64_t disk_of(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512; }
constexpr size_t unplanned_shown = 20;
}  // namespace

record_accounting::record_accounting(const plan& p, bool trash, run_result* result) : p_(p), r_(*result) {
  r_.trash = trash;
  r_.item_done.assign(p.items.size(), false);
  r_.bundles.assign(p.bundles.size(), figures{});
  for (const inode_share& i : p.inodes) links_left_.push_back(i.links);
}

void record_accounting::credit(int index, kind k, uint64_t bytes, uint64_t disk, bool finished) {
  figures& f = r_.done[static_cast<int>(k)];
  f.bytes += bytes;
  f.disk_bytes += disk;
  if (index < 0) return;
  const plan_item& item = p_.items[static_cast<size_t>(index)];
  figures* bundle = item.bundle >= 0 ? &r_.bundles[static_cast<size_t>(item.bundle)] : nullptr;
  if (finished && !r_.item_done[static_cast<size_t>(index)]) {
    r_.item_done[static_cast<size_t>(index)] = true;
    ++r_.items_done;
    ++f.items;
    if (bundle != nullptr) ++bundle->items;
    if (on_done_) on_done_(static_cast<size_t>(index), bytes);
  }
  if (bundle != nullptr) {
    bundle->bytes += bytes;
    bundle->disk_bytes += disk;
  }
}

uint64_t record_accounting::add(const std::string& path, uint64_t count) {
  r_.records.emplace_back(path, count);
  auto file = p_.files.find(path);
  if (file != p_.files.end()) {
    // The disk space of a rewrite is measured once the helper has ended.
    const file_expectation& e = file->second;
    file_records& seen = records_seen_[path];
    // The thinning's record comes first, when there is one: a thinning that failed leaves the
    // strip's record first, which its count tells apart.
    bool thinning = e.thin_record && !seen.thinned;
    if (thinning && e.strip_item >= 0 && !seen.stripped) {
      const uint64_t thin_bytes = e.arch_item >= 0 ? p_.items[static_cast<size_t>(e.arch_item)].bytes : 0;
      if (count != thin_bytes && count == p_.items[static_cast<size_t>(e.strip_item)].bytes) thinning = false;
    }
    (thinning ? seen.thinned : seen.stripped) = true;
    if (thinning)
      credit(e.arch_item, kind::architectures, count, 0, e.arch_item >= 0);
    else
      credit(e.strip_item, kind::stripping, count, 0, e.strip_item >= 0);
    return count;
  }
  entry_share share;
  int index = p_.find_entry(path, &share) ? share.item : -1;
  if (r_.trash) {
    index = p_.removal_item(path);
  }
  if (index < 0) {
    // Not in the plan: the tree changed since it was scanned, or the helper was given more than it
    // should have been. Either way it is shown.
    ++r_.unplanned_records;
    r_.unplanned_bytes += count;
    if (r_.unplanned.size() < unplanned_shown) r_.unplanned.push_back(path);
    return 0;
  }
  const plan_item& item = p_.items[static_cast<size_t>(index)];
  if (r_.trash) {
    // Moved whole into the trash, reported with 0: the space comes back when the trash is emptied.
    credit(index, item.what, item.bytes, 0, true);
    return item.bytes;
  }
  credit(index, item.what, share.bytes, 0, item.path == path);
  // Its disk space is freed with its last link, and counted for the item the plan counted it for.
  const size_t inode = static_cast<size_t>(share.inode);
  if (share.inode >= 0 && links_left_[inode] > 0 && --links_left_[inode] == 0 && p_.inodes[inode].all_links) {
    const int holder = p_.inodes[inode].holder;
    credit(holder, p_.items[static_cast<size_t>(holder)].what, 0, p_.inodes[inode].disk, false);
  } else if (share.inode < 0 && share.disk > 0) {
    credit(index, item.what, 0, share.disk, false);  // an inode of its own
  }
  return share.bytes;
}

void record_accounting::add_message(int priority, const std::string& text) {
  if (priority <= LOG_ERR) ++r_.errors;
  r_.messages.push_back(helper_message{priority, text});
}

std::string record_accounting::reason_not_done(const plan_item& item,
                                               const std::unordered_map<std::string, size_t>& said) const {
  // The helper's own word, when it said anything about the item.
  auto message = said.find(item.path);
  if (message != said.end()) return r_.messages[message->second].text;
  if (r_.interrupted) return "the run was stopped first";
  struct stat st;
  if (::lstat(item.path.c_str(), &st) != 0) return "it was gone before the helper reached it";
  if (item.what == kind::architectures || item.what == kind::stripping) return "the helper left it as it was";
  const size_t slash = item.path.rfind('/');
  const std::string parent = slash == 0 ? "/" : item.path.substr(0, slash);
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return "no permission to change " + parent;
  return r_.trash ? "the helper did not move it" : "the helper did not remove it";
}

namespace {

// Where a path may begin and end in a message: paths are quoted by nothing, so a name is taken at
// the boundaries the messages put around them.
bool starts_path(const std::string& text, size_t at) {
  return text[at] == '/' && (at == 0 || text[at - 1] == ' ' || text[at - 1] == '(');
}
bool ends_path(const std::string& text, size_t at) {
  return at == text.size() || text[at] == ':' || text[at] == ' ' || text[at] == ')' || text[at] == ',';
}

}  // namespace

std::unordered_map<std::string, size_t> record_accounting::messages_by_item() const {
  std::unordered_map<std::string, size_t> said;
  std::unordered_set<std::string> open;
  for (size_t i = 0; i < p_.items.size(); ++i) {
    if (!r_.item_done[i]) open.insert(p_.items[i].path);
  }
  if (open.empty()) return said;
  for (size_t m = 0; m < r_.messages.size(); ++m) {
    const std::string& text = r_.messages[m].text;
    for (size_t begin = 0; begin < text.size(); ++begin) {
      if (!starts_path(text, begin)) continue;
      // The longest item path here is the one the message is about: /A/de.lproj, not /A.
      for (size_t end = text.size();; --end) {
        if (ends_path(text, end) && open.count(text.substr(begin, end - begin)) != 0) {
          said[text.substr(begin, end - begin)] = m;  // the last word on it wins
          break;
        }
        if (end == begin + 1) break;
      }
    }
  }
  return said;
}

void record_accounting::finish() {
  // A rewrite gives back what its file takes less now, on disk.
  for (const auto& [path, e] : p_.files) {
    if (records_seen_.count(path) == 0) continue;
    const bool thinned = e.arch_item >= 0 && r_.item_done[static_cast<size_t>(e.arch_item)];
    const bool stripped = e.strip_item >= 0 && r_.item_done[static_cast<size_t>(e.strip_item)];
    if (!thinned && !stripped) continue;
    const plan_item& any = p_.items[static_cast<size_t>(thinned ? e.arch_item : e.strip_item)];
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    uint64_t now = disk_of(st);
    uint64_t freed = any.disk_before > now ? any.disk_before - now : 0;
    // One measurement for both: thinning is credited what it was planned to free, stripping the rest.
    uint64_t arch =
        thinned ? (stripped ? std::min(freed, p_.items[static_cast<size_t>(e.arch_item)].disk_bytes) : freed) : 0;
    if (thinned) credit(e.arch_item, kind::architectures, 0, arch, false);
    if (stripped) credit(e.strip_item, kind::stripping, 0, freed - arch, false);
  }
  r_.not_done.clear();
  r_.reasons.clear();
  const std::unordered_map<std::string, size_t> said = messages_by_item();
  for (size_t i = 0; i < p_.items.size(); ++i) {
    if (r_.item_done[i]) continue;
    r_.not_done.push_back(i);
    r_.reasons.push_back(reason_not_done(p_.items[i], said));
  }
}

std::vector<volume_space> measure_volumes(const std::vector<std::string>& paths) {
  std::vector<volume_space> out;
  std::vector<dev_t> devices;
  for (const std::string& path : paths) {
    std::string at = path;
    struct stat st;
    // A listed item may be a link or gone; its folder is on the volume that matters.
    while (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      size_t slash = at.rfind('/');
      if (slash == std::string::npos || at == "/") break;
      at = slash == 0 ? "/" : at.substr(0, slash);
    }
    if (::stat(at.c_str(), &st) != 0) continue;
    if (std::find(devices.begin(), devices.end(), st.st_dev) != devices.end()) continue;
    devices.push_back(st.st_dev);
    uint64_t free_bytes;
    if (os.free_space(at.c_str(), &free_bytes) != 0) continue;
    out.push_back(volume_space{at, free_bytes, 0});
  }
  return out;
}

void measure_volumes_after(std::vector<volume_space>* volumes) {
  for (volume_space& v : *volumes) {
    uint64_t free_bytes;
    if (os.free_space(v.path.c_str(), &free_bytes) == 0) v.after = free_bytes;
  }
}

}  // namespace pare::ctl
