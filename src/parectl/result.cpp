#include "parectl/result.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

namespace pare::ctl {

record_accounting::record_accounting(const plan& p, bool trash, run_result* result) : p_(p), r_(*result) {
  r_.trash = trash;
  r_.item_done.assign(p.items.size(), false);
  r_.bundles.assign(p.bundles.size(), figures{});
}

uint64_t record_accounting::add(const std::string& path, uint64_t count) {
  r_.records.emplace_back(path, count);
  auto credit = [&](int index, kind k, uint64_t bytes, uint64_t disk, bool finished) {
    figures& f = r_.done[static_cast<int>(k)];
    f.bytes += bytes;
    f.disk_bytes += disk;
    if (index >= 0) {
      const plan_item& item = p_.items[static_cast<size_t>(index)];
      if (finished && !r_.item_done[static_cast<size_t>(index)]) {
        r_.item_done[static_cast<size_t>(index)] = true;
        ++r_.items_done;
        ++f.items;
        if (item.bundle >= 0) ++r_.bundles[static_cast<size_t>(item.bundle)].items;
      }
      if (item.bundle >= 0) {
        r_.bundles[static_cast<size_t>(item.bundle)].bytes += bytes;
        r_.bundles[static_cast<size_t>(item.bundle)].disk_bytes += disk;
      }
    }
    return bytes;
  };

  auto file = p_.files.find(path);
  if (file != p_.files.end()) {
    const file_expectation& e = file->second;
    int seen = records_seen_[path]++;
    if (e.thin_record && seen == 0) {
      const uint64_t disk = e.arch_item >= 0 ? p_.items[static_cast<size_t>(e.arch_item)].disk_bytes : 0;
      return credit(e.arch_item, kind::architectures, count, count > 0 ? disk : 0, e.arch_item >= 0);
    }
    const uint64_t disk = e.strip_item >= 0 ? p_.items[static_cast<size_t>(e.strip_item)].disk_bytes : 0;
    return credit(e.strip_item, kind::stripping, count, disk, e.strip_item >= 0);
  }
  int index = removal_holding(p_, path);
  if (index < 0) {
    ++r_.unplanned_records;
    r_.unplanned_bytes += count;
    return 0;
  }
  const plan_item& item = p_.items[static_cast<size_t>(index)];
  const bool whole = item.path == path;
  if (r_.trash) {
    // Moved whole into the trash, reported with 0: the space comes back when the trash is emptied.
    return whole ? credit(index, item.what, item.bytes, 0, true) : 0;
  }
  auto disk = p_.entry_disk.find(path);
  return credit(index, item.what, count, disk == p_.entry_disk.end() ? 0 : disk->second, whole);
}

void record_accounting::finish() {
  r_.not_done.clear();
  for (size_t i = 0; i < p_.items.size(); ++i) {
    if (r_.item_done[i]) continue;
    const plan_item& item = p_.items[i];
    if (item.what == kind::languages || item.what == kind::listed) {
      struct stat st;
      if (::lstat(item.path.c_str(), &st) != 0) continue;  // gone after all
    }
    r_.not_done.push_back(i);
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
    struct statvfs vfs;
    if (::statvfs(at.c_str(), &vfs) != 0) continue;
    out.push_back(volume_space{at, static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize, 0});
  }
  return out;
}

void measure_volumes_after(std::vector<volume_space>* volumes) {
  for (volume_space& v : *volumes) {
    struct statvfs vfs;
    if (::statvfs(v.path.c_str(), &vfs) == 0) v.after = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
}

}  // namespace pare::ctl
