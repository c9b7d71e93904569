/*
 * Turns the command line into a filled run_options, or into a failure whose message the caller
 * prints. Each argument is looked up in a fixed table, and the row found decides whether it sets a
 * flag, joins a list or has its value checked and stored. Arguments read from a descriptor are
 * inserted into the list the loop is still walking, so they are parsed in turn like the rest. The
 * option lists hold bare pointers into argv and into the buffers kept in the options, which must
 * outlive them. The exclusion set is built and the names sorted only after the last argument.
 */
#include "pare/options.h"

#include "platform/os.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace pare {

namespace {

enum class option_kind { flag, list, root_id, item_id, args_from, log_fd, jobs };

// The member pointer in a row names the run_options list to append to, so one case in apply_value
// serves every list option. Flag rows have no missing-value message because they never ask for a
// value.
struct option_row {
  const char* short_name;  // nullptr when the option has only a long form
  const char* long_name;
  option_kind kind;
  std::vector<const char*> run_options::*list;  // for option_kind::list
  const char* missing_value_message;
};

// Tested in this order; an argument selects an option only when it equals a name exactly.
const option_row option_table[] = {
    {"-r", "--root", option_kind::list, &run_options::roots, "Argument expected for -r/--root\n"},
    {"-x", "--exclude", option_kind::list, &run_options::exclude_prefixes, "Argument expected for -x/--exclude\n"},
    {"-t", "--trash", option_kind::flag, nullptr, nullptr},
    {nullptr, "--thin", option_kind::list, &run_options::thin_arch_names, "Argument expected for --thin\n"},
    {"-f", "--file", option_kind::list, &run_options::listed_items, "Argument expected for -f/--file\n"},
    {"-b", "--blacklist", option_kind::list, &run_options::blacklist, "Argument expected for -b/--blacklist\n"},
    {"-s", "--strip", option_kind::flag, nullptr, nullptr},
    {"-n", "--dry-run", option_kind::flag, nullptr, nullptr},
    // For a controlling program; without them nothing above changes.
    {nullptr, "--strict-paths", option_kind::flag, nullptr, nullptr},
    {nullptr, "--whole-items", option_kind::flag, nullptr, nullptr},
    {nullptr, "--root-id", option_kind::root_id, nullptr, "Argument expected for --root-id\n"},
    {nullptr, "--item-id", option_kind::item_id, nullptr, "Argument expected for --item-id\n"},
    {nullptr, "--args-from", option_kind::args_from, nullptr, "Argument expected for --args-from\n"},
    {nullptr, "--log-fd", option_kind::log_fd, nullptr, "Argument expected for --log-fd\n"},
    {nullptr, "--exclude-tree", option_kind::list, &run_options::exclude_trees,
     "Argument expected for --exclude-tree\n"},
    {nullptr, "--thin-file", option_kind::list, &run_options::thin_files, "Argument expected for --thin-file\n"},
    {nullptr, "--one-volume", option_kind::flag, nullptr, nullptr},
    {nullptr, "--jobs", option_kind::jobs, nullptr, "Argument expected for --jobs\n"},
};

// The row returned lies in the static table, so the pointer stays good for the whole run. Every
// row needs a long name, as only the short one is tested for null.
const option_row* find_option(const char* arg) {
  for (const option_row& row : option_table) {
    if ((row.short_name && std::strcmp(arg, row.short_name) == 0) || std::strcmp(arg, row.long_name) == 0) return &row;
  }
  return nullptr;
}

// Flags are matched by long name, so a new flag row in the table has no effect until it gets a
// line here.
void set_flag(run_options* out, const option_row& row) {
  if (std::strcmp(row.long_name, "--trash") == 0) out->trash = true;
  if (std::strcmp(row.long_name, "--strip") == 0) out->strip = true;
  if (std::strcmp(row.long_name, "--dry-run") == 0) out->dry_run = true;
  if (std::strcmp(row.long_name, "--strict-paths") == 0) out->strict_paths = true;
  if (std::strcmp(row.long_name, "--whole-items") == 0) out->whole_items = true;
  if (std::strcmp(row.long_name, "--one-volume") == 0) out->one_volume = true;
}

// An unsigned decimal number: digits only (no sign, no space), at most `max`. `*end` is where it stops.
bool parse_unsigned(const char* text, uint64_t max, uint64_t* value, const char** end) {
  const char* p = text;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying, so v can neither wrap nor pass max. With max 64, "64" passes
    // because 6 > (64 - 4) / 10 = 6 is false, while "65" fails because 6 > (64 - 5) / 10 = 5. On
    // this failure *value and *end are left unset, so callers must test the result first.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  *end = p;
  // Text that does not start with a digit, the empty string included, is refused.
  return p != text;
}

// Both numbers must be there and nothing may follow: "5:120" gives dev 5 and ino 120, while "5:",
// ":120" and "5:120x" fail. A failure can leave dev already written.
bool parse_file_id(const char* text, file_id* id) {
  const char* end;
  if (!parse_unsigned(text, UINT64_MAX, &id->dev, &end) || *end != ':') return false;
  return parse_unsigned(end + 1, UINT64_MAX, &id->ino, &end) && *end == '\0';
}

// Everything the parse works through: argv's arguments, with those read through --args-from
// spliced in where that option stood.
struct argument_list {
  // Runs in step with `streamed`: the same index in both describes one argument, so an insertion
  // must change both.
  std::vector<char*> args;
  std::vector<bool> streamed;  // true for the arguments read through --args-from
};

// Descriptors 0, 1 and 2 are the protocol's own: the stop signal, the records, the messages.
bool parse_descriptor(const char* option, const char* text, int* fd, std::string* message) {
  uint64_t value;
  const char* end;
  if (!parse_unsigned(text, INT_MAX, &value, &end) || *end != '\0') {
    *message = std::string("Invalid descriptor for ") + option + ": " + text + "\n";
    return false;
  }
  if (value <= 2) {
    *message = std::string("Descriptor ") + text + " cannot be used for " + option +
               ": 0, 1 and 2 are standard input, output and error\n";
    return false;
  }
  *fd = static_cast<int>(value);
  return true;
}

bool parse_jobs(const char* text, int* jobs, std::string* message) {
  uint64_t value;
  const char* end;
  // Zero is refused here although it is the default in run_options: leaving the option out is the
  // only way to have no workers.
  if (!parse_unsigned(text, max_jobs, &value, &end) || *end != '\0' || value == 0) {
    *message = std::string("Invalid value for --jobs: ") + text + " (expected a number of workers from 1 to " +
               std::to_string(max_jobs) + ")\n";
    return false;
  }
  *jobs = static_cast<int>(value);
  return true;
}

// Reads `fd` to its end in large pieces into `*bytes`. False with errno on a read error.
bool read_all(const os_calls& os, int fd, std::vector<char>* bytes) {
  // The piece doubles after each successful read, from 1 MiB up to 64 MiB. The buffer is grown
  // before each read and cut back to the bytes received on every way out.
  size_t piece = size_t{1} << 20;
  size_t used = 0;
  for (;;) {
    bytes->resize(used + piece);
    ssize_t n = os.read(fd, bytes->data() + used, piece);
    if (n == 0) break;
    if (n > 0) {
      used += static_cast<size_t>(n);
      piece = std::min(piece * 2, size_t{64} << 20);
      continue;
    }
    // A non-blocking descriptor with nothing to read yet is waited on without a time limit. An
    // interrupted read or wait simply goes round again; other errors end the read.
    struct pollfd end = {fd, POLLIN, 0};
    if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && (os.poll(&end, 1, -1) >= 0 || errno == EINTR)))
      continue;
    bytes->resize(used);
    return false;
  }
  bytes->resize(used);
  return true;
}

