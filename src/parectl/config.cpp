/*
 * Turns the text of a configuration file into a flat list of keys, values and line numbers, and
 * reads that file under limits on its type, owner and size. parse_config cuts the text into lines
 * and hands each to parse_line, which checks the key against config_keys and then either splits a
 * list or matches one fixed value. Nothing here gives a setting its effect; the caller gets the
 * settings in file order. Choosing the path, reading and parsing are separate calls.
 */
#include "parectl/config.h"

#include "parectl/seam.h"
#include "platform/os.h"
#include "walk/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pare::ctl {
namespace {

constexpr size_t most_config_bytes = 64 * 1024;

// config_keys copies these, so a list key added here is understood at once and needs no entry in
// accepted_values.
const std::vector<std::string> list_keys = {"keep-language", "remove-language", "remove-arch",   "exclude",
                                            "skip-bundle",   "include-bundle",  "check-own-code"};

// '\r' is dropped at the end only, which lets a file with CRLF line ends parse the same. The
// result points into the caller's text.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_list_key(std::string_view key) { return std::find(list_keys.begin(), list_keys.end(), key) != list_keys.end(); }

// The values a key that is not a list accepts; empty for a free one.
std::vector<std::string> accepted_values(std::string_view key) {
  if (key == "color" || key == "progress") return {"auto", "always", "never"};
  if (key == "units") return {"si", "iec", "bytes"};
  if (key == "output") return {"normal", "quiet", "verbose"};
  // The remaining keys are switches. A new key with other values needs its own line above, or it
  // takes yes and no.
  return {"yes", "no"};
}

// One line's setting(s), or false with why.
bool parse_line(std::string_view line, int number, std::vector<config_setting>* settings, std::string* why) {
  // The first '=' ends the key and later ones belong to the value: "exclude = /a=b" excludes /a=b.
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    *why = "expected key = value";
    return false;
  }
  std::string key(trimmed(line.substr(0, equals)));
  std::string_view value = trimmed(line.substr(equals + 1));
  const std::vector<std::string>& keys = config_keys();
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    *why = "unknown key '" + key + "'";
    return false;
  }
  if (is_list_key(key)) {
    // A path may hold commas: an exclude is one path a line.
    char separator = key == "exclude" ? '\0' : ',';
    while (true) {
      size_t comma = separator == '\0' ? std::string_view::npos : value.find(separator);
      std::string_view one = trimmed(value.substr(0, comma));
      // Catches a missing value and a doubled or trailing comma. "a,,b" stores a and then fails,
      // so `settings` may keep part of the refused line.
      if (one.empty()) {
        *why = "an empty value for " + key;
        return false;
      }
      settings->push_back(config_setting{key, std::string(one), number});
      if (comma == std::string_view::npos) return true;
      value.remove_prefix(comma + 1);
    }
  }
  std::vector<std::string> accepted = accepted_values(key);
  if (std::find(accepted.begin(), accepted.end(), value) == accepted.end()) {
    *why = key + " takes ";
    for (size_t i = 0; i < accepted.size(); ++i)
      *why += (i == 0 ? "" : i + 1 == accepted.size() ? " or " : ", ") + accepted[i];
    return false;
  }
  // A second setting is refused even when it repeats the same value; neither the first nor the
  // last quietly wins.
  for (const config_setting& s : *settings) {
    if (s.key == key) {
      *why = key + " is already set on line " + std::to_string(s.line);
      return false;
    }
  }
  settings->push_back(config_setting{key, std::string(value), number});
  return true;
}

}  // namespace

const std::vector<std::string>& config_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = list_keys;
    for (const char* one :
         {"color", "progress", "units", "output", "trash", "strip", "include-signed", "cross-volumes"})
      k.push_back(one);
    return k;
  }();
  return keys;
}

bool parse_config(std::string_view text, std::vector<config_setting>* settings, std::string* error) {
  settings->clear();
  int number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    // Moves on before the checks below, since they may `continue`. A last line without a newline
    // empties the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A '#' counts only at the start: "units = si # note" has the value "si # note" and is
    // refused.
    if (line.empty() || line.front() == '#') continue;
    std::string why;
    if (!parse_line(line, number, settings, &why)) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  return true;
}

std::vector<std::string> config_candidates(const std::string& home, const char* xdg_config_home) {
  std::vector<std::string> out;
  // A relative or empty XDG_CONFIG_HOME counts as unset, so the folder under home takes its place.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
    out.push_back(std::string(xdg_config_home) + "/pare/parectl.conf");
  else if (!home.empty())
    out.push_back(home + "/.config/pare/parectl.conf");
  if (!home.empty()) out.push_back(home + "/Library/Application Support/pare/parectl.conf");
  return out;
}

bool read_config_file(const std::string& path, uid_t euid, std::string* text, bool* found, std::string* error) {
  text->clear();
  *found = false;
  // Not blocking: a FIFO put where the file belongs must not hang the run; fstat then refuses it.
  unique_fd fd(os.open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd.valid()) {
    // No file, or a parent that is not a folder, is no error: the caller can try the next
    // candidate.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    *error = std::strerror(errno);
    return false;
  }
  *found = true;
  struct stat st;
  // Asks the descriptor, not the path, so the file checked is the file read even if the path is
  // replaced meanwhile.
  if (os.fstat(fd.get(), &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  // For a root run, a root-owned file of mode 0644 passes and one of mode 0664 is refused.
  if (euid == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    *error = "run as root, only a file owned by root and writable by no one else is read";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > most_config_bytes) {
    *error = "larger than 64 KiB";
    return false;
  }
  char buffer[4096];
  while (true) {
    ssize_t n = os.read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    // The file may grow after fstat, so the size is checked again; the text passes the limit by at
    // most one buffer.
    if (text->size() > most_config_bytes) {
      *error = "larger than 64 KiB";
      return false;
    }
  }
}

const std::vector<std::string>& shipped_self_checking_bundles() {
  static const std::vector<std::string> ids = {
      "com.google.santa",             // Santa: allows and blocks programs by their code signature
      "com.objective-see.lulu.app",   // LuLu: a network filter
      "net.tunnelblick.tunnelblick",  // Tunnelblick: checks that its own files are unchanged at launch
  };
  return ids;
}

}  // namespace pare::ctl
