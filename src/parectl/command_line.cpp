#include "parectl/command_line.h"

#include "parectl/architectures.h"
#include "parectl/config.h"
#include "parectl/help_text.h"
#include "parectl/languages.h"
#include "parectl/progress.h"
#include "parectl/report.h"
#include "parectl/suggest.h"
#include "parectl/terminal_text.h"
#include "parectl_version.h"

#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>
#include <variant>

namespace pare::ctl {

namespace {

// Each pair is a command and what it does. They hold no line breaks of their own, since
// fitted_help is given the width to fit them to.
const std::vector<help_example> examples = {
    {"parectl --dry-run -l de,fr /Applications", "what removing German and French would free; nothing is changed"},
    {"parectl -k en -a i386 -a ppc /Applications", "keep only English, drop 32-bit Intel and PowerPC code; asks first"},
    {"parectl -y -t -l ja -x /Applications/Keep.app /Applications",
     "trash the Japanese localizations but Keep.app's, without asking"},
    {"parectl --json -n -a arm64 ~/Applications | jq .plan", "the plan as JSON"},
};

const std::vector<std::string> closing = {
    "Bundles whose code signature seals their resources keep their localizations unless --include-signed is "
    "given. What could not be done is named, with why.",
    "Long options may be shortened to any prefix that names one option: --dry for --dry-run.",
    "Every run that changes anything is recorded: parectl history lists the runs, and parectl restore [RUN] puts "
    "back what one moved to the trash (each has --help).",
    "Exit status: 0 done, 1 nothing changed, 2 bad command line, 3 some items not done or not scanned, 4 the "
    "helper could not run, 130 interrupted.",
};

// Lexical normalisation of an absolute path: no ".", "..", or repeated or trailing slashes.
std::string normalise(const std::string& absolute) {
  // The names kept so far act as a stack: "/a/./b//../c/" pushes a and b, pops b at "..", pushes c
  // and gives "/a/c". No link is looked at, so ".." drops the name before it even where that name
  // is a link.
  std::vector<std::string> parts;
  size_t at = 0;
  // With `<=` the text after the last slash is handled too; if it is empty it is skipped, and `at`
  // then passes the end and stops the loop.
  while (at <= absolute.size()) {
    size_t slash = absolute.find('/', at);
    if (slash == std::string::npos) slash = absolute.size();
    std::string part = absolute.substr(at, slash - at);
    if (part == "..") {
      // ".." above the root stays at the root, and pop_back on an empty vector would be undefined.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Gives an absolute path even on failure, because callers put "/" and a relative path after it.
// ERANGE only means that the buffer is too short, so it is doubled and tried again; another error,
// such as a deleted working folder, gives "/".
std::string current_folder() {
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// An empty result means failure, with the reason left in errno for the caller's message. On
// success the path exists, is absolute and has no links, "." or ".." left in it. realpath
// allocates the buffer when given null, so it is freed here.
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out = real;
  std::free(real);
  return out;
}

std::string join_words(const std::vector<std::string>& words, const char* separator) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : separator) + w;
  return out;
}

// The long options `name` stands for: the one spelled so, or else every one it begins.
std::vector<std::pair<std::string, const CLI::Option*>> long_options_named(const CLI::App& app,
                                                                           const std::string& name) {
  // An empty result means that nothing begins with `name`. The caller must not pass an empty name,
  // which would begin every long option.
  std::vector<std::pair<std::string, const CLI::Option*>> prefixed;
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& l : o->get_lnames()) {
      // The exact name wins even when it also begins others: "json" is --json, although
      // --json-lines starts the same way.
      if (l == name) return {{l, o}};
      if (l.compare(0, name.size(), name) == 0) prefixed.emplace_back(l, o);
    }
  }
  return prefixed;
}

// CLI11 gives a flag an expected count of 0, and an option that takes a value at least 1.
bool takes_value(const CLI::Option* o) { return o->get_expected_max() > 0; }

// Whether the argument after the cluster of short options `arg` ("-sl") is the value of its last.
bool short_cluster_wants_next(const CLI::App& app, const std::string& arg) {
  // In "-sl", s is a switch, so the loop goes on to l, which takes a value and is last: the next
  // argument is that value. In "-slde" the l is not last, so "de" is its value and the next
  // argument stands for itself.
  for (size_t c = 1; c < arg.size(); ++c) {
    const CLI::Option* o = nullptr;
    for (const CLI::Option* candidate : app.get_options()) {
      if (candidate->check_sname(std::string(1, arg[c]))) o = candidate;
    }
    // An unknown letter is left for the parser to refuse, and nothing is skipped on its account.
    if (o == nullptr) return false;
    if (takes_value(o)) return c + 1 == arg.size();  // else the rest of the cluster is the value
  }
  return false;
}

}  // namespace

