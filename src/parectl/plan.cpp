#include "parectl/plan.h"

#include "parectl/languages.h"
#include "platform/os.h"
#include "platform/plist.h"
#include "strip_config.h"
#include "thinning/arch_table.h"
#include "thinning/fat_file.h"
#include "thinning/macho_signature.h"
#include "thinning/magic.h"
#include "thinning/replace.h"
#include "thinning/thinning.h"
#include "walk/exclude.h"
#include "walk/walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace pare::ctl {
namespace {

constexpr uint64_t block = 4096;
uint64_t round_up(uint64_t n) { return (n + block - 1) / block * block; }
uint64_t disk_of(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512; }
uint64_t saturating_minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// What the library logs while files are examined: shown in the plan, never in the system log, since
// nothing was done to them.
std::vector<std::string>* captured_messages = nullptr;
void capture_log(int, const char* text) {
  if (captured_messages != nullptr && captured_messages->size() < 1000) captured_messages->push_back(text);
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool has_regular_file(int dirfd, const char* path) {
  struct stat st;
  return os.stat_at(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

struct bundle_frame {
  int depth;
  int index;                // into plan::bundles, for the outermost; -1 for nested ones
  std::string development;  // CFBundleDevelopmentRegion, "English" when absent
  bool sealed;              // its own seal or any around it
};

struct entry_record {
  std::string path;
  uint64_t bytes;
  uint64_t disk;
  dev_t dev;
  ino_t ino;
  nlink_t nlink;
  bool directory;
};

struct candidate {  // a localization folder, before the decision
  std::string path, parent, stem;
  int bundle;
  bool in_bundle;
  std::string development;
  bool sealed;
  std::vector<entry_record> entries;  // itself first
};

class scanner : public walk_visitor {
 public:
  scanner(const ctl_options& o, plan* p, const volatile std::sig_atomic_t* stop) : o_(o), p_(*p), stop_(stop) {
    std::vector<std::string> below_excludes;
    for (const std::string& x : o.excludes) below_excludes.push_back(x + "/");
    user_excludes_ = exclude_set::of(below_excludes);
    languages_ = !o.remove_languages.empty() || !o.keep_languages.empty();
    thinning_ = !p_.helper_archs.empty();
    for (const std::string& a : p_.helper_archs) {
      if (const arch_entry* e = find_arch(a.c_str())) removals_.push_back(*e);
    }
  }

  walk_step visit(walk_entry& entry) override {
    if (*stop_ != 0) {
      p_.interrupted = true;
      return walk_step::stop;
    }
    const std::string& path = *entry.path;
    if (in_candidate_ && entry.depth <= candidate_depth_) in_candidate_ = false;
    while (!bundles_.empty() && bundles_.back().depth >= entry.depth) bundles_.pop_back();
    if (is_user_excluded(path)) return walk_step::prune;
    if (lstat_at(entry.dirfd, entry.name, &entry.st) != 0) return walk_step::prune;
    entry.examined = true;
    entry.type = entry_type_of(entry.st);
    const bool directory = entry.type == entry_type::directory;

    if (in_candidate_) {
      add_entry(candidates_.back(), path, entry.st);
      return directory ? walk_step::proceed : walk_step::prune;
    }
    if (directory && languages_ && entry.depth > 0 && is_localization(entry.name)) {
      start_candidate(path, entry);
      return walk_step::proceed;
    }
    if (entry.type == entry_type::regular && (thinning_ || p_.strip) && (entry.st.st_mode & 0111) != 0)
      examine_file(entry);
    return directory ? walk_step::proceed : walk_step::prune;
  }

  walk_step enter(int fd, const walk_entry& entry) override {
    if (in_candidate_) return walk_step::proceed;
    const char* info_folder = has_regular_file(fd, "Contents/Info.plist")    ? "Contents"
                              : has_regular_file(fd, "Resources/Info.plist") ? "Resources"
                                                                             : nullptr;
    if (info_folder == nullptr) return walk_step::proceed;
    std::vector<uint8_t> bytes;
    std::string identifier, development;
    if (read_info_plist(fd, info_folder, &bytes)) {
      (void)plist_string(bytes.data(), bytes.size(), "CFBundleIdentifier", &identifier);
      (void)plist_string(bytes.data(), bytes.size(), "CFBundleDevelopmentRegion", &development);
    }
    if (!identifier.empty() &&
        std::find(o_.skip_bundles.begin(), o_.skip_bundles.end(), identifier) != o_.skip_bundles.end()) {
      ++p_.skipped_bundles;
      p_.thin_excludes.push_back(*entry.path + "/");
      return walk_step::prune;
    }
    bool sealed = has_regular_file(fd, "Contents/_CodeSignature/CodeResources") ||
                  has_regular_file(fd, "_CodeSignature/CodeResources");
    bool outer_sealed = !bundles_.empty() && bundles_.back().sealed;
    int index = -1;
    if (bundles_.empty()) {
      index = static_cast<int>(p_.bundles.size());
      p_.bundles.push_back(bundle_info{*entry.path, identifier, {}});
    }
    bundles_.push_back(
        bundle_frame{entry.depth, index, development.empty() ? "English" : development, sealed || outer_sealed});
    return walk_step::proceed;
  }

  // Decides the localization folders, once every one of them is known.
  void decide_localizations();

 private:
  bool is_user_excluded(const std::string& path) const {
    return user_excludes_.contains(path.c_str()) ||
           std::find(o_.excludes.begin(), o_.excludes.end(), path) != o_.excludes.end();
  }
  static bool is_localization(const char* name) {
    size_t n = std::strlen(name);
    return n > 6 && std::strcmp(name + n - 6, ".lproj") == 0;
  }
  int outer_bundle() const { return bundles_.empty() ? -1 : bundles_.front().index; }

  void start_candidate(const std::string& path, const walk_entry& entry) {
    candidate c;
    c.path = path;
    c.parent = path.substr(0, path.rfind('/'));
    c.stem = std::string(entry.name, std::strlen(entry.name) - 6);  // never a root: a name of its own
    c.bundle = outer_bundle();
    c.in_bundle = !bundles_.empty();
    c.development = bundles_.empty() ? "English" : bundles_.back().development;
    c.sealed = !bundles_.empty() && bundles_.back().sealed;
    candidates_.push_back(std::move(c));
    add_entry(candidates_.back(), path, entry.st);
    in_candidate_ = true;
    candidate_depth_ = entry.depth;
  }

  static void add_entry(candidate& c, const std::string& path, const struct stat& st) {
    // Devices, FIFOs and sockets are left where they are by a deletion, and so are not counted.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    c.entries.push_back(entry_record{path, static_cast<uint64_t>(st.st_size), disk_of(st), st.st_dev, st.st_ino,
                                     st.st_nlink, S_ISDIR(st.st_mode)});
  }

  void examine_file(const walk_entry& entry);

  const ctl_options& o_;
  plan& p_;
  const volatile std::sig_atomic_t* stop_;
  exclude_set user_excludes_;  // what is below each excluded path; the paths themselves are o_.excludes
  bool languages_ = false, thinning_ = false;
  std::vector<arch_entry> removals_;
  std::vector<bundle_frame> bundles_;
  std::vector<candidate> candidates_;
  bool in_candidate_ = false;
  int candidate_depth_ = -1;
};

void scanner::examine_file(const walk_entry& entry) {
  const std::string& path = *entry.path;
  unique_fd fd;
  struct stat st;
  if (open_examined_file(entry.dirfd, entry.name, &entry.st, &fd, &st) != examined_open::opened) return;
  uint8_t first[4];
  if (os.read_at(fd.get(), first, sizeof first, 0) != static_cast<ssize_t>(sizeof first)) return;
  const uint32_t magic = magic_word(first);
  const bool universal = is_universal_magic(magic);
  if (!universal && !(p_.strip && is_strippable_magic(magic))) return;
  if (st.st_nlink > 1) {
    ++p_.hard_linked;  // the helper leaves it whole: rewriting one name would free nothing
    return;
  }
  int number = fd.get();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  byte_source in = descriptor_source(&number, size);
  file_expectation expect;
  thin_plan thinned;
  bool changes = false;
  if (universal) {
    thin_plan_result r = plan_thinning(in, path.c_str(), removals_, &thinned);
    if (r == thin_plan_result::refused) {
      ++p_.refused_files;
    } else {
      expect.thin_record = true;
      changes = r == thin_plan_result::changes;
    }
    if (changes) {
      uint64_t data = fat_header_size + thinned.layout.slices.size() * fat_record_size(thinned.layout.is64);
      if (thinned.layout.slices.size() == 1) data = 0;
      for (const fat_slice& s : thinned.layout.slices) data += s.size;
      expect.arch_item = static_cast<int>(p_.items.size());
      p_.items.push_back(plan_item{kind::architectures, path, size - thinned.out_size,
                                   saturating_minus(disk_of(st), round_up(data)), outer_bundle()});
    }
  }
  if (p_.strip && is_strippable_magic(magic)) {
    // The strip program works on the file as the thinning left it; a signed one is never stripped,
    // unless thinning takes its signed slices away.
    bool unsigned_now = changes || file_signature(in) == signature_state::none;
    uint64_t base_size = changes ? thinned.out_size : size;
    auto fill = [&](int out, uint64_t* written) {
      std::vector<uint8_t> buffer;
      if (changes) return write_thinned(in, thinned, out, path.c_str(), written);
      return copy_range(in, out, 0, 0, size, path.c_str(), buffer, written);
    };
    uint64_t stripped = base_size;
    if (unsigned_now && measure_strip(fill, base_size, path.c_str(), &stripped) && stripped < base_size) {
      uint64_t base_disk = changes ? round_up(base_size) : disk_of(st);
      expect.strip_item = static_cast<int>(p_.items.size());
      p_.items.push_back(plan_item{kind::stripping, path, base_size - stripped,
                                   saturating_minus(base_disk, round_up(stripped)), outer_bundle()});
    }
  }
  if (expect.thin_record || expect.strip_item >= 0) p_.files[path] = expect;
}

void scanner::decide_localizations() {
  // Grouped by the folder holding them: a bundle's localizations sit side by side.
  std::map<std::string, std::vector<candidate*>> groups;
  for (candidate& c : candidates_) groups[c.parent].push_back(&c);
  std::set<std::string> names;
  std::vector<candidate*> chosen, kept;
  for (auto& [parent, members] : groups) {
    std::vector<candidate*> wanted;
    size_t others = 0;
    const bool in_bundle = members.front()->in_bundle;
    for (candidate* c : members) {
      const std::string code = stem_language(c->stem);
      bool want = false;
      if (!o_.remove_languages.empty()) {
        want = std::any_of(o_.remove_languages.begin(), o_.remove_languages.end(),
                           [&](const std::string& l) { return language_covers(l, code); });
      } else {
        want = std::none_of(o_.keep_languages.begin(), o_.keep_languages.end(),
                            [&](const std::string& l) { return language_covers(l, code); });
      }
      bool is_protected = is_base_stem(c->stem) || code == stem_language(c->development);
      if (want && is_protected) {
        ++p_.protected_folders;
        want = false;
      }
      if (want && c->sealed && !o_.include_signed) {
        ++p_.signed_folders;
        want = false;
      }
      if (want)
        wanted.push_back(c);
      else
        ++others;
    }
    if (!wanted.empty() && others == 0 && in_bundle) {
      // Never leave a bundle without any localization at all.
      p_.sole_localizations += wanted.size();
      wanted.clear();
    }
    for (candidate* c : members) {
      if (std::find(wanted.begin(), wanted.end(), c) != wanted.end())
        chosen.push_back(c);
      else
        kept.push_back(c);
    }
  }
  for (candidate* c : chosen) names.insert(base_name(c->path));
  p_.names.assign(names.begin(), names.end());
  // Whatever the helper would match by name and must not touch is excluded by its exact path.
  for (candidate* c : kept) {
    if (names.count(base_name(c->path)) != 0) p_.protected_paths.push_back(c->path);
  }
  for (const std::string& x : o_.excludes) {
    p_.thin_excludes.push_back(x + "/");
    // The excluded path itself: a folder of a removed name, or a file the thinning walk would open.
    struct stat st;
    if (names.count(base_name(x)) != 0)
      p_.protected_paths.push_back(x);
    else if (::lstat(x.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      p_.thin_excludes.push_back(x);
  }
  const exclude_set helper = exclude_set::of(p_.helper_excludes());

  std::set<std::string> sealed_bundles;
  for (candidate* c : kept) {
    if (c->sealed && c->bundle >= 0) sealed_bundles.insert(p_.bundles[static_cast<size_t>(c->bundle)].path);
  }
  p_.signed_bundles = sealed_bundles.size();

  // Disk space: an inode counts once, and only when every one of its links goes.
  struct inode_use {
    nlink_t seen = 0, links = 0;
    bool counted = false;
  };
  std::map<std::pair<dev_t, ino_t>, inode_use> inodes;
  std::vector<candidate*> planned;
  for (candidate* c : chosen) {
    // A name the helper would pass over because an exclude prefix covers it is not promised.
    if (helper.contains(c->path.c_str())) continue;
    planned.push_back(c);
    for (const entry_record& e : c->entries) {
      inode_use& u = inodes[{e.dev, e.ino}];
      ++u.seen;
      u.links = e.nlink;
    }
  }
  for (candidate* c : planned) {
    plan_item item{kind::languages, c->path, 0, 0, c->bundle};
    for (const entry_record& e : c->entries) {
      uint64_t disk = 0;
      inode_use& u = inodes[{e.dev, e.ino}];
      if (e.directory || (!u.counted && u.seen >= u.links)) {
        disk = e.disk;
        u.counted = true;
      }
      item.bytes += e.bytes;
      item.disk_bytes += disk;
      p_.entry_disk[e.path] = disk;
    }
    p_.removal_items[c->path] = static_cast<int>(p_.items.size());
    p_.items.push_back(std::move(item));
  }
}

// The sizes of a listed item, as a deletion reports them: every file, link and folder in it.
class listed_sizer : public walk_visitor {
 public:
  listed_sizer(plan* p, plan_item* item) : p_(*p), item_(*item) {}
  walk_step visit(walk_entry& entry) override {
    if (lstat_at(entry.dirfd, entry.name, &entry.st) != 0) return walk_step::prune;
    entry.examined = true;
    const struct stat& st = entry.st;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
      uint64_t disk = S_ISDIR(st.st_mode) || st.st_nlink <= 1 ? disk_of(st) : 0;
      item_.bytes += static_cast<uint64_t>(st.st_size);
      item_.disk_bytes += disk;
      p_.entry_disk[*entry.path] = disk;
    }
    return S_ISDIR(st.st_mode) ? walk_step::proceed : walk_step::prune;
  }

 private:
  plan& p_;
  plan_item& item_;
};

}  // namespace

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

int removal_holding(const plan& p, const std::string& path) {
  for (size_t end = path.size(); end != std::string::npos && end > 0; end = path.rfind('/', end - 1)) {
    auto it = p.removal_items.find(path.substr(0, end));
    if (it != p.removal_items.end()) return it->second;
  }
  return -1;
}

std::vector<std::string> plan::helper_excludes() const {
  std::vector<std::string> all = thin_excludes;
  all.insert(all.end(), protected_paths.begin(), protected_paths.end());
  return all;
}

uint64_t bundle_info::total_bytes() const {
  uint64_t total = 0;
  for (const figures& f : by_kind) total += f.bytes;
  return total;
}

plan make_plan(const ctl_options& o, const volatile std::sig_atomic_t* stop) {
  plan p;
  p.helper_archs = o.helper_archs;
  p.strip = o.strip;
  struct stat st;
  if (p.strip && ::stat(strip_program, &st) != 0) {
    p.strip = false;
    p.strip_program_missing = true;
  }
  // Stripping happens in the thinning walk, which runs only with an architecture to remove: one that
  // no file holds starts it without removing anything.
  if (p.strip && p.helper_archs.empty()) p.helper_archs.push_back("i860");

  auto saved_log = os.log;
  captured_messages = &p.messages;
  os.log = capture_log;

  for (const std::string& item : o.files) {
    if (*stop != 0) break;
    if (::lstat(item.c_str(), &st) != 0) continue;
    plan_item planned{kind::listed, item, 0, 0, -1};
    listed_sizer sizer(&p, &planned);
    walk_args args{AT_FDCWD, item.c_str(), item.c_str()};
    args.check_cancel = false;
    args.visitor = &sizer;
    walk(args);
    p.removal_items[item] = static_cast<int>(p.items.size());
    p.items.push_back(std::move(planned));
  }

  scanner scan(o, &p, stop);
  for (const std::string& root : o.roots) {
    if (*stop != 0) break;
    walk_args args{AT_FDCWD, root.c_str(), root.c_str()};
    args.check_cancel = false;
    args.follow_root_link = true;
    args.visitor = &scan;
    walk(args);
  }
  if (*stop != 0) p.interrupted = true;
  scan.decide_localizations();
  os.log = saved_log;
  captured_messages = nullptr;

  // What the helper removes first is not also thinned or stripped, and nothing excluded is touched.
  const exclude_set helper = exclude_set::of(p.thin_excludes);
  auto inside_removal = [&](const std::string& path) { return removal_holding(p, path) >= 0; };
  std::vector<plan_item> kept;
  std::vector<int> renumber(p.items.size(), -1);
  for (size_t i = 0; i < p.items.size(); ++i) {
    plan_item& item = p.items[i];
    bool rewrite = item.what == kind::architectures || item.what == kind::stripping;
    if (rewrite && (helper.contains(item.path.c_str()) || inside_removal(item.path))) continue;
    renumber[i] = static_cast<int>(kept.size());
    kept.push_back(std::move(item));
  }
  p.items = std::move(kept);
  for (auto& [path, index] : p.removal_items) index = renumber[static_cast<size_t>(index)];
  for (auto it = p.files.begin(); it != p.files.end();) {
    file_expectation& e = it->second;
    if (helper.contains(it->first.c_str()) || inside_removal(it->first)) {
      it = p.files.erase(it);
      continue;
    }
    if (e.arch_item >= 0) e.arch_item = renumber[static_cast<size_t>(e.arch_item)];
    if (e.strip_item >= 0) e.strip_item = renumber[static_cast<size_t>(e.strip_item)];
    ++it;
  }
  for (const plan_item& item : p.items) {
    p.totals[static_cast<int>(item.what)].add(item.bytes, item.disk_bytes);
    if (item.bundle >= 0)
      p.bundles[static_cast<size_t>(item.bundle)].by_kind[static_cast<int>(item.what)].add(item.bytes, item.disk_bytes);
  }
  return p;
}

}  // namespace pare::ctl
