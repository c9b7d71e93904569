// The one directory walk of the tool: deletion, the name walk and the thinning walk all run on it.
//
// Depth first, iterative (an explicit stack, no recursion), with one path buffer that grows and is
// cut back per level. Every directory is opened relative to its parent's descriptor without following
// a link (a root may follow one when asked), and, when its visitor examined it first, checked to be
// the directory examined. A directory's whole listing is read before any of its entries is visited,
// so removing entries can never make a file system skip others.
//
// Open directories are held within a budget taken from the open-file limit. Past it the oldest are
// closed, and reopened when the walk climbs back, from the nearest open ancestor one name at a time,
// each checked by device and inode to be the directory that was left; one that changed ends that
// subtree (logged) and is never followed. So no depth is too deep, whatever the limit.
//
// Components: walk_frame (one directory on the stack), the budget (walk_budget_*), reopening
// (ensure_open), descending (descend), and the loop (walk).
#pragma once

#include "walk/context.h"
#include "walk/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace pare {

enum class walk_step {
  proceed,  // go on; for a directory, enter it
  prune,    // do not enter it (or, from enter(), leave it unlisted)
  stop,     // end the whole walk now, with no further visits of any kind
};

// Which visit a visitor is given.
enum class visit_kind {
  before,    // visit(): an entry as its folder's listing has it (or the root), before anything else
  after,     // leave(): a directory whose entries are all done
  unopened,  // leave(): a directory that could not be opened, so its entries are unknown
};
// A directory found changed since it was examined (on opening or on reopening) gets no visit
// after: it is logged, and what was examined through its name is left alone.

// One entry as the visitor sees it. Visitors read it and never write into it: what the walk learns
// of an entry (its status) it keeps itself and hands out, taken once.
class walk_entry {
 public:
  int dirfd = -1;                     // the directory holding it (the root's: as the caller gave it)
  const char* name = nullptr;         // its name under dirfd (the root's: as the caller gave it)
  const std::string* path = nullptr;  // its full path, as records carry it
  int depth = 0;                      // the root's is walk_args::depth (0 unless given)
  visit_kind kind = visit_kind::before;

  // From the listing (unknown for a root), or from the status once it is taken.
  entry_type type() const { return type_; }
  bool is_root() const { return level_ == 0; }
  // Its lstat (never following a final link), taken when first asked and kept: a directory whose
  // status was taken is entered only if the directory opened is that same one, and its visit after
  // gets the same status. Null when it cannot be taken (errno says why). Ask it in visit(): taken
  // later (in enter(), or leave() of one that was not examined()), it is a second look at the name,
  // which may hold another file by then.
  const struct stat* status() const;
  // Whether its status is known already (asked for, or taken by the walk), so status() costs nothing.
  bool examined() const { return examined_; }

 private:
  friend class walk_entry_access;
  const os_calls* os_ = nullptr;
  mutable entry_type type_ = entry_type::unknown;
  int level_ = 0;  // 0 for the root, whatever `depth` says
  mutable bool examined_ = false;
  mutable struct stat st_ {};
};

class walk_visitor {
 public:
  virtual ~walk_visitor() = default;
  // Called for the root and every entry below it (only directories, with directories_only).
  virtual walk_step visit(const walk_entry& entry) = 0;
  // Called once a directory is open (`fd`), before it is listed.
  virtual walk_step enter(int fd, const walk_entry& entry) {
    (void)fd;
    (void)entry;
    return walk_step::proceed;
  }
  // Called after a directory's entries (kind after), or when it could not be opened (kind unopened),
  // with the parent's descriptor in entry.dirfd. Not called for directories pruned by enter() or
  // found changed (on opening or reopening: no longer the directory examined), which are logged, nor
  // for those on another volume (walk_args::one_volume), whose enter() is not called either.
  virtual void leave(const walk_entry& entry) { (void)entry; }
  // Called just before the walk logs a message of its own about an entry (changed while walked, not
  // entered): a visitor that holds back what it has to say of entries met earlier says it now, so
  // that the messages keep the walk's order.
  virtual void before_walk_message() {}
};

struct walk_args {
  int dirfd;                      // where the root is looked up (AT_FDCWD for a path)
  const char* name;               // the root, relative to dirfd
  const char* path;               // the root's full path, for records
  bool follow_root_link = false;  // a root that is a link to a directory is entered
  bool directories_only = false;  // entries that are not directories are not visited
  bool check_cancel = true;       // poll for a stop before every visit; a stop skips the rest
  // A directory entered without being examined is examined through its descriptor once open (an
  // fstat instead of the lstat before it), so enter() and leave() get its status.
  bool stat_directories = false;
  walk_visitor* visitor = nullptr;
  // When given, the root must be this file: it is looked at (following a link only when
  // follow_root_link) before it is visited, and the directory opened for it is checked too. Otherwise
  // nothing is visited and `{path}: not reached: it is no longer the folder that was planned` (or the
  // system's reason) is logged.
  const file_id* root_id = nullptr;
  // No directory is entered whose device is not the root's own (the root's, once a root link is
  // followed): a mount point below the root, a mounted disk image or a network share, is neither
  // entered nor left (so never removed), and `{path}: not entered: it is on another volume` is
  // logged. Costs at most one fstat per directory, none where the directory was examined.
  bool one_volume = false;
  // For a walk that goes on with part of another (a folder that walk met, handed to another thread):
  // the root is a directory as that listing says, visited as an entry of it would be and opened
  // without following a link...
  bool root_is_directory = false;
  // ...and, with one_volume, the volume to keep to is the other walk's, the root's own included.
  const dev_t* volume = nullptr;
  // The root's status as the other walk took it: the directory opened for it must be that one.
  const struct stat* root_status = nullptr;
  // The root's depth as visitors are told it (the entries below it: one more a level); the depth of
  // the folder in the other walk, for a walk that goes on with part of it.
  int depth = 0;
};

// A root as the run hands it to a walk: where it is looked up, how records name it, and what it must
// be. By default a path, looked up as it stands.
struct walk_root {
  int dirfd = AT_FDCWD;
  const char* name = nullptr;   // relative to dirfd
  const char* path = nullptr;   // as records carry it
  const file_id* id = nullptr;  // as walk_args::root_id
  bool may_follow_link = true;  // false: a root that is a link is never followed, by any walk
  bool one_volume = false;      // as walk_args::one_volume, for every walk from it
};
inline walk_root root_at_path(const char* path) { return {AT_FDCWD, path, path, nullptr, true, false}; }

// Walks from the root. Entries "." and ".." are never visited. The directories it holds open count
// against cx.budget, with those of every other walk of the run.
void walk(const context& cx, const walk_args& args);

}  // namespace pare