bool expand_prefixes(const CLI::App& app, std::vector<std::string>* args, std::string* text) {
  for (size_t i = 1; i < args->size(); ++i) {
    std::string& arg = (*args)[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg[1] != '-') {
      if (short_cluster_wants_next(app, arg)) ++i;
      continue;
    }
    size_t equals = arg.find('=');
    std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    if (name.empty()) continue;  // "--=x": nothing to expand, refused as unknown
    auto named = long_options_named(app, name);
    if (named.size() > 1) {
      std::vector<std::string> spelled;
      for (const auto& n : named) spelled.push_back("--" + n.first);
      *text = app.get_name() + ": option --" + escaped_text(name) + " is ambiguous: it could be " +
              join_words(spelled, ", ") + "\nTry '" + app.get_name() + " --help' for more.\n";
      return false;
    }
    if (named.empty()) continue;
    // A switch takes no value: `--dry-run=no` must not quietly mean a real run.
    if (equals != std::string::npos && !takes_value(named.front().second)) {
      *text = app.get_name() + ": option --" + named.front().first + " takes no value (" + escaped_text(arg) +
              ")\nTry '" + app.get_name() + " --help' for more.\n";
      return false;
    }
    arg = "--" + named.front().first + (equals == std::string::npos ? "" : arg.substr(equals));
    if (equals == std::string::npos && takes_value(named.front().second)) ++i;
  }
  return true;
}

namespace {

// Every spelling of every option, for suggestions.
std::vector<std::string> option_spellings(const CLI::App& app) {
  // The dashes are kept because the unknown option is compared with these in the form in which it
  // was typed.
  std::vector<std::string> out;
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& s : o->get_snames()) out.push_back("-" + s);
    for (const std::string& l : o->get_lnames()) out.push_back("--" + l);
  }
  return out;
}

// What follows "=" is cut off first, so that "--colr=never" is compared with the option names as
// "--colr" and its value does not count as a difference.
std::string refusal_for_extra(const CLI::App& app, const std::string& arg) {
  std::string name = arg.substr(0, arg.find('='));
  std::string text = "parectl: unknown option " + escaped_text(name);
  std::vector<std::string> near = nearest_words(name, option_spellings(app), 3);
  if (!near.empty()) text += " (did you mean " + join_words(near, " or ") + "?)";
  return text + "\nTry 'parectl --help' for more.\n";
}

// Stops at the first unknown name. Codes found before it stay in `codes`, so the caller must give
// up the run on false, as parse_ctl_command_line does.
bool add_languages(const std::vector<std::string>& typed, std::vector<std::string>* codes, std::string* text) {
  for (const std::string& t : typed) {
    std::vector<std::string> found, near;
    if (!resolve_language(t, &found, &near)) {
      *text = "parectl: unknown language '" + escaped_text(t) + "'";
      if (!near.empty()) *text += " (nearest: " + join_words(near, ", ") + ")";
      *text += "\n";
      return false;
    }
    // One typed name can stand for several codes, and two names can share one, so a code already
    // in the list is not added again. The order of first mention is kept.
    for (const std::string& c : found) {
      if (std::find(codes->begin(), codes->end(), c) == codes->end()) codes->push_back(c);
    }
  }
  return true;
}

// The folders of the system, in every spelling a path to them may resolve to: on macOS /etc, /var
// and /tmp are links into /private, on Linux with a merged /usr /bin, /sbin and /lib are links into
// /usr. None is taken as a whole root; what lies directly in one is the system's own, and is not
// removed as a listed item, except directly in the temporary folders, where anyone puts anything.
struct system_folder {
  const char* path;
  // False for the temporary folders: "/tmp" itself is refused as a root or an item, but "/tmp/x"
  // may be removed.
  bool holds_system_items;
};
// Paths are matched whole, not as prefixes. "/usr/local" is not listed, so it is accepted as a
// root, but as a listed item it is refused because it lies directly in "/usr"; "/usr/local/x" is
// accepted as either. Entries must have no trailing slash, or they would never match a normalised
// path.
constexpr system_folder system_folders[] = {
    {"/", true},         {"/System", true},      {"/usr", true},         {"/usr/bin", true},
    {"/usr/sbin", true}, {"/usr/lib", true},     {"/bin", true},         {"/sbin", true},
    {"/lib", true},      {"/etc", true},         {"/var", true},         {"/tmp", false},
    {"/private", true},  {"/private/etc", true}, {"/private/var", true}, {"/private/tmp", false},
};