// Reads the arguments of --args-from `fd` (closing it) and puts them into `list` right after `at`.
bool splice_argument_stream(const os_calls& os, int fd, size_t at, argument_list* list, run_options* out,
                            std::string* message) {
  std::vector<char> bytes;
  bool read = read_all(os, fd, &bytes);
  // Saved before close, which may overwrite errno.
  int error = errno;
  os.close(fd);
  if (!read) {
    *message = "Cannot read arguments from descriptor " + std::to_string(fd) + ": " + std::strerror(error) + "\n";
    return false;
  }
  if (!bytes.empty() && bytes.back() != '\0') bytes.push_back('\0');  // a last string without its NUL
  std::vector<char*> streamed;
  // Each step skips a string and its NUL, so two NULs in a row yield an empty argument. An empty
  // stream yields none.
  for (size_t i = 0; i < bytes.size(); i += std::strlen(bytes.data() + i) + 1) streamed.push_back(bytes.data() + i);
  // Moving the buffer keeps its bytes where they are, so the pointers stay valid.
  out->argument_streams.push_back(std::move(bytes));
  // `at` is the descriptor's number in the list, so the new arguments land just after it, where
  // the parse goes on: with "--args-from 5 -t", at is 1 and they go in at 2, before "-t".
  auto place = static_cast<std::ptrdiff_t>(at + 1);
  list->args.insert(list->args.begin() + place, streamed.begin(), streamed.end());
  list->streamed.insert(list->streamed.begin() + place, streamed.size(), true);
  return true;
}

