/*
 * Runs the history and restore commands over the journals of earlier runs. Both load a run through
 * read_run, which refuses a journal that does not parse or names another run. History sums up each
 * run and prints a table or JSON. Restore first weighs each item without moving it, prints the
 * result, asks, and then moves items back one at a time, writing and syncing a journal line after
 * each move. That order lets a later restore recognise a move whose line was never written.
 */
#include "parectl/history.h"

#include "parectl/json_fields.h"
#include "parectl/report.h"
#include "parectl/restore.h"
#include "parectl/terminal_text.h"

#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace pare::ctl {
namespace {

// `unchanged` also covers a journal that can't be read, a declined question and a restore with
// nothing to do. The values are what scripts see, so they must stay as they are.
enum exit_status { done = 0, unchanged = 1, bad_usage = 2, partly_done = 3, interrupted = 130 };

struct journal_command {
  std::string name;  // history, restore
  bool json = false;
  // Empty means the last run.
  std::string run;
  bool dry_run = false, yes = false, parents = false;
};

// Parses `parectl history|restore ...`. Returns -1 to go on, else the exit status (help printed, or
// a bad command line refused).
int parse_journal_command(int argc, char** argv, journal_command* c) {
  // Reads argv[1] unchecked: is_journal_command must have returned true first.
  c->name = argv[1];
  const bool history = c->name == "history";
  CLI::App app{history
                   ? "List the runs parectl recorded: when, where, what each freed, and what can still be put back."
                   : "Put back what a run moved to the trash, where it came from (the last run unless RUN is given).",
               "parectl " + c->name};
  app.set_help_flag("-h,--help", "show this help and exit");
  if (history) {
    app.add_flag("--json", c->json, "print the runs as JSON");
  } else {
    app.add_option("RUN", c->run, "the run, as history names it")->type_name("");
    app.add_flag("-n,--dry-run", c->dry_run, "show what would be put back; change nothing");
    app.add_flag("-y,--yes", c->yes, "do not ask first");
    app.add_flag("--parents", c->parents, "make the folders that held an item again when they are gone");
  }
  // Starts at the command's own name, which then stands where a parser expects the program's name.
  // This is a copy, so argv keeps what was typed for the journal.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string refusal;
  if (!expand_prefixes(app, &args, &refusal)) {
    std::fputs(refusal.c_str(), stderr);
    return bad_usage;
  }
  // Holds pointers into the strings of `args`, which must not be changed or resized until the
  // parse is over.
  std::vector<char*> expanded;
  for (std::string& a : args) expanded.push_back(a.data());
  try {
    app.parse(static_cast<int>(expanded.size()), expanded.data());
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return done;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "parectl %s: %s\nTry 'parectl %s --help' for more.\n", c->name.c_str(),
                 escaped_text(e.what()).c_str(), c->name.c_str());
    return bad_usage;
  }
  // Checked before the name is used to open a journal, so that a mistyped one is a usage error.
  if (!c->run.empty() && !is_run_id(c->run)) {
    std::fprintf(stderr, "parectl restore: %s is not a run's name (parectl history lists them)\n",
                 quoted_path(c->run).c_str());
    return bad_usage;
  }
  return -1;
}

// Opens the runs folder for reading. False, having said why, when there is none to read.
bool open_runs(journal_folder* folder, const char* command, bool* none) {
  std::string reason;
  bool missing = false;
  *none = false;
  if (folder->open(this_users_journal_location(), false, &reason, &missing)) return true;
  // A missing folder is not reported here: `none` lets history show an empty list and restore word
  // its own refusal. Callers must test `none` before they treat false as a failure.
  if (missing) {
    *none = true;
    return false;
  }
  std::fprintf(stderr, "parectl %s: the journal can't be read: %s\n", command, escaped_text(reason).c_str());
  return false;
}

// Loads one run and checks it. On failure `reason` says why and `run` may be partly filled, so it
// must not be used.
bool read_run(const journal_folder& folder, const std::string& id, bool for_update, journal_file* file,
              journal_run* run, std::string* reason) {
  std::string text;
  if (!file->open_existing(folder, id, for_update, &text, reason)) return false;
  bool whole = parse_journal(text, run, reason);
  // The id inside must match the name it was opened by; otherwise a copied or renamed journal
  // would pass for another run.
  if (whole && run->id != id) {
    *reason = "it names itself " + run->id + ", not " + id;
    whole = false;
  }
  if (!whole) {
    *reason = "its journal is not used: " + *reason + " (it was changed since parectl wrote it)";
    return false;
  }
  // Items found in the trash join the recorded ones, so summaries and restores treat both alike.
  // Their `found` flag tells them apart later, when their missing line has to be written.
  for (journal_item& item : found_in_trash(*run)) run->items.push_back(std::move(item));
  return true;
}

