/*
 * Keeps an append-only journal of each run as lines of JSON and reads such journals back. On the
 * writing side, a run_journal builds its header at construction, creates its file at the first
 * write, adds item lines as work is reported and closes with an end line. On the reading side,
 * journal_file::open_existing fetches the text and parse_journal feeds it line by line to
 * parse_line, which checks later lines against the folders named in the first. Both sides reach
 * files through the descriptor journal_folder::open leaves behind. The first write error sticks,
 * and later writes are then skipped.
 */
#include "parectl/journal.h"

#include "parectl/command_line.h"
#include "parectl/json_fields.h"
#include "parectl/seam.h"
#include "platform/os.h"
#include "removal/removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pare::ctl {
namespace {

// A journal longer than this is not one parectl wrote.
constexpr size_t longest_journal = size_t{1} << 30;

// Why a folder or file of the journal is not used, or nullptr when it may be.
const char* ownership_fault(const struct stat& st) {
  // Root's files are accepted as well as the user's own, so a folder or journal made by root does
  // not stop an ordinary user from reading it.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "belongs to another user";
  if ((st.st_mode & 022) != 0) return "is writable by others";
  return nullptr;
}

// Makes `path` and its missing parents as folders of mode 0700, as `mkdir -p` would.
void make_folders(const std::string& path) {
  // The search starts at 1 to skip the leading slash. For "/a/b" it makes "/a" and then, when no
  // slash is left and substr takes the whole string, "/a/b". Failures are ignored because the open
  // that follows in journal_folder::open reports them.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    (void)::mkdir(path.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos) return;
  }
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from `done`; a signal that
    // interrupts it is not an error.
    ssize_t n = os.write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, std::string* text) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = os.read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    // The size was checked when the file was opened, but it may have grown since, so the limit is
    // checked again after each chunk. Setting errno gives the caller's strerror message something
    // true to say.
    if (text->size() > longest_journal) {
      errno = EFBIG;
      return false;
    }
  }
}

// The id's time part and its suffix, for sorting "-10" after "-9".
std::pair<std::string, unsigned long> id_order(const std::string& id) {
  // "20240102-030405-10" gives the pair ("20240102-030405", 10), and an id without a suffix gives
  // 0, so it sorts before "-2". Compared as plain text, "-10" would come before "-9".
  return {id.substr(0, 15), id.size() > 16 ? std::strtoul(id.c_str() + 16, nullptr, 10) : 0};
}

// Reads a text field written by put_text: its exact bytes when they were not UTF-8.
bool get_text(const nlohmann::json& j, const char* key, std::string* out) {
  auto exact = j.find(std::string(key) + "_bytes");
  // Once the "_bytes" form is present it decides the result: if it is malformed the field is
  // refused, with no fallback to the readable text, which may not be the exact name.
  if (exact != j.end()) return exact->is_string() && from_base64(exact->get<std::string>(), out);
  auto text = j.find(key);
  if (text == j.end() || !text->is_string()) return false;
  *out = text->get<std::string>();
  return true;
}

bool get_text_list(const nlohmann::json& j, const char* key, std::vector<std::string>* out) {
  auto texts = j.find(key);
  if (texts == j.end() || !texts->is_array()) return false;
  auto exact = j.find(std::string(key) + "_bytes");
  const bool has_exact = exact != j.end();
  // The two arrays run in parallel, so a "_bytes" list of another length could pair a text with
  // the wrong bytes.
  if (has_exact && (!exact->is_array() || exact->size() != texts->size())) return false;
  out->clear();
  for (size_t i = 0; i < texts->size(); ++i) {
    std::string text;
    // An entry of the "_bytes" list that is not a string means the readable text at the same index
    // is already exact.
    if (has_exact && (*exact)[i].is_string()) {
      if (!from_base64((*exact)[i].get<std::string>(), &text)) return false;
    } else if ((*texts)[i].is_string()) {
      text = (*texts)[i].get<std::string>();
    } else {
      return false;
    }
    out->push_back(std::move(text));
  }
  return true;
}

bool get_number(const nlohmann::json& j, const char* key, uint64_t* out) {
  auto n = j.find(key);
  // Negative numbers and fractions are refused here rather than converted, so a value that reaches
  // the caller is the one written.
  if (n == j.end() || !n->is_number_unsigned()) return false;
  *out = n->get<uint64_t>();
  return true;
}

