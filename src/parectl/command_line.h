// The front end's command line: GNU conventions, with suggestions for what is mistyped.
#pragma once

#include "walk/exclude.h"

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace pare::ctl {

enum class when { automatic, always, never };
// How sizes are written: SI (1 kB = 1,000 B, as the Finder counts), IEC (1 KiB = 1,024 B, as du -h
// counts) or every byte.
enum class byte_units { si, iec, bytes };

struct ctl_options {
  std::vector<std::string> roots;             // absolute, links resolved
  std::vector<std::string> remove_languages;  // codes (languages.h), each covering its variants
  std::vector<std::string> keep_languages;
  std::vector<std::string> architectures;  // as typed, for the plan's wording
  std::vector<std::string> helper_archs;   // the helper's names for them, each once
  std::vector<std::string> excludes;       // absolute, links resolved; each exists
  std::vector<std::string> skip_bundles;   // bundle identifiers
  std::vector<std::string> files;          // absolute, the folder holding it resolved, its name as given; each exists
  bool strip = false;
  bool trash = false;
  bool dry_run = false;
  bool yes = false;
  bool json = false;
  bool list = false;
  bool nul = false;
  bool include_signed = false;
  bool allow_root_folder = false;
  bool allow_unrunnable = false;  // thinning may leave a file only slices no current Mac runs
  bool cross_volumes = false;     // the scan and the helper enter other volumes mounted inside
  // The helper's deletion workers (--jobs); 0 leaves the helper on one thread. The command line
  // makes it the number of cores, at most default_jobs_limit, unless told.
  int jobs = 0;
  when progress = when::automatic;
  when color = when::automatic;
  std::string pare_path;    // empty: the pare installed beside parectl
  bool json_lines = false;  // one JSON event a line as the run goes
  // Only errors and the one-line result (quiet), or every path where a summary would name a few.
  bool quiet = false;
  bool verbose = false;
  bool by_language = false;  // the plan adds folders and bytes per language
  byte_units units = byte_units::si;
  // The identifiers of skip_bundles given on the command line: a typo among them is refused once the
  // scan has seen every identifier; those of the configuration file are not checked.
  std::vector<std::string> typed_skip_bundles;
  // Bundles that check their own code at launch: thinning and removal leave them alone, and the plan
  // counts them apart from skip_bundles. The shipped list and the configuration's, less the included.
  std::vector<std::string> self_checking_bundles;
  std::string config_path;  // the configuration file read, or empty
};

// Past this many folders in flight a disk gains little, and a small machine would only be crowded.
constexpr int default_jobs_limit = 8;
// What the helper takes at most (its --jobs).
constexpr int most_jobs = 64;
// The number of cores, between 1 and default_jobs_limit.
int default_jobs();

enum class parse_outcome {
  run,      // `options` is filled
  printed,  // help or version text is in `text`: print it and exit 0
  refused,  // a bad command line: `text` says why; exit 2, nothing done
};

// Parses argv and checks everything that can be checked before a scan: options, languages,
// architectures, the roots (each must be a folder, and not / or a system folder or the home folder
// unless allowed), the excluded paths and the listed items (each must exist; an item must not be a
// system folder, lie directly in one or be the home folder, unless allowed). System folders are
// recognised in the spelling given and in the one the system resolves it to. `home` is the user's
// home folder, for those checks.
parse_outcome parse_ctl_command_line(int argc, char** argv, const std::string& home, ctl_options* options,
                                     std::string* text);

// The absolute form of `path` against the current folder, with "." and ".." and repeated slashes
// resolved by their text, and the folder holding the last component resolved through links when it
// exists (the last component itself is kept as given: it may be a link that is to be removed as one).
// For paths that may not exist: the command line resolves what it is given through the system, since
// ".." after a link goes to the link target's parent, which text alone cannot know.
std::string absolute_path(const std::string& path);

// Long options may be shortened to any prefix that names only one of `app`'s, as with getopt_long:
// `args` (argv, the program's name first) get their full names. What follows an option that takes a
// value is that value, not an option, and is left as it is; so is everything after "--". False, with
// why in `text`, for a prefix shared by several options, and for a switch given a value
// (`--dry-run=no` must not quietly mean a real run).
bool expand_prefixes(const CLI::App& app, std::vector<std::string>* args, std::string* text);

}  // namespace pare::ctl