const system_folder* system_folder_at(const std::string& path) {
  for (const system_folder& f : system_folders) {
    if (path == f.path) return &f;
  }
  return nullptr;
}

// The home folder is compared as given and with its links resolved, because `path` comes in
// resolved while `home` may pass through a link. An empty home matches nothing.
bool is_home(const std::string& path, const std::string& home) {
  return !home.empty() && (path == home || path == resolved(home));
}

// "/a/b" gives "/a". For "/a" the slash is at 0 and substr would give an empty string, so that
// case returns "/", as does "/" itself.
std::string folder_of(const std::string& absolute) {
  size_t slash = absolute.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : absolute.substr(0, slash);
}

// `typed` as given on the command line, `real` with every link resolved.
bool is_refused_root(const std::string& typed, const std::string& real, const std::string& home) {
  // Both spellings are tested. The typed one catches a system folder that is a link to a place not
  // in the table; the resolved one catches a link elsewhere that leads into it. A relative path is
  // completed first, so "bin" typed in "/usr" becomes "/usr/bin".
  std::string as_typed = normalise(!typed.empty() && typed[0] == '/' ? typed : current_folder() + "/" + typed);
  return system_folder_at(as_typed) != nullptr || system_folder_at(real) != nullptr || is_home(real, home);
}

// `item` is absolute with its folder resolved, so its spelling is the only one there is.
bool is_refused_item(const std::string& item, const std::string& home) {
  // folder_of("/") is "/" again, so the root is kept out of the holder test and refused by the
  // first test below. "/Applications" is refused because "/" holds it, while
  // "/Applications/Keep.app" has a holder that is not in the table.
  const system_folder* holder = item == "/" ? nullptr : system_folder_at(folder_of(item));
  return system_folder_at(item) != nullptr || (holder != nullptr && holder->holds_system_items) || is_home(item, home);
}

// "no such file or folder", with the nearest names that exist; other failures as the system says.
std::string missing_path_text(const std::string& typed, int error) {
  std::string text = "parectl: " + quoted_path(typed) + ": ";
  // Suggestions help only with a name that does not exist. For other errors, such as a denied
  // permission, the name may well be right.
  if (error != ENOENT) return text + std::strerror(error) + "\n";
  text += "no such file or folder";
  std::vector<std::string> near = nearest_existing_paths(typed, 3);
  for (std::string& n : near) n = quoted_path(n);
  if (!near.empty()) text += " (did you mean " + join_words(near, " or ") + "?)";
  return text + "\n";
}

// An excluded path, resolved the way the walk will meet it: every link on it followed, so that
// excluding a link to a bundle spares the bundle.
bool resolve_exclude(const std::string& typed, std::string* out, std::string* text) {
  // An empty path never gets to realpath, so errno is set beforehand; otherwise the message would
  // name whatever error an earlier call had left.
  errno = ENOENT;
  *out = typed.empty() ? "" : resolved(typed);
  if (!out->empty()) return true;
  *text = missing_path_text(typed, errno);
  return false;
}