// Gives the last root (or listed item) the identity `text`.
bool set_identity(const char* option, const char* text, const std::vector<const char*>& owners,
                  std::vector<std::optional<file_id>>* ids, const char* owner_kind, std::string* message) {
  // Parsed into a local, so a malformed value leaves the stored identities untouched.
  file_id id;
  if (!parse_file_id(text, &id)) {
    *message = std::string("Invalid value for ") + option + ": " + text + " (expected DEV:INO)\n";
    return false;
  }
  if (owners.empty()) {
    *message = std::string(option) + " " + text + " follows no " + owner_kind + "\n";
    return false;
  }
  // The ids list has one slot per owner, so its last slot belongs to the last owner: "-r /a -r /b
  // --root-id 5:120" gives the identity to /b.
  if (ids->back().has_value()) {
    *message = std::string(option) + " " + text + ": " + owners.back() + " has an identity already\n";
    return false;
  }
  ids->back() = id;
  return true;
}

// Applies the option of `row` with its value list->args[at] (the option itself just before it).
bool apply_value(const os_calls& os, const option_row& row, size_t at, argument_list* list, run_options* out,
                 std::string* message) {
  char* value = list->args[at];
  switch (row.kind) {
    case option_kind::list:
      (out->*(row.list)).push_back(value);
      // An empty slot is added with each entry, which keeps the identity list as long as its
      // owners; run.cpp indexes both with the same number.
      if (row.list == &run_options::roots) out->root_ids.emplace_back();
      if (row.list == &run_options::listed_items) out->item_ids.emplace_back();
      if (row.list == &run_options::thin_files) out->thin_file_ids.emplace_back();
      if (row.list == &run_options::listed_items || row.list == &run_options::thin_files)
        out->last_item_is_thin_file = row.list == &run_options::thin_files;
      return true;
    case option_kind::root_id:
      return set_identity(row.long_name, value, out->roots, &out->root_ids, "root", message);
    case option_kind::item_id:
      // In "-f a --thin-file b --item-id 5:120" the identity goes to b, the entry added last.
      if (out->last_item_is_thin_file)
        return set_identity(row.long_name, value, out->thin_files, &out->thin_file_ids, "listed item", message);
      return set_identity(row.long_name, value, out->listed_items, &out->item_ids, "listed item", message);
    case option_kind::log_fd:
      return parse_descriptor(row.long_name, value, &out->log_fd, message);
    case option_kind::jobs:
      return parse_jobs(value, &out->jobs, message);
    case option_kind::args_from: {
      int fd;
      // The option's own place is tested, not its value's. Refusing it here means a stream can
      // never call for another stream.
      if (list->streamed[at - 1]) {
        *message = "--args-from cannot be given among the arguments read with --args-from\n";
        return false;
      }
      return parse_descriptor(row.long_name, value, &fd, message) &&
             splice_argument_stream(os, fd, at, list, out, message);
    }
    case option_kind::flag:
      break;
  }
  return true;
}

// The list can grow during the loop, so its size is read afresh on each turn and arguments are
// reached by index. The first error ends the parse, with earlier options already stored in `out`.
int parse_arguments(const os_calls& os, argument_list* list, run_options* out, std::string* message) {
  for (size_t i = 0; i < list->args.size(); ++i) {
    const option_row* row = find_option(list->args[i]);
    if (row == nullptr) {
      // Whatever is not exactly an option name counts as a bare name, a misspelt option included.
      if (list->args[i][0] != '\0') out->names.push_back(list->args[i]);
      continue;
    }
    if (row->kind == option_kind::flag) {
      set_flag(out, *row);
      continue;
    }
    if (i + 1 >= list->args.size()) {
      *message = row->missing_value_message;
      return 1;
    }
    // The next argument is taken as the value whatever it looks like: "-r -t" makes "-t" a root
    // and sets no flag.
    if (!apply_value(os, *row, ++i, list, out, message)) return 1;
  }
  return 0;
}

}  // namespace

int parse_command_line(const os_calls& os, int argc, char** argv, run_options* out, std::string* message) {
  message->clear();
  // Counts argv alone, before any stream is read.
  if (argc < 3) return 1;
  argument_list list;
  list.args.assign(argv + 1, argv + argc);
  list.streamed.assign(list.args.size(), false);
  if (parse_arguments(os, &list, out, message) != 0) return 1;
  // Must follow the parse, since streamed arguments may add to both exclusion lists as well as to
  // the lists sorted below.
  out->excludes = exclude_set(out->exclude_prefixes, out->exclude_trees);
  sort_list(&out->names);
  sort_list(&out->blacklist);
  return 0;
}

}  // namespace pare
