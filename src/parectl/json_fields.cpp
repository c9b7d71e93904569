/*
 * Turns byte strings that need not be Unicode into JSON fields that lose nothing, and names the
 * kind of work behind each helper record. The UTF-8 check and the lossy copy walk the text with
 * the same sequence reader, so what one rejects is exactly what the other replaces. The field
 * writers add base64 of the exact bytes only where the text is not valid, and the decoder turns
 * that back. The record classifier stands apart: it remembers what it has seen per path, so each
 * record must be fed once, in order.
 */
#include "parectl/json_fields.h"

namespace pare::ctl {
namespace {

// How long the well-formed sequence starting at `at` is, or 0; `*taken` is the length of the
// maximal subpart when it is ill-formed (at least 1), which one U+FFFD replaces.
size_t sequence_length(const std::string& text, size_t at, size_t* taken) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  *taken = 1;
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // 0x80 to 0xC1 cannot lead: they are continuation bytes, or would begin an overlong two-byte
  // form.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    // Cut off by the end of the text: E2 82 alone leaves `*taken` at 2, so both bytes become one
    // U+FFFD.
    if (at + i >= text.size()) return 0;
    const unsigned char c = static_cast<unsigned char>(text[at + i]);
    // The byte that fails is not counted in `*taken`, so it is read again as a lead: E2 41 gives
    // U+FFFD, then "A".
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return 0;
    *taken = i + 1;
  }
  return length;
}

}  // namespace

bool valid_utf8(const std::string& text) {
  size_t taken;
  for (size_t at = 0; at < text.size();) {
    const size_t n = sequence_length(text, at, &taken);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string lossy_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t taken;
  for (size_t at = 0; at < text.size();) {
    const size_t n = sequence_length(text, at, &taken);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      at += taken;
    } else {
      out.append(text, at, n);
      at += n;
    }
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t at = 0; at < bytes.size(); at += 3) {
    // Through unsigned char, or a byte from 0x80 up could sign-extend and spoil the bits above it.
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
    if (at + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    if (at + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[at + 2]);
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += at + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += at + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

bool from_base64(const std::string& text, std::string* bytes) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return false;
  bytes->clear();
  for (size_t at = 0; at < text.size(); at += 4) {
    uint32_t group = 0;
    int padding = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      // Padding ends the text: one or two "=" in its last group only.
      const bool pad = c == '=' && at + 4 == text.size() && i >= 2 && (i == 3 || text[at + 3] == '=');
      const size_t value = pad ? 0 : alphabet.find(c);
      if (!pad && (c == '=' || value == std::string::npos)) return false;
      padding += pad ? 1 : 0;
      group = group << 6 | static_cast<uint32_t>(value);
    }
    // "QQ==" makes the group 0x410000 with two paddings, so only 0x41 is written.
    bytes->push_back(static_cast<char>(group >> 16));
    if (padding < 2) bytes->push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) bytes->push_back(static_cast<char>(group & 0xff));
  }
  return true;
}

void put_text(nlohmann::ordered_json& object, const std::string& key, const std::string& text) {
  if (valid_utf8(text)) {
    object[key] = text;
    return;
  }
  object[key] = lossy_utf8(text);
  object[key + "_bytes"] = base64(text);
}

void put_text_list(nlohmann::ordered_json& object, const std::string& key, const std::vector<std::string>& texts) {
  nlohmann::ordered_json strings = nlohmann::ordered_json::array(), exact = nlohmann::ordered_json::array();
  bool lossy = false;
  for (const std::string& text : texts) {
    const bool valid = valid_utf8(text);
    lossy = lossy || !valid;
    strings.push_back(valid ? text : lossy_utf8(text));
    // Built for every entry, since whether the list is needed is known only after the last text;
    // the nulls keep the indexes aligned.
    exact.push_back(valid ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(base64(text)));
  }
  object[key] = std::move(strings);
  if (lossy) object[key + "_bytes"] = std::move(exact);
}

const char* record_kinds::next(const std::string& path, uint64_t count) {
  auto file = p_.files.find(path);
  if (file != p_.files.end()) {
    const file_expectation& e = file->second;
    // A path's first record starts with both flags false; the references update the stored pair.
    auto& [thinned, stripped] = seen_[path];
    bool thinning = e.thin_record && !thinned;
    if (thinning && e.strip_item >= 0 && !stripped) {
      const uint64_t thin_bytes = e.arch_item >= 0 ? p_.items[static_cast<size_t>(e.arch_item)].bytes : 0;
      // With 500 bytes planned for thinning and 300 for the strip, a first record of 300 is the
      // strip's. Equal plans cannot be told apart, and the record then counts as thinning.
      if (count != thin_bytes && count == p_.items[static_cast<size_t>(e.strip_item)].bytes) thinning = false;
    }
    (thinning ? thinned : stripped) = true;
    return kind_name(thinning ? kind::architectures : kind::stripping);
  }
  int index = -1;
  // A negative index, from either lookup, means no planned item accounts for the path.
  if (trash_) {
    index = p_.removal_item(path);
  } else if (entry_share share; p_.find_entry(path, &share)) {
    index = share.item;
  }
  return index < 0 ? "unplanned" : kind_name(p_.items[static_cast<size_t>(index)].what);
}

}  // namespace pare::ctl