// A listed item: the folder holding it resolved by the system (".." after a link goes to the link
// target's parent, as it would for any program), its own name kept, so that a listed link is
// removed as a link, dangling or not. A last name of "." or ".." names a folder and is resolved too.
bool resolve_listed(const std::string& typed, std::string* out, std::string* text) {
  // Trailing slashes go first, because lstat on "link/" would follow the link and the item would
  // no longer be the link itself. A lone "/" is kept.
  std::string path = typed;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Stands for the empty path, which makes no system call below. In the other cases a call that
  // fails sets errno itself.
  errno = ENOENT;
  out->clear();
  if (path == "/" || name == "." || name == "..") {
    *out = resolved(path);
  } else if (!path.empty()) {
    // The folder is "." for "x", "/" for "/x" and "a" for "a/x".
    std::string folder = resolved(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
    std::string item = (folder == "/" ? "" : folder) + "/" + name;
    struct stat st;
    // The test for an empty folder must come first: when "missing" does not exist, "missing/etc"
    // has become "/etc" in `item`, which would be found. lstat does not follow the last link, so a
    // dangling link counts as existing.
    if (!folder.empty() && ::lstat(item.c_str(), &st) == 0) *out = item;
  }
  if (!out->empty()) return true;
  *text = missing_path_text(typed, errno);
  return false;
}

// Replaces each root by its resolved path, which lies_in relies on later. Languages must already
// be merged from the configuration, because the test for a localization folder depends on them.
bool check_roots(ctl_options& o, const std::string& home, std::string* text) {
  for (std::string& root : o.roots) {
    struct stat st;
    // stat follows links, so a link to a folder is accepted as a root and becomes its target
    // below.
    if (::stat(root.c_str(), &st) != 0) {
      *text = "parectl: " + quoted_path(root) + ": " + std::strerror(errno) + "\n";
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      *text = "parectl: " + quoted_path(root) + ": not a folder\n";
      return false;
    }
    // This can fail although stat succeeded, for instance when the folder goes away between the
    // two calls.
    std::string real = resolved(root);
    if (real.empty()) {
      *text = "parectl: " + quoted_path(root) + ": " + std::strerror(errno) + "\n";
      return false;
    }
    // The size test keeps `size() - 6` from wrapping below zero. A root such as "/A/de.lproj" is
    // refused only when languages are to be removed or kept; for architectures or stripping it is
    // a folder like another.
    if (real.size() > 6 && real.compare(real.size() - 6, 6, ".lproj") == 0 &&
        (!o.remove_languages.empty() || !o.keep_languages.empty())) {
      *text = "parectl: " + quoted_path(real) + " is a localization itself; give the folder that holds it\n";
      return false;
    }
    if (!o.allow_root_folder && is_refused_root(root, real, home)) {
      *text = "parectl: refusing to work on " + quoted_path(real) +
              " as a whole; name the folders inside it, or add "
              "--allow-root-folder\n";
      return false;
    }
    // Done last, because is_refused_root needs the root as it was typed.
    root = real;
  }
  return true;
}

// An exclusion protects only what a root or a listed item holds: one outside all of them is a slip,
// and one inside a listed item contradicts it (the item goes whole).
bool check_excludes_apply(const ctl_options& o, std::string* text) {
  // Listed items are looked at first, so that a contradiction is reported as one. Excluding the
  // listed item itself counts too.
  for (const std::string& x : o.excludes) {
    for (const std::string& f : o.files) {
      if (lies_in(x, f)) {
        *text = "parectl: " + quoted_path(f) + " is to be removed whole, yet " + quoted_path(x) +
                " inside it is excluded; give one or the other\n";
        return false;
      }
    }
    // Only roots can make an exclusion apply, so with listed items and no root, any -x is refused.
    bool applies = std::any_of(o.roots.begin(), o.roots.end(), [&](const std::string& r) { return lies_in(x, r); });
    if (!applies) {
      *text = "parectl: " + quoted_path(x) + " (-x) lies in none of the folders given, so it would protect nothing\n";
      return false;
    }
  }
  return true;
}

// Needs `o.roots` resolved by check_roots. Exclusions and items are resolved into `o` first and
// only then compared with each other. Exclusions from the configuration do not pass through here,
// because they are dropped where these are refused.
bool check_paths(const std::vector<std::string>& excludes, const std::vector<std::string>& files, ctl_options& o,
                 const std::string& home, std::string* text) {
  for (const std::string& x : excludes) {
    std::string real;
    if (!resolve_exclude(x, &real, text)) return false;
    o.excludes.push_back(real);
  }
  for (const std::string& f : files) {
    std::string item;
    if (!resolve_listed(f, &item, text)) return false;
    if (!o.allow_root_folder && is_refused_item(item, home)) {
      *text =
          "parectl: refusing to remove " + quoted_path(item) + "; add --allow-root-folder if that is really meant\n";
      return false;
    }
    o.files.push_back(item);
  }
  return check_excludes_apply(o, text);
}

// Which settings the command line gave itself, so that the configuration's give way.
struct config_given {
  // Filled before the configuration is applied, since its settings go into the same variables and
  // could not be told apart afterwards. `languages` covers both -l and -k: with "-l de" typed, a
  // keep-language in the file gives way too, instead of clashing with it.
  bool color, progress, units, output, languages, architectures;
};
// Where the configuration's settings go before they are checked as the command line's are.
struct config_lists {
  // These point at local variables of parse_ctl_command_line and are used only while apply_config
  // runs.
  std::vector<std::string>*remove_typed, *keep_typed, *excludes, *include_bundles;
  std::string *color, *progress;
};

// Only checks, so that a bad value can be reported with its line in the file; what it resolves to
// is thrown away and worked out again after the merge. Keys not tested here count as known.
bool config_value_known(const config_setting& s, std::string* why) {
  std::vector<std::string> found, near, known;
  if (s.key == "keep-language" || s.key == "remove-language") {
    if (resolve_language(s.value, &found, &near)) return true;
    *why = "unknown language '" + s.value + "'" + (near.empty() ? "" : " (nearest: " + join_words(near, ", ") + ")");
    return false;
  }
  if (s.key == "remove-arch" && !resolve_architecture(s.value, &found, &known)) {
    *why = "unknown architecture '" + s.value + "' (known: " + join_words(known, ", ") + ")";
    return false;
  }
  return true;
}

// One setting of the configuration, unless the command line gave its own.
void apply_setting(const config_setting& s, const config_given& given, const config_lists& lists, ctl_options& o) {
  const bool yes = s.value == "yes";
  if (s.key == "keep-language" && !given.languages) lists.keep_typed->push_back(s.value);
  if (s.key == "remove-language" && !given.languages) lists.remove_typed->push_back(s.value);
  if (s.key == "remove-arch" && !given.architectures) o.architectures.push_back(s.value);
  // Exclusions and the bundle lists add to what was typed and do not give way to it.
  if (s.key == "exclude") lists.excludes->push_back(s.value);
  if (s.key == "skip-bundle") o.skip_bundles.push_back(s.value);
  if (s.key == "include-bundle") lists.include_bundles->push_back(s.value);
  if (s.key == "check-own-code") o.self_checking_bundles.push_back(s.value);
  if (s.key == "color" && !given.color) *lists.color = s.value;
  if (s.key == "progress" && !given.progress) *lists.progress = s.value;
  // A value other than "iec" or "bytes" means si, the default.
  if (s.key == "units" && !given.units)
    o.units = s.value == "iec" ? byte_units::iec : s.value == "bytes" ? byte_units::bytes : byte_units::si;
  // Both switches are set together, so a later output line replaces an earlier one, and a value
  // other than these two turns both off.
  if (s.key == "output" && !given.output) {
    o.quiet = s.value == "quiet";
    o.verbose = s.value == "verbose";
  }
  // These switches can only be turned on here: "no" leaves a -t from the command line in force.
  if (s.key == "trash") o.trash = o.trash || yes;
  if (s.key == "strip") o.strip = o.strip || yes;
  if (s.key == "include-signed") o.include_signed = o.include_signed || yes;
  if (s.key == "cross-volumes") o.cross_volumes = o.cross_volumes || yes;
}

// Reads the first configuration file there is and applies it. False, with why, for one that can't be
// read or is malformed: a run with half its settings could remove what they keep.
bool apply_config(const std::string& home, const config_given& given, const config_lists& lists, ctl_options& o,
                  std::string* text) {
  for (const std::string& path : config_candidates(home, std::getenv("XDG_CONFIG_HOME"))) {
    std::string contents, error;
    bool found = false;
    std::vector<config_setting> settings;
    // An absent file passes on to the next candidate. A failed read does not, so that another file
    // is not quietly used in its place.
    if (read_config_file(path, ::geteuid(), &contents, &found, &error) && !found) continue;
    // An empty `error` counts as success below, so a parser that fails without a reason is given
    // one.
    if (error.empty() && !parse_config(contents, &settings, &error)) error = error.empty() ? "malformed" : error;
    bool keep = false, remove = false;
    for (const config_setting& s : settings) {
      if (!error.empty()) break;
      keep = keep || s.key == "keep-language";
      remove = remove || s.key == "remove-language";
      if (keep && remove)
        error = "line " + std::to_string(s.line) + ": give either keep-language or remove-language, not both";
      else if (std::string why; !config_value_known(s, &why))
        error = "line " + std::to_string(s.line) + ": " + why;
    }
    if (!error.empty()) {
      // The error repeats the file's own bytes, which may be anything.
      *text = "parectl: " + quoted_path(path) + ": " + escaped_text(error) + " (--no-config ignores the file)\n";
      return false;
    }
    for (const config_setting& s : settings) apply_setting(s, given, lists, o);
    o.config_path = path;
    // Settings come from one file only; the candidates after it are not read or merged.
    return true;
  }
  return true;
}

// Sorting comes first because unique drops only neighbouring duplicates, and the configuration may
// repeat a shipped identifier. An included bundle wins over a listed one: b, a, b with a included
// gives b alone.
std::vector<std::string> self_checking_without(std::vector<std::string> ids, const std::vector<std::string>& included) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase_if(
      ids, [&](const std::string& id) { return std::find(included.begin(), included.end(), id) != included.end(); });
  return ids;
}