std::string local_time_text(time_t t) {
  struct tm local {};
  ::localtime_r(&t, &local);
  // The text takes 16 characters, as in "2024-05-01 09:30", which is the width of the STARTED
  // column.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// Roots are joined by commas and single files are only counted: roots A and B with three files
// give "A, B and 3 items".
std::string places_of(const journal_run& run) {
  std::string out;
  for (const std::string& root : run.roots) out += (out.empty() ? "" : ", ") + quoted_path(root);
  if (!run.files.empty()) out += (out.empty() ? "" : " and ") + counted(run.files.size(), "item", "items");
  return out;
}

std::string how_it_ended(const journal_run& run) {
  // Tested first, because a run without an end has no final status to judge.
  if (run.ended.empty()) return "ended before it finished";
  if (run.interrupted) return "stopped";
  return run.status == 0 ? "done" : "partly done";
}

int print_history(const journal_command& c) {
  journal_folder folder;
  bool none = false;
  nlohmann::ordered_json out;
  out["version"] = 1;
  nlohmann::ordered_json runs = nlohmann::ordered_json::array(), refused = nlohmann::ordered_json::array();
  // False with `none` set goes on with no ids, so that --json still prints a whole document with
  // empty lists.
  if (!open_runs(&folder, "history", &none) && !none) return unchanged;
  std::vector<std::pair<journal_run, run_summary>> found;
  for (const std::string& id : none ? std::vector<std::string>{} : folder.run_ids()) {
    journal_file file;
    journal_run run;
    std::string reason;
    if (!read_run(folder, id, false, &file, &run, &reason)) {
      // With --json the reason goes into the document's "refused" list instead of stderr. Either
      // way the other runs are still shown, and the exit status becomes partly_done.
      if (!c.json) std::fprintf(stderr, "parectl history: run %s: %s\n", id.c_str(), escaped_text(reason).c_str());
      nlohmann::ordered_json r;
      r["id"] = id;
      put_text(r, "reason", reason);
      refused.push_back(std::move(r));
      continue;
    }
    run_summary s = summarise_run(run);
    runs.push_back(run_json(run, s));
    // Moves the run away, so the summary and the JSON must be made before this.
    found.emplace_back(std::move(run), s);
  }
  if (c.json) {
    // The folder's path is empty when it was not opened; the place where it would be is named
    // instead.
    put_text(out, "folder", folder.path().empty() ? this_users_journal_location().runs_path() : folder.path());
    // Must be read before `refused` is moved into the document.
    const bool all_read = refused.empty();
    out["runs"] = std::move(runs);
    out["refused"] = std::move(refused);
    // The `replace` handler puts a substitute for bytes that are not UTF-8, where the default
    // would throw; paths may hold such bytes.
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return all_read ? done : partly_done;
  }
  if (found.empty()) {
    std::printf("No runs are recorded.\n");
    return refused.empty() ? done : partly_done;
  }
  // The figures are on disk: what the run freed, and what emptying the trash would free.
  std::printf("%-17s  %-16s  %9s  %-20s  %-12s  %s\n", "RUN", "STARTED", "FREED", "MOVED TO THE TRASH", "CAN PUT BACK",
              "FOLDERS");
  for (const auto& [run, s] : found) {
    std::string trashed =
        s.trashed == 0 ? "-" : counted(s.trashed, "item", "items") + ", " + human_bytes(s.trashed_disk_bytes);
    // Only runs that stopped or never finished get a note; a run that ended partly done shows
    // none.
    std::string ending = run.ended.empty() || run.interrupted ? " (" + how_it_ended(run) + ")" : "";
    std::printf("%-17s  %-16s  %9s  %-20s  %-12s  %s%s\n", run.id.c_str(), local_time_text(run.started_at).c_str(),
                human_bytes(s.freed_disk_bytes).c_str(), trashed.c_str(), with_thousands(s.restorable).c_str(),
                places_of(run).c_str(), ending.c_str());
  }
  return refused.empty() ? done : partly_done;
}

// Each item of a run and what restore does with it.
struct restore_entry {
  // Points into the run's `items`, so the run must outlive the entries and its items must not be
  // added to or moved.
  const journal_item* item;
  bool can = false;
  std::string reason;             // why not
  std::vector<std::string> made;  // folders made (or that would be) for it
  bool failed_now = false;        // looked possible, and then was not
  bool back = false;              // at its place already, not yet recorded so
};

// A restore cut short between a move and its line leaves the item at its place, out of the trash.
bool is_back_already(const journal_item& item) {
  // Needs both halves: the trash path is gone (ENOENT, since another error would prove nothing)
  // and the very same file, by device and inode, is at its old place. An application installed
  // again at that path has another inode and does not count.
  struct stat st;
  return ::lstat(item.trash_path.c_str(), &st) != 0 && errno == ENOENT && ::lstat(item.path.c_str(), &st) == 0 &&
         is_file(st, file_id{item.dev, item.ino});
}

// Called once for each group. The heading waits for the first match, so an empty group prints
// nothing.
void print_entries(const std::vector<restore_entry>& entries, bool can, const char* heading) {
  bool first = true;
  for (const restore_entry& e : entries) {
    if (e.can != can) continue;
    if (first) std::printf("%s\n", heading);
    first = false;
    if (can)
      std::printf("  %s (from %s)%s%s\n", quoted_path(e.item->path).c_str(), quoted_path(e.item->trash_path).c_str(),
                  e.item->found ? ", found there: the run ended before it recorded it" : "",
                  e.made.empty() ? "" : (", making " + counted(e.made.size(), "folder", "folders")).c_str());
    else
      std::printf("  %s: %s\n", quoted_path(e.item->path).c_str(), escaped_text(e.reason).c_str());
  }
}

// The common start of the lines a restore adds: type and time, with the command only when one is
// given.
nlohmann::ordered_json restore_line(const char* type, const std::vector<std::string>& command) {
  nlohmann::ordered_json line;
  line["type"] = type;
  line["at"] = utc_time_text(std::time(nullptr));
  if (!command.empty()) put_text_list(line, "command", command);
  return line;
}

nlohmann::ordered_json restored_line(const journal_item& item) {
  nlohmann::ordered_json line = restore_line("restored", {});
  put_text(line, "path", item.path);
  put_text(line, "trash_path", item.trash_path);
  return line;
}

// Opens the run a restore names (the last one by default), for appending unless under dry run.
// False, having said why, when there is none to restore.
bool open_run_to_restore(const journal_command& c, journal_folder* folder, journal_file* file, journal_run* run) {
  bool none = false;
  if (!open_runs(folder, "restore", &none) && !none) return false;
  std::vector<std::string> ids = none ? std::vector<std::string>{} : folder->run_ids();
  if (ids.empty()) {
    std::fputs("parectl restore: no runs are recorded; nothing was changed\n", stderr);
    return false;
  }
  // The default is the last of run_ids, so it depends on the order that call returns.
  const std::string id = c.run.empty() ? ids.back() : c.run;
  std::string reason;
  // A dry run opens the journal for reading only, which is why nothing may be appended under it.
  if (read_run(*folder, id, !c.dry_run, file, run, &reason)) return true;
  std::fprintf(stderr, "parectl restore: run %s: %s; nothing was changed\n", id.c_str(), escaped_text(reason).c_str());
  return false;
}

// What restore can do with each item of `run`, looked at without changing anything.
std::vector<restore_entry> weigh_entries(const journal_run& run, bool parents) {
  std::vector<restore_entry> entries;
  for (const journal_item& item : run.items) {
    // Filled by position: the order must follow the fields of restore_entry.
    restore_entry e{&item, false, why_not_restorable(item), {}, false, false};
    if (e.reason.empty() && is_back_already(item)) {
      e.back = true;
      e.reason = "already back at its place (a restore that was cut short put it there)";
    }
    // The first flag asks put_back to look only; `made` then lists the folders it would make.
    // Asked last, so that an earlier reason is not overwritten.
    if (e.reason.empty()) e.can = put_back(item, {true, parents}, &e.reason, &e.made);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Records what is back already as such, so that history counts it and no restore tries again.
void record_back_already(const std::vector<restore_entry>& entries, journal_file& file) {
  for (const restore_entry& e : entries) {
    if (!e.back) continue;
    // A found item has no line of its own yet, and the "restored" line refers to it, so that line
    // goes first.
    if (e.item->found) file.append(journal_item_line(*e.item));
    file.append(restored_line(*e.item));
  }
  file.sync();
}

// Puts back every entry that can be, recording each as it goes. Returns how many were put back;
// `*failed` those that looked possible and then were not, `*stopped` whether a stop cut it short.
size_t put_entries_back(std::vector<restore_entry>& entries, bool parents, journal_file& file,
                        const volatile std::sig_atomic_t* stop, size_t* failed, bool* stopped) {
  size_t put = 0;
  *failed = 0;
  *stopped = false;
  for (restore_entry& e : entries) {
    if (!e.can) continue;
    // Looked at between items only, so a move under way is finished and recorded.
    if (*stop != 0) {
      *stopped = true;
      break;
    }
    // Drops the folders listed while weighing; from here on it holds those really made.
    e.made.clear();
    // The run never recorded it: its line comes first, so that the journal reads as a whole again
    // however far this restore gets.
    if (e.item->found) {
      file.append(journal_item_line(*e.item));
      file.sync();
    }
    // The disk may have changed since the entries were weighed, so put_back decides again, and its
    // answer replaces the earlier one.
    e.can = put_back(*e.item, {false, parents}, &e.reason, &e.made);
    if (!e.can) {
      e.failed_now = true;
      ++*failed;
      continue;
    }
    ++put;
    file.append(restored_line(*e.item));
    // Synced for each item, so a crash loses at most the line of the last move, which
    // is_back_already makes up for next time.
    file.sync();
  }
  // Written after a stop too, so the journal has figures for a restore cut short.
  nlohmann::ordered_json end = restore_line("restore_end", {});
  end["restored"] = put;
  end["not_restored"] = *failed;
  file.append(end);
  file.sync();
  return put;
}

void print_restored(const std::vector<restore_entry>& entries, size_t put, size_t failed, const journal_file& file) {
  bool first = true;
  for (const restore_entry& e : entries) {
    if (!e.failed_now) continue;
    if (first) std::printf("Not put back after all:\n");
    first = false;
    std::printf("  %s: %s\n", quoted_path(e.item->path).c_str(), escaped_text(e.reason).c_str());
  }
  std::printf("Put back %s%s.\n", counted(put, "item", "items").c_str(),
              failed > 0 ? (" (" + std::to_string(failed) + " could not be after all)").c_str() : "");
  // A journal that could not be written does not undo the moves or change the exit status; it is
  // only reported.
  if (!file.error().empty())
    std::fprintf(stderr, "parectl restore: the journal could not record the restore: %s\n",
                 escaped_text(file.error()).c_str());
}

// Whether an item moved to the trash and not put back stays there (not one that is back already).
bool some_left_in_the_trash(const std::vector<restore_entry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const restore_entry& e) {
    // Deleted, thinned and stripped items can't be restored either, but nothing of theirs waits in
    // the trash, so they do not make a restore partial.
    return !e.can && !e.back && e.item->action == "trashed" && !e.item->restored;
  });
}

int restore_run(const journal_command& c, int argc, char** argv, const std::function<bool(const std::string&)>& ask,
                const volatile std::sig_atomic_t* stop) {
  journal_folder folder;
  journal_file file;
  journal_run run;
  if (!open_run_to_restore(c, &folder, &file, &run)) return unchanged;
  std::vector<restore_entry> entries = weigh_entries(run, c.parents);
  const size_t can =
      static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const restore_entry& e) { return e.can; }));
  if (!c.dry_run) record_back_already(entries, file);
  std::printf("Run %s, started %s in %s (%s).\n", run.id.c_str(), local_time_text(run.started_at).c_str(),
              places_of(run).c_str(), how_it_ended(run).c_str());
  print_entries(entries, true, c.dry_run ? "Would put back:" : "To put back:");
  print_entries(entries, false, "Not put back:");
  // Taken before anything is moved, so it covers the items already ruled out; those that fail
  // later are counted in `failed`.
  const bool some_left = some_left_in_the_trash(entries);
  if (can == 0) {
    std::printf("Nothing to put back.\n");
    return some_left ? partly_done : unchanged;
  }
  if (c.dry_run) {
    std::printf("Dry run: would put back %s.\n", counted(can, "item", "items").c_str());
    return some_left ? partly_done : done;
  }
  if (!c.yes) {
    // Without a terminal nobody can answer, so the restore needs --yes.
    if (::isatty(STDIN_FILENO) == 0) {
      std::fputs("parectl restore: nothing was changed; add --yes to proceed\n", stderr);
      return unchanged;
    }
    if (!ask("Put back " + counted(can, "item", "items") + " from the trash? [y/N] ")) {
      std::puts("Nothing was changed.");
      // A stop during the question also makes `ask` return false, so the flag tells an
      // interruption from a plain no.
      return *stop != 0 ? interrupted : unchanged;
    }
  }
  // Written only once the restore is agreed to, and with the command as typed, before shortened
  // options were expanded.
  file.append(restore_line("restore", std::vector<std::string>(argv, argv + argc)));
  size_t failed = 0;
  bool stopped = false;
  const size_t put = put_entries_back(entries, c.parents, file, stop, &failed, &stopped);
  print_restored(entries, put, failed, file);
  // Goes before the other outcomes: a stopped restore reports that even if some items failed as
  // well.
  if (stopped) return interrupted;
  return failed > 0 || some_left ? partly_done : done;
}

}  // namespace

