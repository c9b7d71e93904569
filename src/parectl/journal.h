// The journal of every run that changes anything: one JSON Lines file per run, in a state folder of
// the user who runs parectl, written as the helper's records come so that a run that is killed still
// leaves what it did, and read back by `parectl history` and `parectl restore`.
//
// The folders `pare/runs` and the files in them are made with modes 0700 and 0600 through
// descriptors, never through a link, and one is used only when it is owned by the user reading it (or
// by root) and writable by no one else: a journal tells restore what to move where.
#pragma once

#include "parectl/plan.h"
#include "walk/descriptors.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace pare::ctl {

// Where the runs folder is: `base` followed by "/pare/runs".
struct journal_location {
  std::string base;
  bool make_base = false;  // the user's own: made (mode 0700, with its missing parents) when missing
  std::string runs_path() const { return base + "/pare/runs"; }
};

// A system folder for root (so that a journal root acts on is never one another user could edit),
// else the user's state folder: `~/Library/Application Support` on macOS, `$XDG_STATE_HOME` (when
// absolute) or `~/.local/state` elsewhere. Empty `base` when there is none (no home folder).
journal_location journal_location_for(uid_t euid, const std::string& home, const char* xdg_state_home, bool macos);
// The same for this process.
journal_location this_users_journal_location();

// The runs folder, open.
class journal_folder {
 public:
  // False with `*reason` when it cannot be used; `*missing` (when given) tells that it does not exist
  // yet (only when `create` is false).
  bool open(const journal_location& where, bool create, std::string* reason, bool* missing = nullptr);
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The runs recorded, oldest first (their ids sort by time).
  std::vector<std::string> run_ids() const;

 private:
  unique_fd fd_;
  std::string path_;
};

// "20261231-211923": the local time a run started, which names its journal (a suffix "-2", "-3" ...
// when two start in the same second). True for a name that is such an id.
std::string run_id_for(time_t started);
bool is_run_id(const std::string& text);
// "2026-12-31T21:19:23Z".
std::string utc_time_text(time_t t);

// One journal file, open through the runs folder's descriptor.
class journal_file {
 public:
  // A new journal for a run started at `started`, under the first free id. Locked while it is open.
  bool create(const journal_folder& folder, time_t started, std::string* reason);
  // Run `id`'s journal, checked; its contents in `*text`. `for_update` keeps it open for appending,
  // locked: false (reason "...is in use") while another parectl holds it.
  bool open_existing(const journal_folder& folder, const std::string& id, bool for_update, std::string* text,
                     std::string* reason);
  // Appends one line, or several in one write; false once a write has failed (the error is kept).
  bool append(const nlohmann::ordered_json& line);
  bool append_lines(const std::vector<nlohmann::ordered_json>& lines);
  // Makes what was appended durable.
  bool sync();
  const std::string& id() const { return id_; }
  const std::string& error() const { return error_; }
  bool valid() const { return fd_.valid(); }

 private:
  unique_fd fd_;
  std::string id_;
  std::string error_;
};

// What a run did to one item.
struct journal_item {
  std::string kind;    // kind_name(): languages, architectures, stripping, listed
  std::string action;  // trashed, deleted, thinned, stripped
  std::string path;
  std::string trash_path;  // for a trashed item: where it went
  uint64_t dev = 0, ino = 0;
  uint64_t bytes = 0, disk_bytes = 0;
  bool restored = false;
  bool found = false;  // not recorded as done: found in the trash after a run that did not end
};

// A journal read back.
struct journal_run {
  std::string id;
  std::string started, ended;  // as utc_time_text(); `ended` empty when the run did not end
  time_t started_at = 0;
  std::vector<std::string> command, roots, files;
  std::string pare;
  bool trash = false;
  int status = -1;  // parectl's exit status; -1 when it did not end
  bool interrupted = false;
  std::vector<journal_item> items;
  // What a run that moves items to the trash was to move, written before it began: a run killed
  // before it could record an item it moved still says where to look for it.
  std::vector<journal_item> planned;
  uint64_t restores = 0;  // how many restores were recorded
};

// Parses a journal's text. A last line without its newline (the run was killed while writing it) is
// left out. False with `*reason` for anything else that is not a journal's line, and for a journal
// that names paths outside its run's folders, or trash paths outside the trash those items go to:
// such a journal was changed by hand and is not acted on.
bool parse_journal(const std::string& text, journal_run* run, std::string* reason);

// The journal's line for an item done.
nlohmann::ordered_json journal_item_line(const journal_item& item);

// Writes the journal of one run as it goes. Nothing is made until the first item is done, so a run
// that changes nothing leaves no journal. Failures are kept, not thrown: the run goes on.
class run_journal {
 public:
  // `folder` may be closed (then nothing is written, and `error()` says why).
  run_journal(journal_folder* folder, const std::string& folder_error, const plan& p, const ctl_options& o,
              const std::vector<std::string>& command);
  // Before the helper starts: a run that moves items to the trash writes its journal now, with every
  // item it is to move, so that an item moved just before a kill can still be found and put back.
  void begin();
  // A planned item moved to the trash, as the helper told.
  void trashed(size_t item, const std::string& trash_path);
  // A planned item done, as its record told: `bytes` is the record's count for a rewrite.
  void done(size_t item, uint64_t bytes);
  // Makes the lines written so far durable, at most a few times a second unless `now`: every line is
  // written at once, so a killed parectl leaves them all; only a crash of the system can lose the
  // last fraction of a second's, and a sync per batch of records would cost a fast run its speed.
  void sync(bool now = false);
  void end(int status, bool interrupted);
  // The journal's id once one was written, else empty.
  std::string id() const { return file_.valid() ? file_.id() : std::string(); }
  const std::string& error() const { return error_; }

 private:
  void write(nlohmann::ordered_json line);
  void write(const std::vector<nlohmann::ordered_json>& lines);
  // `now`: the file as it is after a rewrite (the plan's identity otherwise).
  void write_item(const plan_item& item, const char* action, const std::string& trash_path, uint64_t bytes,
                  uint64_t disk_bytes, const struct stat* now = nullptr);
  // What emptying the trash gives back for the item at `index` once it is there.
  uint64_t trash_disk(size_t index);
  journal_folder* folder_;
  std::string folder_path_;
  const plan& p_;
  nlohmann::ordered_json header_;
  time_t started_;
  journal_file file_;
  bool unsynced_ = false;
  bool trash_;
  std::string error_;
  std::unordered_map<std::string, uint64_t> disk_now_;  // rewritten files: the blocks last measured
  std::vector<uint64_t> trash_disk_;                    // by plan::items index, once an item is trashed
  bool items_written_ = false;
  std::chrono::steady_clock::time_point last_sync_{};
};

}  // namespace pare::ctl