// The configuration's excludes serve every run, so one that does not exist or lies in none of this
// run's folders is no slip: it is left out, not refused. "~/" stands for the home folder.
void add_config_excludes(const std::vector<std::string>& typed, const std::string& home, ctl_options& o) {
  for (const std::string& t : typed) {
    // substr(1) keeps the slash, so "~/Keep" becomes the home folder followed by "/Keep". A "~"
    // elsewhere, or alone, is not expanded.
    std::string real = resolved(t.compare(0, 2, "~/") == 0 ? home + t.substr(1) : t);
    if (real.empty()) continue;
    bool in_root = std::any_of(o.roots.begin(), o.roots.end(), [&](const std::string& r) { return lies_in(real, r); });
    bool in_file = std::any_of(o.files.begin(), o.files.end(), [&](const std::string& f) { return lies_in(real, f); });
    // An exclusion inside a listed item is left out, since that item goes whole.
    if (in_root && !in_file) o.excludes.push_back(real);
  }
}

}  // namespace

int default_jobs() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, static_cast<unsigned>(default_jobs_limit)));
}

// The folder's links are resolved but the last name is kept, so a link named last stays a link.
// Unlike resolve_listed it does not need the path to exist: if the folder cannot be resolved, the
// normalised path is returned.
std::string absolute_path(const std::string& path) {
  std::string absolute = normalise(!path.empty() && path[0] == '/' ? path : current_folder() + "/" + path);
  if (absolute == "/") return absolute;
  size_t slash = absolute.rfind('/');
  std::string folder = slash == 0 ? "/" : absolute.substr(0, slash);
  std::string real_folder = resolved(folder);
  if (real_folder.empty()) return absolute;
  // substr(slash) brings its own slash, so a folder of "/" is replaced by nothing; "/x" would
  // otherwise become "//x".
  return (real_folder == "/" ? "" : real_folder) + absolute.substr(slash);
}