// An absolute path with no ".", ".." or empty component, as the plan writes them.
bool is_plain_path(const std::string& path) {
  // A NUL would end the name the system sees where the checks here do not.
  if (path.size() < 2 || path[0] != '/' || path.back() == '/' || path.find('\0') != std::string::npos) return false;
  // Walks the components between slashes. For "/a//b" it takes "a", moves to index 3, finds the
  // next slash right there and refuses the empty part. The root "/" is refused earlier by the size
  // test, which is why parse_header allows it separately for roots.
  for (size_t at = 1; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

// Why a journal's item is not one its run could have done, or "" when it could.
std::string item_fault(const journal_run& run, const journal_item& item) {
  const std::string& shown = item.path;
  if (!is_plain_path(item.path)) return "it names " + shown + ", which is not a plain absolute path";
  auto in = [&](const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return lies_in(item.path, f); });
  };
  if (!in(run.roots) && !in(run.files)) return "it names " + shown + ", which lies outside the run's folders";
  // An empty trash_path is a planned move whose destination is not known, so there is nothing
  // further to check.
  if (item.action != "trashed" || item.trash_path.empty()) return "";
  const size_t slash = item.trash_path.rfind('/');
  // The trash folder is worked out afresh from the item's own path, and the recorded one must
  // equal it exactly. A path deeper inside the trash fails too, since all before the last slash is
  // compared.
  const std::string folder = trash_folder_for(program_context(), item.path);
  const std::string name = slash == std::string::npos ? "" : item.trash_path.substr(slash + 1);
  if (folder.empty() || slash == std::string::npos || item.trash_path.substr(0, slash) != folder ||
      !is_plain_path(item.trash_path))
    return "it names " + item.trash_path + ", which is not in the trash of " + shown;
  return "";
}

// Any version but 1 is refused, as are missing fields. The header's "uid" is written but not read
// here.
bool parse_header(const nlohmann::json& j, journal_run* run) {
  uint64_t version = 0, started_at = 0;
  auto trash = j.find("trash");
  if (!get_number(j, "version", &version) || version != 1 || !get_text(j, "id", &run->id) ||
      !get_text(j, "started", &run->started) || !get_number(j, "started_at", &started_at) ||
      !get_text_list(j, "command", &run->command) || !get_text_list(j, "roots", &run->roots) ||
      !get_text_list(j, "files", &run->files) || trash == j.end() || !trash->is_boolean())
    return false;
  // Past the year 9999 it is no time a run started.
  if (started_at > 253402300799ULL) return false;
  run->started_at = static_cast<time_t>(started_at);
  run->trash = trash->get<bool>();
  return std::all_of(run->roots.begin(), run->roots.end(),
                     [](const std::string& r) { return r == "/" || is_plain_path(r); }) &&
         std::all_of(run->files.begin(), run->files.end(), is_plain_path);
}

bool parse_item(const nlohmann::json& j, journal_item* item) {
  if (!get_text(j, "kind", &item->kind) || !get_text(j, "action", &item->action) || !get_text(j, "path", &item->path) ||
      !get_number(j, "dev", &item->dev) || !get_number(j, "ino", &item->ino) || !get_number(j, "bytes", &item->bytes) ||
      !get_number(j, "disk_bytes", &item->disk_bytes))
    return false;
  // An action outside this list fails the whole line, so code working on a parsed run meets just
  // these four.
  static const char* const actions[] = {"trashed", "deleted", "thinned", "stripped"};
  if (std::find_if(std::begin(actions), std::end(actions), [&](const char* a) { return item->action == a; }) ==
      std::end(actions))
    return false;
  // "found" is written only when true, so its absence is read as false, not as an error.
  auto found = j.find("found");
  item->found = found != j.end() && found->is_boolean() && found->get<bool>();
  // A trashed item must say where it went, except on a "planned" line, which is written before the
  // move and so has no trash_path.
  const bool planned = j.find("trash_path") == j.end() && j.value("type", "") == "planned";
  return item->action != "trashed" || planned || get_text(j, "trash_path", &item->trash_path);
}

