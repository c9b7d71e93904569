// Item removal: finding directories by name under the roots, and removing items by deleting them or
// by moving them into the trash.
//
//   delete.cpp     delete_item: depth-first removal, one record per removed entry
//   trash.cpp      trash_item: rename into the volume's or the user's trash under a free name
//   name_walk.cpp  name_walk: hands every directory whose name is listed to the removal action
//   workers.cpp    deletion_workers: deletion shared among threads, its output written in order
#pragma once

#include "walk/descriptors.h"
#include "walk/exclude.h"
#include "walk/walk.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pare {

// Removes the entry `name` under `dirfd` (a file, a link, or a whole directory tree), writing a record
// with its own lstat size for every entry removed, children before their directory. Under dry run
// removes nothing and reports every regular file, link and directory reached. Devices, FIFOs and
// sockets are left in place and unreported. Nothing is logged; failures show as missing records.
// With `expected`, the entry must be that file (and a directory opened for it that directory), else
// nothing is done and `{path}: not reached: ...` is logged. With `whole`, a stop is not looked for
// inside the item: once begun, it is removed to the end.
// With `one_volume`, no folder inside the item on another volume than the item is entered, nor
// removed (walk_args::one_volume), so the folders holding it stay too.
void delete_item_at(const context& cx, int dirfd, const char* name, const std::string& path, bool dry_run,
                    const file_id* expected = nullptr, bool whole = false, bool one_volume = false);
// The same for a path as given on the command line.
void delete_item(const context& cx, const char* path, bool dry_run = false);

// Moves the entry `name` under `dirfd` into the trash chosen from the text of `path`, under a name
// that is free there, and writes a record with count 0, after telling the log descriptor (if any) the
// item's new full path (log_trash_move). Does nothing at all under dry run.
// With `expected`, the entry must be that file when it is moved: what was moved is checked in the
// trash, and something else put in its place meanwhile is moved back (logged).
void trash_item_at(const context& cx, int dirfd, const char* name, const std::string& path, bool dry_run,
                   const file_id* expected = nullptr);
void trash_item(const context& cx, const char* path, bool dry_run = false);
// The trash folder an item at `path` is moved into, chosen from the text of the path as the move
// chooses it; empty when there is none (no volume name, or no account for the user).
std::string trash_folder_for(const context& cx, const std::string& path);
// Whether the trash could have given an item named `tail` the name `name`: its own, or its stem, a
// space and more (the time of a clash, a counter), then its extension.
bool could_be_trash_name(const std::string& tail, const std::string& name);
// Opens that trash folder through descriptors, checked as the move checks it, without making it; the
// reason when it is missing or cannot be used.
opened_folder open_trash_folder_for(const context& cx, const std::string& path);
// Renames `from` to `to` without ever replacing what stands at `to` (EEXIST), also where the system
// has no such rename (through a placeholder it then makes and takes away).
int rename_never_replacing(const context& cx, int from_dir, const char* from, int to_dir, const char* to);

// What a run does to an item it removes: the item is reached as `name` relative to the open
// directory `dirfd` (AT_FDCWD and the path itself for a listed item), so that nothing between the walk
// and the action can redirect it; `path` is its full path as reported.
// `expected`, when given, is the identity the entry must still have.
using removal_action_fn = std::function<void(const context& cx, int dirfd, const char* name, const std::string& path,
                                             const file_id* expected)>;

// The action chosen by -t and -n: moving into the trash, or deleting (`whole`: without a stop
// inside an item). With `one_volume` an item that is not on the volume of the folder holding it (a
// mount point) is left alone (is_on_holder_volume), and a deletion stays on the item's volume.
removal_action_fn removal_action_for(bool trash, bool dry_run, bool whole = false, bool one_volume = false);

// True unless the entry `name` under `dirfd` (AT_FDCWD: `path` as given, its folder a directory's
// own "..", else by the text of `path`) is on another device than the folder holding it, that is,
// another volume is mounted there; then `{path}: not reached: it is on another volume than its
// folder` is logged. An entry that cannot be looked at answers true: what is done to it next finds
// that out.
bool is_on_holder_volume(const context& cx, int dirfd, const char* name, const std::string& path);

struct name_walk_settings {
  const std::vector<const char*>* names = nullptr;  // sorted by strcmp
  const exclude_set* excludes = nullptr;
  removal_action_fn action;
  // When set, called at every directory the walk visits, before anything is done with it: the run
  // writes there what the deletion workers have finished meanwhile.
  std::function<void()> on_visit = nullptr;
};

// Walks `root`, handing each directory whose last path component is in the sorted names to the
// removal action (without descending into it). Never follows links below the root, never enters
// "/dev" or an excluded path.
void name_walk(const context& cx, const char* root, const name_walk_settings& settings);
// The same for a root the run has reached itself (walk.h): a root that may not follow a link is
// refused when it is one, and one with an identity must be that folder.
void name_walk_at(const context& cx, const walk_root& root, const name_walk_settings& settings);

// Deletion shared among worker threads, for slow disks, where each removal waits on the disk and more
// folders in flight is what helps. Items are handed over by one thread, which also writes all of
// their output: the records (and messages) of every item, in the order the items were handed over,
// and inside each exactly as delete_item_at writes them on one thread, children before their
// folder. Each worker removes whole items, or whole folders of one that another worker handed over
// as it met them; a folder goes once all that was handed over from below it is done. A stop is
// heard by every worker at its next entry, as on one thread; what was removed is always reported.
class deletion_workers {
 public:
  // `workers` threads removing as removal_action_for(false, dry_run, whole, one_volume) would, each
  // through a context of its own that holds its output back; what is written goes out through `cx`.
  deletion_workers(const context& cx, int workers, bool dry_run, bool whole, bool one_volume);
  ~deletion_workers();  // finish()
  deletion_workers(const deletion_workers&) = delete;
  deletion_workers& operator=(const deletion_workers&) = delete;
  // The context of the thread that hands items over, for all it does while the workers live: its
  // messages (an item not reached, a root's walk) come after the output of what it handed over first.
  const context& handing_context() const;
  // Hands over the entry `name` under `dirfd` (AT_FDCWD, or a folder's descriptor, which this
  // duplicates), as the removal action is given it; may first wait for room, writing meanwhile.
  // Without a descriptor to spare it is removed on this thread, once all before it is written.
  void remove(int dirfd, const char* name, const std::string& path, const file_id* expected);
  // The same for a listed item, which may lie inside one handed over before it or hold one: such an
  // item waits until all before it is done, as on one thread. Which folders hold it is found through
  // the folders' own "..", so a path through a link is placed where it leads.
  void remove_listed(int dirfd, const char* name, const std::string& path, const file_id* expected);
  // Before a listed item is reached: one whose path, as text, runs through one handed over before it
  // (or holds one, or climbs with "..") may mean something else once that one is gone, so it waits
  // until all before it is done, and is reached then, as on one thread.
  void before_listed(const std::string& path);
  // Waits for everything handed over so far and writes it all: what comes next may lie in it.
  void wait();
  // Writes what is done and due, without waiting.
  void write_ready();
  // Waits for everything handed over, writes it all, and ends the workers.
  void finish();

  struct state;

 private:
  std::unique_ptr<state> state_;
};

}  // namespace pare