namespace {

// What the command line gives that is resolved only once it is whole (with the configuration file).
struct typed_values {
  std::vector<std::string> remove, keep, excludes, files, include_bundles;
  std::string progress = "auto", color = "auto";
  bool bytes = false, si = false, iec = false, no_config = false;
};

// One row per option: its names, what it fills, its help, and what it takes. A row with a bool is a
// switch; one with a list takes the option again for each value, and with `commas` "a,b" too.
struct option_row {
  const char* names;
  std::variant<bool*, std::string*, std::vector<std::string>*, int*> fills;
  const char* help;
  const char* value = "";  // the value's name in the help
  bool commas = false;
  std::vector<std::string> choices = {};  // the only values taken, when given
  int most = 0;                           // a number from 1 to this, when given
};

std::vector<option_row> option_table(ctl_options& o, typed_values& t) {
  const std::vector<std::string> when_choices = {"auto", "always", "never"};
  return {
      {"-l,--remove-language", &t.remove, "remove these languages (codes or English names)", "LANG[,LANG...]", true},
      {"-k,--keep-language", &t.keep, "remove every language except these", "LANG[,LANG...]", true},
      {"-a,--remove-arch", &o.architectures,
       "remove these architectures from universal files (repeatable, or a comma list)", "ARCH[,ARCH...]", true},
      {"-s,--strip", &o.strip, "strip symbols from unsigned executables"},
      {"-t,--trash", &o.trash, "move removed items to the trash instead of deleting"},
      {"-x,--exclude", &t.excludes, "leave this path and all in it alone (repeatable)", "PATH"},
      {"--skip-bundle", &o.skip_bundles, "leave bundles with this identifier alone (repeatable)", "ID"},
      {"-f,--file", &t.files, "also remove this item as it is (repeatable)", "PATH"},
      {"--include-signed", &o.include_signed, "remove from sealed bundles too (breaks their seal)"},
      {"-n,--dry-run", &o.dry_run, "show what would be freed; change nothing"},
      {"-y,--yes", &o.yes, "do not ask before changing anything"},
      {"--json", &o.json, "print the plan and the result as JSON"},
      {"--list", &o.list, "print every planned item, one per line"},
      {"-0,--null", &o.nul, "with --list: end items with NUL instead of newline"},
      {"--progress", &t.progress, "show a progress line", "WHEN", false, when_choices},
      {"--color", &t.color, "colour the output (NO_COLOR is honoured)", "WHEN", false, when_choices},
      {"--pare", &o.pare_path, "the helper to run (default: the pare beside parectl)", "PATH"},
      {"--allow-root-folder", &o.allow_root_folder, "allow /, home or system folders as roots or items"},
      {"--allow-unrunnable", &o.allow_unrunnable, "allow thinning a file down to code no current Mac runs"},
      {"--cross-volumes", &o.cross_volumes, "also enter volumes mounted inside folders and items"},
      {"--json-lines", &o.json_lines, "print one JSON event a line as the run goes"},
      {"--jobs", &o.jobs, "delete with N folders in flight (default: the cores, at most 8)", "N", false, {}, most_jobs},
      {"-q,--quiet", &o.quiet, "say only errors and the one-line result"},
      {"-v,--verbose", &o.verbose, "name every item a summary would count"},
      {"--bytes", &t.bytes, "sizes in bytes"},
      {"--si", &t.si, "sizes in 1000s: 1 kB = 1,000 B (the default)"},
      {"--iec", &t.iec, "sizes in 1024s: 1 KiB = 1,024 B, as du -h"},
      {"--by-language", &o.by_language, "add folders and bytes per language to the plan"},
      {"--include-bundle", &t.include_bundles, "thin and clean this bundle though it checks its code", "ID"},
      {"--no-config", &t.no_config, "ignore the configuration file"},
  };
}

CLI::Option* add_option_for(CLI::App& app, const option_row& row, bool* flag) {
  return app.add_flag(row.names, *flag, row.help);
}

template <typename T>
CLI::Option* add_option_for(CLI::App& app, const option_row& row, T* value) {
  CLI::Option* option = app.add_option(row.names, *value, row.help)->type_name(row.value);
  if constexpr (std::is_same_v<T, std::vector<std::string>>) option->allow_extra_args(false);
  if (row.commas) option->delimiter(',');
  if (!row.choices.empty()) option->check(CLI::IsMember(row.choices));
  if (row.most > 0) option->check(CLI::Range(1, row.most));
  return option;
}

void add_row(CLI::App& app, const option_row& row) {
  std::visit([&](auto* target) { add_option_for(app, row, target); }, row.fills);
}

bool given(const CLI::App& app, const char* name) { return !app.get_option(name)->empty(); }

// Parses the arguments into `app`'s table. Anything but parse_outcome::run leaves `*text` to print.
parse_outcome parse_arguments(CLI::App& app, int argc, char** argv, std::string* text) {
  std::vector<std::string> args(argv, argv + argc);
  if (!expand_prefixes(app, &args, text)) return parse_outcome::refused;
  std::vector<char*> expanded;
  for (std::string& a : args) expanded.push_back(a.data());
  try {
    app.parse(argc, expanded.data());
  } catch (const CLI::CallForHelp&) {
    // Off a terminal, 80 columns.
    *text = fitted_help(app, examples, closing, terminal_width(STDOUT_FILENO));
    return parse_outcome::printed;
  } catch (const CLI::CallForVersion&) {
    *text = app.version() + "\n";
    return parse_outcome::printed;
  } catch (const CLI::ParseError& e) {
    *text = "parectl: " + escaped_text(e.what()) + "\nTry 'parectl --help' for more.\n";
    return parse_outcome::refused;
  }
  std::vector<std::string> extras = app.remaining();
  // The "--" that ends the options is handed back too, once it has done its work.
  extras.erase(std::remove(extras.begin(), extras.end(), "--"), extras.end());
  if (!extras.empty()) {
    *text = refusal_for_extra(app, extras.front());
    return parse_outcome::refused;
  }
  return parse_outcome::run;
}

// The first of the options given on the command line that exclude each other, or "".
std::string options_in_conflict(const CLI::App& app) {
  if (given(app, "--quiet") && given(app, "--verbose")) return "parectl: give either --quiet or --verbose, not both\n";
  if (int(given(app, "--bytes")) + int(given(app, "--si")) + int(given(app, "--iec")) > 1)
    return "parectl: give one of --bytes, --si and --iec\n";
  return "";
}

// The same for the outputs asked for, or "".
std::string outputs_in_conflict(const ctl_options& o) {
  if (o.nul && !o.list) return "parectl: -0 goes with --list\n";
  if (o.list && o.json)
    return "parectl: give either --list or --json, not both: each is the whole of standard output\n";
  if (o.json_lines && (o.json || o.list))
    return std::string("parectl: give either --json-lines or ") + (o.json ? "--json" : "--list") + ", not both\n";
  return "";
}

// The languages as codes, from the command line or the configuration file.
bool resolve_languages(typed_values& t, ctl_options& o, std::string* text) {
  if (!add_languages(t.remove, &o.remove_languages, text) || !add_languages(t.keep, &o.keep_languages, text))
    return false;
  if (!o.remove_languages.empty() && !o.keep_languages.empty()) {
    *text = "parectl: give either --remove-language or --keep-language, not both\n";
    return false;
  }
  return true;
}

// Reads the configuration file into what the command line left unset.
bool apply_configuration(const CLI::App& app, const std::string& home, typed_values& t,
                         std::vector<std::string>* config_excludes, ctl_options& o, std::string* text) {
  config_given given_here{given(app, "--color"),
                          given(app, "--progress"),
                          t.bytes || t.si || t.iec,
                          o.quiet || o.verbose,
                          !t.remove.empty() || !t.keep.empty(),
                          !o.architectures.empty()};
  config_lists lists{&t.remove, &t.keep, config_excludes, &t.include_bundles, &t.color, &t.progress};
  o.self_checking_bundles = shipped_self_checking_bundles();
  if (!t.no_config && !apply_config(home, given_here, lists, o, text)) return false;
  o.self_checking_bundles = self_checking_without(o.self_checking_bundles, t.include_bundles);
  return true;
}

// The architectures as the helper names them.
bool resolve_architectures(ctl_options& o, std::string* text) {
  for (const std::string& a : o.architectures) {
    std::vector<std::string> names, known;
    if (!resolve_architecture(a, &names, &known)) {
      *text = "parectl: unknown architecture '" + escaped_text(a) + "' (known: " + join_words(known, ", ") + ")\n";
      return false;
    }
    for (const std::string& n : names) {
      if (std::find(o.helper_archs.begin(), o.helper_archs.end(), n) == o.helper_archs.end())
        o.helper_archs.push_back(n);
    }
  }
  return true;
}

when when_named(const std::string& name) {
  return name == "always" ? when::always : name == "never" ? when::never : when::automatic;
}

// Something to do, and the folders to do it in.
bool has_work(const ctl_options& o, const typed_values& t, std::string* text) {
  bool folder_work = !o.remove_languages.empty() || !o.keep_languages.empty() || !o.helper_archs.empty() || o.strip;
  if (!folder_work && t.files.empty()) {
    *text = "parectl: nothing to do: give -l, -k, -a, -s or -f\nTry 'parectl --help' for more.\n";
    return false;
  }
  if (folder_work && o.roots.empty()) {
    *text = "parectl: give at least one folder to work in\nTry 'parectl --help' for more.\n";
    return false;
  }
  return true;
}

}  // namespace