// Marks the item a "restored" line names. False when the run moved no such item to the trash.
bool mark_restored(const nlohmann::json& j, journal_run* run) {
  std::string path, trash_path;
  if (!get_text(j, "path", &path) || !get_text(j, "trash_path", &trash_path)) return false;
  for (journal_item& item : run->items) {
    // Items already marked are passed over, so each "restored" line uses up one trashed item. If
    // the same pair of paths was trashed once and is named as restored twice, the second line
    // finds no match and the journal is refused.
    if (item.action == "trashed" && !item.restored && item.path == path && item.trash_path == trash_path) {
      item.restored = true;
      return true;
    }
  }
  return false;
}

// Reads one line into `run`. False with `*reason` when it is not a journal's line.
bool parse_line(const std::string& line, size_t number, journal_run* run, std::string* reason) {
  const std::string at = "line " + std::to_string(number) + " ";
  // The false argument turns off exceptions: bad JSON comes back as a discarded value, which the
  // next test catches.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  std::string type;
  if (j.is_discarded() || !j.is_object() || !get_text(j, "type", &type)) {
    *reason = at + "is not one of a journal's lines";
    return false;
  }
  if ((number == 1) != (type == "run")) {
    *reason = number == 1 ? "it does not begin with its run's line" : at + "begins another run";
    return false;
  }
  bool ok = true;
  if (type == "run") {
    ok = parse_header(j, run);
  } else if (type == "item") {
    journal_item item;
    ok = parse_item(j, &item);
    if (ok) {
      if (std::string fault = item_fault(*run, item); !fault.empty()) {
        *reason = at + fault;
        return false;
      }
      run->items.push_back(std::move(item));
    }
  } else if (type == "end") {
    uint64_t status = 0;
    auto interrupted = j.find("interrupted");
    // The status must fit a process exit status, 0 to 255, which also keeps the cast to int below
    // from overflowing.
    ok = get_text(j, "ended", &run->ended) && get_number(j, "status", &status) && status <= 255 &&
         interrupted != j.end() && interrupted->is_boolean();
    if (ok) {
      run->status = static_cast<int>(status);
      run->interrupted = interrupted->get<bool>();
    }
  } else if (type == "planned") {
    journal_item item;
    ok = parse_item(j, &item) && item.action == "trashed";
    if (ok) {
      // Any destination on a planned line is dropped, so item_fault checks only the item's own
      // path and the entry cannot pass for a finished move.
      item.trash_path.clear();
      if (std::string fault = item_fault(*run, item); !fault.empty()) {
        *reason = at + fault;
        return false;
      }
      run->planned.push_back(std::move(item));
    }
  } else if (type == "restore") {
    // Counts attempts to restore; which items actually came back is told by the "restored" lines.
    ++run->restores;
  } else if (type == "restored") {
    if (!mark_restored(j, run)) {
      *reason = at + "puts back an item the run did not move to the trash";
      return false;
    }
  }
  // Lines of other types are left for a later parectl: nothing here acts on them.
  if (!ok) *reason = at + "is not a well-formed " + type + " line";
  return ok;
}

// The file id and sizes come from the caller rather than from `item`, since a rewritten file can
// have a new inode and what is freed depends on the action.
journal_item journal_item_of(const plan_item& item, const char* action, const std::string& trash_path, file_id id,
                             uint64_t bytes, uint64_t disk_bytes) {
  journal_item out;
  out.kind = kind_name(item.what);
  out.action = action;
  out.path = item.path;
  out.trash_path = trash_path;
  out.dev = id.dev;
  out.ino = id.ino;
  out.bytes = bytes;
  out.disk_bytes = disk_bytes;
  return out;
}

}  // namespace

journal_location journal_location_for(uid_t euid, const std::string& home, const char* xdg_state_home, bool macos) {
  // Root's journals go to a system folder whatever the home folder or XDG_STATE_HOME say. The
  // false means that open will not create this base folder, only the two below it.
  if (euid == 0) return {macos ? "/Library/Application Support" : "/var/lib", false};
  // A relative XDG_STATE_HOME is ignored, since it would make the place depend on the current
  // directory; the home folder is used instead.
  if (!macos && xdg_state_home != nullptr && xdg_state_home[0] == '/') return {xdg_state_home, true};
  // An empty location is the sign for "nowhere to keep it", which journal_folder::open turns into
  // its message.
  if (home.empty() || home[0] != '/') return {};
  return {home + (macos ? "/Library/Application Support" : "/.local/state"), true};
}