bool is_journal_command(int argc, char** argv) {
  // The name must match in full; prefixes are accepted for long options only.
  return argc >= 2 && (std::strcmp(argv[1], "history") == 0 || std::strcmp(argv[1], "restore") == 0);
}

// Looks at the trash on each call, so `restorable` tells what is there now, not what the run
// recorded.
run_summary summarise_run(const journal_run& run) {
  run_summary s;
  for (const journal_item& item : run.items) {
    if (item.action == "trashed") {
      ++s.trashed;
      s.trashed_bytes += item.bytes;
      // Trashed bytes are kept apart from freed ones, since the trash still holds them: a run that
      // deletes 10 MB and trashes 5 MB has freed 10. Restored items stay in the trashed figures.
      s.trashed_disk_bytes += item.disk_bytes;
      if (item.restored) {
        ++s.restored;
        continue;
      }
      struct stat st;
      // Tests only that the same file is still in the trash. A restore checks more and may put
      // back fewer.
      if (::lstat(item.trash_path.c_str(), &st) == 0 && is_file(st, file_id{item.dev, item.ino})) ++s.restorable;
      continue;
    }
    (item.action == "deleted" ? s.deleted : item.action == "thinned" ? s.thinned : s.stripped) += 1;
    s.freed_bytes += item.bytes;
    s.freed_disk_bytes += item.disk_bytes;
  }
  return s;
}

