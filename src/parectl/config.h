// The configuration file: what people would otherwise type again after every application update.
//
// One setting a line, `key = value`; blank lines and lines starting with '#' are ignored, spaces
// around the key and the value too. Keys that hold lists (keep-language, remove-language,
// remove-arch, exclude, skip-bundle, include-bundle, check-own-code) may be given on several lines
// and take comma-separated values; every other key is given once.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace pare::ctl {

struct config_setting {
  std::string key;
  std::string value;  // one value: a list's commas are split already
  int line = 0;
};

// The keys understood, each once.
const std::vector<std::string>& config_keys();

// Parses the text of a configuration file. False on the first malformed line, with `error` saying
// "line N: why"; `settings` then holds what came before it.
bool parse_config(std::string_view text, std::vector<config_setting>* settings, std::string* error);

// Where the file is looked for, in order; the first that exists is read: $XDG_CONFIG_HOME/pare
// (when set to an absolute path) or else ~/.config/pare, then ~/Library/Application Support/pare,
// where macOS programs keep theirs. `xdg_config_home` may be null.
std::vector<std::string> config_candidates(const std::string& home, const char* xdg_config_home);

// Reads the file at `path` through one descriptor: a regular file of at most 64 KiB. For `euid` 0
// only a file owned by root and writable by no one else is read, since its settings decide what a
// root run removes. True with `found` false when there is no file there.
bool read_config_file(const std::string& path, uid_t euid, std::string* text, bool* found, std::string* error);

// The bundle identifiers of applications that verify their own code at launch (security tools and
// network filters): thinning or removal inside them makes them stop working, though each slice's
// signature stays valid.
const std::vector<std::string>& shipped_self_checking_bundles();

}  // namespace pare::ctl