parse_outcome parse_ctl_command_line(int argc, char** argv, const std::string& home, ctl_options* options,
                                     std::string* text) {
  ctl_options& o = *options;
  o = ctl_options{};
  text->clear();
  CLI::App app{
      "Give disk space back: remove localizations, architectures and symbols from\n"
      "applications, after showing what it would free.",
      "parectl"};
  app.allow_extras();
  app.set_help_flag("-h,--help", "show this help and exit");
  app.set_version_flag("--version", std::string("parectl ") + version + " (pare " + version + ")",
                       "show the version and exit");
  typed_values t;
  for (const option_row& row : option_table(o, t)) add_row(app, row);
  app.add_option("ROOT", o.roots, "folders to work in")->type_name("");
  if (parse_outcome parsed = parse_arguments(app, argc, argv, text); parsed != parse_outcome::run) return parsed;

  *text = options_in_conflict(app);
  if (!text->empty()) return parse_outcome::refused;
  o.units = t.bytes ? byte_units::bytes : t.iec ? byte_units::iec : byte_units::si;
  if (!given(app, "--jobs")) o.jobs = default_jobs();
  o.typed_skip_bundles = o.skip_bundles;
  std::vector<std::string> config_excludes;
  if (!apply_configuration(app, home, t, &config_excludes, o, text) || !resolve_languages(t, o, text) ||
      !resolve_architectures(o, text))
    return parse_outcome::refused;
  o.progress = when_named(t.progress);
  o.color = when_named(t.color);
  *text = outputs_in_conflict(o);
  if (!text->empty() || !has_work(o, t, text) || !check_roots(o, home, text) ||
      !check_paths(t.excludes, t.files, o, home, text))
    return parse_outcome::refused;
  add_config_excludes(config_excludes, home, o);
  return parse_outcome::run;
}

}  // namespace pare::ctl