nlohmann::ordered_json run_json(const journal_run& run, const run_summary& s) {
  nlohmann::ordered_json j;
  j["id"] = run.id;
  j["started"] = run.started;
  // An unfinished run gives null for "ended" and "status", which keeps it apart from one that
  // ended with status 0.
  j["ended"] = run.ended.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(run.ended);
  j["status"] = run.status < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(run.status);
  j["interrupted"] = run.interrupted;
  put_text_list(j, "command", run.command);
  put_text_list(j, "roots", run.roots);
  put_text_list(j, "files", run.files);
  j["trash"] = run.trash;
  // Includes the items found in the trash that the run never recorded, because read_run added
  // them.
  j["items"] = run.items.size();
  j["deleted"] = s.deleted;
  j["trashed"] = s.trashed;
  j["thinned"] = s.thinned;
  j["stripped"] = s.stripped;
  j["freed_bytes"] = s.freed_bytes;
  j["freed_disk_bytes"] = s.freed_disk_bytes;
  j["trashed_bytes"] = s.trashed_bytes;
  j["trashed_disk_bytes"] = s.trashed_disk_bytes;
  j["restored"] = s.restored;
  j["restorable"] = s.restorable;
  j["restores"] = run.restores;
  return j;
}

int run_journal_command(int argc, char** argv, const std::function<bool(const std::string&)>& ask,
                        const volatile std::sig_atomic_t* stop) {
  journal_command c;
  // Zero is a final status too (help was printed), so the test is for 0 or more; only -1 goes on.
  if (int status = parse_journal_command(argc, argv, &c); status >= 0) return status;
  return c.name == "history" ? print_history(c) : restore_run(c, argc, argv, ask, stop);
}

}  // namespace pare::ctl
