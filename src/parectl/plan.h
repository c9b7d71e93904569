// The plan: a read-only scan of the roots that finds what each kind of work would free, per bundle,
// with the same walker, the same exclusion rules and the same rewrite planning the helper uses, so
// that what is promised is what the helper then does.
#pragma once

#include "parectl/command_line.h"

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pare::ctl {

enum class kind { languages, architectures, stripping, listed };
constexpr int kind_count = 4;
const char* kind_name(kind k);  // "languages", "architectures", "stripping", "listed"

struct figures {
  uint64_t items = 0;
  uint64_t bytes = 0;       // apparent size: what the helper's records add up to
  uint64_t disk_bytes = 0;  // allocated blocks: what the volume gets back
  void add(uint64_t b, uint64_t d) {
    ++items;
    bytes += b;
    disk_bytes += d;
  }
};

struct plan_item {
  kind what;
  std::string path;
  uint64_t bytes = 0;
  uint64_t disk_bytes = 0;
  int bundle = -1;  // index into plan::bundles: the outermost bundle holding it
  // What it is on disk as the scan saw it: the identity a listed item must still have, and, for a
  // rewrite, the space the file takes before it (the result measures it again afterwards).
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t disk_before = 0;
};

// A root, a file or an item the plan leaves alone or cannot do, and why, in plain words.
struct plan_note {
  std::string path;
  std::string reason;
};

struct bundle_info {
  std::string path;
  std::string identifier;
  figures by_kind[kind_count];
  uint64_t total_bytes() const;
};

// What the helper's records for one rewritten file will be, in order.
struct file_expectation {
  bool thin_record = false;  // the thinning walk reports it (a saving, or 0)
  int arch_item = -1;        // index into plan::items
  int strip_item = -1;
};

// What one entry inside a removed item brings when its record comes: a file with several links counts
// its bytes once, and its disk space only once every one of its links is gone.
struct entry_share {
  uint64_t bytes = 0;
  int inode = -1;     // into plan::inodes
  int item = -1;      // into plan::items: the innermost removed item that holds it
  uint64_t disk = 0;  // without an inode of plan::inodes: the disk space it frees itself
};
struct inode_share {
  uint64_t disk = 0;
  uint32_t links = 0;      // how many of its links lie inside removed items
  bool all_links = false;  // and those are all it has
  int holder = -1;         // the item its disk space is counted for: the one holding its first link
};

// The entries inside one removed item whose inode no other planned entry shares (nearly all), by
// their paths relative to it ("" for the item itself, "x/y" for {item}/x/y): what each brings when
// its record comes, kept small since a plan may remove millions of them.
struct removed_tree {
  enum : uint8_t { folder = 1, counted_elsewhere = 2 };
  struct entry {
    uint64_t bytes = 0;
    uint64_t disk = 0;     // what its removal frees: 0 for a file with links outside the removed items
    uint32_t name_at = 0;  // into names
    uint8_t flags = 0;
  };
  std::string names;           // each relative path, NUL-ended, in the scan's order
  std::vector<entry> entries;  // itself first as the scan found them, then sorted by name
  uint64_t disk = 0;           // what those free together
  const char* name(const entry& e) const { return names.c_str() + e.name_at; }
  const entry* find(std::string_view relative) const;
};

// The removed items by their paths: a table of their numbers in plan::items, which hold the paths,
// so that a plan removing hundreds of thousands of items keeps each path once.
class removal_index {
 public:
  // Makes the table of those items, each under its path (of two with one path, the later).
  void build(const std::vector<plan_item>& items, const std::vector<size_t>& which);
  // The number of the removed item whose path is `path`, or -1.
  int find(const std::vector<plan_item>& items, std::string_view path) const;
  bool empty() const { return slots_.empty(); }
  // Gives every item in the table its new number, as plan::items is renumbered.
  void renumber(const std::vector<int>& number);

 private:
  size_t slot_of(const std::vector<plan_item>& items, std::string_view path) const;
  std::vector<int32_t> slots_;  // -1 where free; a power of two long, at most half full
};

struct plan {
  std::vector<std::string> roots;  // repeated or nested roots merged
  std::vector<plan_item> items;
  std::vector<bundle_info> bundles;
  figures totals[kind_count];

  // What the helper is given. Every item removed whole, a listed item or a localization folder, is
  // given by its path and identity, so that only what was planned is removed, and only as it was.
  std::vector<size_t> removals;  // indexes into `items`, the listed items first
  // Folders and files no walk may visit, each with everything inside it: what was excluded, skipped
  // bundles, files left alone, items that can't be done.
  std::vector<std::string> excluded_trees;
  std::vector<std::string> helper_archs;  // --thin
  bool strip = false;                     // -s

  // For reading the helper's records back.
  removal_index removal_items;  // the items of `removals` by their paths
  // The index in `items` of the removed item whose path is `path`, or -1.
  int removal_item(std::string_view path) const { return removal_items.find(items, path); }
  // Makes removal_items, of the items of `removals`.
  void index_removals() { removal_items.build(items, removals); }
  // What an entry inside one brings: entries lists those whose inode other planned entries share
  // too (a file with several links, or one reached by two roots), removed_trees the rest.
  std::unordered_map<std::string, entry_share> entries;
  std::vector<inode_share> inodes;
  std::vector<removed_tree> removed_trees;  // one for each of `removals`, in its order
  // What the helper's record for `path` brings, when it lies in a removed item.
  bool find_entry(const std::string& path, entry_share* share) const;
  std::unordered_map<std::string, file_expectation> files;  // thinned or stripped files

  // What is left alone, and why.
  uint64_t signed_folders = 0, signed_bundles = 0;  // localizations kept: the bundle's seal
  uint64_t protected_folders = 0;                   // Base.lproj and development regions
  uint64_t sole_localizations = 0;                  // folders kept so a bundle keeps one
  uint64_t holding_excluded = 0;                    // folders kept since something in them is excluded
  uint64_t hard_linked = 0;                         // universal or strippable files with other links
  uint64_t skipped_bundles = 0;
  uint64_t self_checking_bundles = 0;           // skipped: they check their own code at launch
  uint64_t refused_files = 0;                   // malformed universal files and the like
  std::vector<plan_note> refused;               // each of them, and why
  std::vector<plan_note> unrunnable;            // files thinning would leave without code this Mac runs
  uint64_t broken_seals = 0;                    // sealed bundles that lose localizations (--include-signed)
  std::vector<std::string> messages;            // what checking the files said
  std::vector<plan_note> merged;                // roots and listed items taken once, and why
  std::vector<plan_note> unreadable;            // folders the scan could not read
  std::vector<plan_note> blocked;               // planned items that can't be done, left out of the plan
  std::vector<plan_note> other_volumes;         // mount points not entered (without --cross-volumes)
  std::vector<std::string> bundle_identifiers;  // every one seen, sorted
  bool strip_program_missing = false;
  bool interrupted = false;

  // Files that are only placeholders of what a cloud store keeps: never read, so left alone.
  uint64_t in_cloud_files = 0;
  uint64_t in_cloud_bytes = 0;
};

// How far a scan has come, for a status line.
struct scan_progress {
  uint64_t folders = 0;      // entered
  uint64_t bundles = 0;      // outermost bundles found
  uint64_t bytes_found = 0;  // what the items found so far would free, before the last decisions
  uint64_t strips_to_measure = 0, strips_measured = 0;
  std::string bundle;  // the outermost bundle being scanned; "" when none
};
using scan_observer = std::function<void(const scan_progress&)>;

// Scans the roots and the listed items. `stop` is checked before every entry: once it is set the
// scan ends, within a few tens of milliseconds, and `interrupted` is set (the rest of the plan is
// then incomplete). Changes nothing anywhere (a strip's saving is measured on a private copy).
// `observe`, unless empty, is told how far the scan is, every few hundred entries and at least ten
// times a second while strips are measured. Outermost bundles are scanned, and strips measured, by
// `workers` threads (0: one for each core, as many as the work pool takes; 1: one at a time, as the
// scan finds them): the plan is the same either way, since what each bundle brings is put in the
// order the scan found it.
plan make_plan(const ctl_options& options, const volatile std::sig_atomic_t* stop, const scan_observer& observe = {},
               unsigned workers = 0);

}  // namespace pare::ctl