journal_location this_users_journal_location() {
  std::string home;
  // The home folder is looked up for the real user id, while the choice of root's location goes by
  // the effective one. A failed lookup leaves `home` empty, which matters only if neither root's
  // folder nor XDG_STATE_HOME applies.
  if (os.home_directory(os.real_uid(), &home) != 0) home.clear();
#if defined(__APPLE__)
  const bool macos = true;
#else
  const bool macos = false;
#endif
  return journal_location_for(::geteuid(), home, std::getenv("XDG_STATE_HOME"), macos);
}

// Opens the base, then "pare", then "runs", each relative to the descriptor of the one before, so
// a parent renamed midway cannot lead the walk elsewhere. fd_ is set only after all the checks
// pass; on failure it stays empty. `missing` lets a caller tell a folder that does not exist from
// one that cannot be used.
bool journal_folder::open(const journal_location& where, bool create, std::string* reason, bool* missing) {
  if (missing != nullptr) *missing = false;
  fd_.reset();
  path_ = where.base.empty() ? std::string() : where.runs_path();
  if (where.base.empty()) {
    *reason = "there is no home folder to keep it in";
    return false;
  }
  if (create && where.make_base) make_folders(where.base);
  unique_fd folder(os.open_at(AT_FDCWD, where.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  std::string shown = where.base;
  // The empty name stands for the base itself, already opened above, so its failure goes through
  // the same error report.
  for (const char* name : {"", "pare", "runs"}) {
    if (name[0] != '\0') {
      shown += std::string("/") + name;
      if (create) (void)os.mkdir_at(folder.get(), name, 0700);  // it may well exist already
      // O_NOFOLLOW refuses a symbolic link at "pare" or "runs", whereas the base may be reached
      // through one.
      folder.reset(os.open_at(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    }
    if (!folder.valid()) {
      if (errno == ENOENT && missing != nullptr) *missing = true;
      *reason = shown + (errno == ELOOP || errno == ENOTDIR ? ": a symbolic link or not a folder"
                                                            : std::string(": ") + std::strerror(errno));
      return false;
    }
    struct stat st;
    // The ownership check applies to the two folders below the base and not to the base.
    if (name[0] == '\0') continue;
    if (os.fstat(folder.get(), &st) != 0) {
      *reason = shown + ": " + std::strerror(errno);
      return false;
    }
    if (const char* fault = ownership_fault(st)) {
      *reason = shown + " " + fault;
      return false;
    }
  }
  fd_ = std::move(folder);
  return true;
}

std::vector<std::string> journal_folder::run_ids() const {
  std::vector<std::string> ids;
  // Opens the folder anew because fdopendir takes over its descriptor and closedir closes it;
  // handing it fd_ would leave this object with a closed one.
  int listing = os.open_at(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) os.close(listing);
    return ids;
  }
  while (const struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Other names in the folder are skipped: what stands before ".jsonl" must be a run id. The
    // size test keeps the subtraction from wrapping round.
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0 &&
        is_run_id(name.substr(0, name.size() - 6)))
      ids.push_back(name.substr(0, name.size() - 6));
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return id_order(a) < id_order(b); });
  return ids;
}

// The id uses local time, unlike the UTC times inside the journal. Two runs can share a second,
// and an hour can repeat when clocks go back, so the text alone is not unique;
// journal_file::create adds a suffix.
std::string run_id_for(time_t started) {
  struct tm local {};
  ::localtime_r(&started, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Accepts the 15 characters of run_id_for, alone or followed by "-" and one to four digits,
// matching the highest suffix of 9999 that create tries. As it lets through only digits and
// dashes, an id that passes cannot carry a slash into a file name.
bool is_run_id(const std::string& text) {
  if (text.size() < 15 || text.size() > 20 || text[8] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (i == 8 || i == 15) {
      if (text[i] != '-') return false;
    } else if (!digit) {
      return false;
    }
  }
  // Sixteen characters would be a time followed by a bare "-" with no number after it.
  return text.size() != 16;
}

std::string utc_time_text(time_t t) {
  struct tm utc {};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool journal_file::create(const journal_folder& folder, time_t started, std::string* reason) {
  const std::string base = run_id_for(started);
  // The first try has no suffix and the second adds "-2". O_EXCL makes the check and the creation
  // one step, so two runs started in the same second get different files.
  for (int n = 1; n < 10000; ++n) {
    std::string id = n == 1 ? base : base + "-" + std::to_string(n);
    std::string name = id + ".jsonl";
    int fd =
        os.open_at(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      *reason = folder.path() + "/" + name + ": " + std::strerror(errno);
      return false;
    }
    fd_.reset(fd);
    id_ = id;
    // A restore of this run waits for the run to end.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    return true;
  }
  *reason = folder.path() + ": no free name for the journal";
  return false;
}

// Checks are made on the opened descriptor rather than the name, so they hold for the very file
// that is read. On each failure the local unique_fd closes the file, which also drops the lock,
// and fd_ keeps its former value.
bool journal_file::open_existing(const journal_folder& folder, const std::string& id, bool for_update,
                                 std::string* text, std::string* reason) {
  const std::string shown = folder.path() + "/" + id + ".jsonl";
  if (!is_run_id(id)) {
    *reason = "no run is named " + id;
    return false;
  }
  // Not blocking: a pipe put where a journal should be must not hang us.
  int flags = (for_update ? O_RDWR | O_APPEND : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  unique_fd fd(os.open_at(folder.fd(), (id + ".jsonl").c_str(), flags, 0));
  if (!fd.valid()) {
    *reason = errno == ENOENT
                  ? "no run " + id + " is recorded in " + folder.path()
                  : shown + (errno == ELOOP ? " is a symbolic link" : ": " + std::string(std::strerror(errno)));
    return false;
  }
  struct stat st;
  if (os.fstat(fd.get(), &st) != 0) {
    *reason = shown + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = shown + " is not a file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > longest_journal) {
    *reason = shown + " is too long to be a journal parectl wrote";
    return false;
  }
  if (const char* fault = ownership_fault(st)) {
    *reason = shown + " " + fault;
    return false;
  }
  // The lock must come before the read and the truncation: otherwise the line a running parectl is
  // still writing could be taken for a leftover and cut off. Reading without for_update takes no
  // lock, and parse_journal passes over an unfinished last line.
  if (for_update && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    *reason = shown + " is in use by another parectl";
    return false;
  }
  (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  text->clear();
  if (!read_all(fd.get(), text)) {
    *reason = shown + ": " + std::strerror(errno);
    return false;
  }
  // A run killed while it wrote a line leaves part of one: what is appended now must not join it.
  const size_t whole = text->rfind('\n') + 1;  // 0 when there is no whole line
  if (for_update && whole < text->size()) {
    if (os.ftruncate(fd.get(), static_cast<off_t>(whole)) != 0) {
      *reason = shown + ": " + std::strerror(errno);
      return false;
    }
    // Keeps the caller's text equal to what is now in the file.
    text->resize(whole);
  }
  fd_ = std::move(fd);
  id_ = id;
  return true;
}

bool journal_file::append(const nlohmann::ordered_json& line) {
  return append_lines(std::vector<nlohmann::ordered_json>{line});
}

bool journal_file::append_lines(const std::vector<nlohmann::ordered_json>& lines) {
  // After a failed write the file may end in part of a line, so nothing more is appended to it.
  if (!error_.empty()) return false;
  std::string text;
  // The lines are joined before writing to save system calls. dump escapes newlines inside
  // strings, so each object stays on one line, and the replace handler keeps bytes that are not
  // UTF-8 from throwing.
  for (const nlohmann::ordered_json& line : lines)
    text += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (!write_all(fd_.get(), text)) {
    error_ = std::strerror(errno);
    return false;
  }
  return true;
}

bool journal_file::sync() {
  if (!error_.empty()) return false;
  if (os.fsync(fd_.get()) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  return true;
}

nlohmann::ordered_json journal_item_line(const journal_item& item) {
  nlohmann::ordered_json line;
  line["type"] = "item";
  line["kind"] = item.kind;
  line["action"] = item.action;
  put_text(line, "path", item.path);
  // Left out when empty, which is how a planned line comes to have no destination; parse_item
  // relies on the key being absent.
  if (!item.trash_path.empty()) put_text(line, "trash_path", item.trash_path);
  line["dev"] = item.dev;
  line["ino"] = item.ino;
  line["bytes"] = item.bytes;
  line["disk_bytes"] = item.disk_bytes;
  if (item.found) line["found"] = true;
  // The time is that of building the line, not of the change to the file.
  line["at"] = utc_time_text(std::time(nullptr));
  return line;
}

bool parse_journal(const std::string& text, journal_run* run, std::string* reason) {
  *run = journal_run{};
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // Cut short by a kill while it was written: the line before it is the last one.
    if (end == std::string::npos) break;
    if (!parse_line(text.substr(at, end - at), ++number, run, reason)) return false;
    at = end + 1;
  }
  // Also reached when the text holds one unfinished line and no newline, as no whole line was
  // counted.
  if (number == 0) {
    *reason = "it is empty";
    return false;
  }
  if (!run->ended.empty() && run->status < 0) run->status = 0;
  return true;
}

// Nothing touches the disk yet. A folder error passed in becomes error_, which turns every later
// write into a no-op while the run itself can go on.
run_journal::run_journal(journal_folder* folder, const std::string& folder_error, const plan& p, const ctl_options& o,
                         const std::vector<std::string>& command)
    : folder_(folder),
      folder_path_(folder->path()),
      p_(p),
      started_(std::time(nullptr)),
      trash_(o.trash),
      error_(folder_error) {
  header_["type"] = "run";
  header_["version"] = 1;
  // Holds the key's place near the front of the ordered object; write fills in the id once create
  // has settled on a free name.
  header_["id"] = "";
  header_["started"] = utc_time_text(started_);
  header_["started_at"] = static_cast<uint64_t>(started_);
  put_text_list(header_, "command", command);
  // These roots and files are what item_fault later measures every item against, so they must
  // cover whatever the run may touch.
  put_text_list(header_, "roots", p.roots);
  put_text_list(header_, "files", o.files);
  header_["trash"] = o.trash;
  header_["uid"] = static_cast<uint64_t>(::geteuid());
}

void run_journal::write(nlohmann::ordered_json line) { write(std::vector<nlohmann::ordered_json>{std::move(line)}); }

void run_journal::write(const std::vector<nlohmann::ordered_json>& lines) {
  if (!error_.empty()) return;
  if (!file_.valid()) {
    std::string reason;
    if (!file_.create(*folder_, started_, &reason)) {
      error_ = reason;
      return;
    }
    header_["id"] = file_.id();
    if (!file_.append(header_)) {
      error_ = folder_path_ + "/" + file_.id() + ".jsonl: " + file_.error();
      return;
    }
  }
  if (!file_.append_lines(lines)) error_ = folder_path_ + "/" + file_.id() + ".jsonl: " + file_.error();
  unsynced_ = true;
}

void run_journal::write_item(const plan_item& item, const char* action, const std::string& trash_path, uint64_t bytes,
                             uint64_t disk_bytes, const struct stat* now) {
  // With a fresh stat the line records the file as it is after the rewrite, which may be a
  // different inode; without one it falls back on what the plan saw.
  const file_id id =
      now != nullptr ? file_id_of(*now) : file_id{static_cast<uint64_t>(item.dev), static_cast<uint64_t>(item.ino)};
  write(journal_item_line(journal_item_of(item, action, trash_path, id, bytes, disk_bytes)));
  items_written_ = true;
}

uint64_t run_journal::trash_disk(size_t index) {
  // The plan counts nothing freed for what goes to the trash: this is what emptying it gives back.
  if (trash_disk_.empty()) {
    // Computed once for all items on first use, since begin and trashed ask for it item by item.
    // Space shared by hard links is added once, to the item the plan names as holder, and only
    // when all_links is set. Removed trees add their own disk size, matched to items through
    // `removals`.
    trash_disk_.assign(p_.items.size(), 0);
    for (const inode_share& inode : p_.inodes)
      if (inode.all_links && inode.holder >= 0) trash_disk_[static_cast<size_t>(inode.holder)] += inode.disk;
    for (size_t k = 0; k < p_.removed_trees.size() && k < p_.removals.size(); ++k)
      trash_disk_[p_.removals[k]] += p_.removed_trees[k].disk;
  }
  return trash_disk_[index];
}

void run_journal::begin() {
  if (!trash_) return;
  // In one write: a plan may hold tens of thousands of folders.
  std::vector<nlohmann::ordered_json> planned;
  for (size_t i = 0; i < p_.items.size(); ++i) {
    const plan_item& item = p_.items[i];
    // Just these two kinds are moved to the trash; the others are rewritten in place and recorded
    // by done.
    if (item.what != kind::languages && item.what != kind::listed) continue;
    const file_id id{static_cast<uint64_t>(item.dev), static_cast<uint64_t>(item.ino)};
    nlohmann::ordered_json line =
        journal_item_line(journal_item_of(item, "trashed", "", id, item.bytes, trash_disk(i)));
    // Turns the item line into a planned one. The time is dropped because nothing has happened to
    // the item yet.
    line["type"] = "planned";
    line.erase("at");
    planned.push_back(std::move(line));
  }
  if (planned.empty()) return;
  write(planned);
  // Forces the plan to disk before begin returns, so if the caller starts the moves after it, a
  // run killed midway still leaves a record of what it was about to move.
  sync(true);
}

void run_journal::trashed(size_t index, const std::string& trash_path) {
  write_item(p_.items[index], "trashed", trash_path, p_.items[index].bytes, trash_disk(index));
}

void run_journal::done(size_t index, uint64_t bytes) {
  const plan_item& item = p_.items[index];
  items_written_ = true;  // the helper did it, whether or not it said where it went
  if (item.what == kind::languages || item.what == kind::listed) {
    // A move into the trash is written when the helper tells where the item went.
    if (!trash_) write_item(item, "deleted", "", item.bytes, item.disk_bytes);
    return;
  }
  // A rewrite frees what its file takes less now than when it was last measured.
  struct stat st;
  // try_emplace keeps an existing entry, so a second rewrite of the same path is measured from the
  // result of the first. With disk_before at 1000000, a first rewrite leaving 600000 records
  // 400000 freed, and a second leaving 500000 records 100000, not 500000.
  auto last = disk_now_.try_emplace(item.path, item.disk_before).first;
  uint64_t freed = 0;
  const bool measured = ::lstat(item.path.c_str(), &st) == 0;
  if (measured) {
    const uint64_t now = static_cast<uint64_t>(st.st_blocks) * 512;
    // A file that takes more space than before counts as 0 freed; the plain unsigned subtraction
    // would wrap to a huge number.
    freed = last->second > now ? last->second - now : 0;
    last->second = now;
  }
  // If the file could not be measured, the line is still written, with 0 freed on disk and the
  // plan's file id.
  write_item(item, item.what == kind::architectures ? "thinned" : "stripped", "", bytes, freed,
             measured ? &st : nullptr);
}

void run_journal::sync(bool now) {
  if (!unsynced_ || !file_.valid()) return;
  const auto at = std::chrono::steady_clock::now();
  // Limits fsync to about four a second. A call skipped here leaves unsynced_ set, so a later call
  // still covers those lines, and end forces the last one.
  if (!now && at - last_sync_ < std::chrono::milliseconds(250)) return;
  last_sync_ = at;
  unsynced_ = false;
  if (!file_.sync() && error_.empty()) error_ = folder_path_ + "/" + file_.id() + ".jsonl: " + file_.error();
}

void run_journal::end(int status, bool interrupted) {
  if (!file_.valid()) return;
  // begin may have created the file with planned lines alone, so a valid file does not by itself
  // mean that something was done.
  if (!items_written_) {
    // Nothing was done after all: a run that changes nothing leaves no journal.
    const std::string name = file_.id() + ".jsonl";
    // Closes the file before it is unlinked. The name had to be copied first, as this assignment
    // replaces the object that holds the id.
    file_ = journal_file{};
    (void)os.unlink_at(folder_->fd(), name.c_str(), 0);
    return;
  }
  nlohmann::ordered_json line;
  line["type"] = "end";
  line["ended"] = utc_time_text(std::time(nullptr));
  line["status"] = status;
  line["interrupted"] = interrupted;
  // The end line is what fills in `ended` and the status when the journal is read; a run killed
  // before this point has neither.
  write(std::move(line));
  sync(true);
}

}  // namespace pare::ctl
