// The fields of parectl's JSON that carry names from disk, from bundles and from the helper: JSON
// strings must be Unicode, names need not be, and two names must never read as one.
#pragma once

#include "parectl/plan.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pare::ctl {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(const std::string& text);

// `text` with each ill-formed part (a maximal subpart, as Unicode counts them) replaced by U+FFFD.
std::string lossy_utf8(const std::string& text);

// RFC 4648 base64, padded.
std::string base64(const std::string& bytes);
// Its inverse; false for text that is not padded base64.
bool from_base64(const std::string& text, std::string* bytes);

// object[key] = text; when text is not UTF-8, object[key] holds its lossy form and object[key +
// "_bytes"] its exact bytes in base64.
void put_text(nlohmann::ordered_json& object, const std::string& key, const std::string& text);

// The same for a list: object[key] the lossy strings and, when any is not UTF-8, object[key +
// "_bytes"] a list as long, each entry the base64 of the bytes or null where the string is exact.
void put_text_list(nlohmann::ordered_json& object, const std::string& key, const std::vector<std::string>& texts);

// Tells which kind of work each of the helper's records is, fed the records in the order they come:
// "languages", "architectures", "stripping", "listed", or "unplanned" for a record no planned item
// accounts for. A rewritten file's thinning record comes before its strip's; a thinning that failed
// leaves only the strip's record, which its count tells apart (as the accounting reads them).
class record_kinds {
 public:
  record_kinds(const plan& p, bool trash) : p_(p), trash_(trash) {}
  const char* next(const std::string& path, uint64_t count);

 private:
  const plan& p_;
  bool trash_;
  std::unordered_map<std::string, std::pair<bool, bool>> seen_;  // thinned, stripped
};

}  // namespace pare::ctl
