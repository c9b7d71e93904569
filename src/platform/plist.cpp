#include "platform/plist.h"

#include "platform/byte_order.h"
#include "platform/descriptor.h"
#include "platform/os.h"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace pare {
namespace {

const char identifier_key[] = "CFBundleIdentifier";
// An Info.plist larger than this is not a bundle's; reading stops rather than filling memory.
constexpr size_t plist_size_limit = 16u << 20;
// Nesting deeper than this is refused, as malformed.
constexpr size_t xml_depth_limit = 4096;

// C strings stop at the first NUL; so does an identifier.
bool finish_identifier(std::string text, std::string* identifier) {
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (text.size() > bundle_identifier_max) return false;
  *identifier = std::move(text);
  return true;
}

// ---- XML ----------------------------------------------------------------------------------------

enum class xml_element { plist, dict, array, key, string, scalar, empty_scalar };

struct xml_frame {
  xml_element kind;
  bool expecting_key = true;  // dictionaries: keys and values alternate
  bool has_child = false;
};

struct xml_state {
  XML_Parser parser;
  std::vector<xml_frame> stack;
  bool failed = false;
  bool saw_top_value = false;
  bool top_is_dict = false;
  const char* key = nullptr;  // the top-level key whose string value is wanted
  std::string text;           // character data of the key or string being read at the top level
  bool next_is_identifier = false;
  bool in_identifier = false;
  bool found = false;
  std::string identifier;

  void fail() {
    failed = true;
    XML_StopParser(parser, XML_FALSE);
  }
  // Inside the top-level dictionary (plist > dict > here).
  bool at_top_dict() const { return stack.size() == 2 && stack[1].kind == xml_element::dict; }
};

bool classify(const char* name, xml_element* kind) {
  static const struct {
    const char* name;
    xml_element kind;
  } known[] = {
      {"plist", xml_element::plist},       {"dict", xml_element::dict},          {"array", xml_element::array},
      {"key", xml_element::key},           {"string", xml_element::string},      {"data", xml_element::scalar},
      {"date", xml_element::scalar},       {"integer", xml_element::scalar},     {"real", xml_element::scalar},
      {"true", xml_element::empty_scalar}, {"false", xml_element::empty_scalar},
  };
  for (const auto& row : known) {
    if (std::strcmp(row.name, name) == 0) {
      *kind = row.kind;
      return true;
    }
  }
  return false;
}

// Whether an element of `kind` may stand where it is opened; updates the parent's expectations.
bool accept_child(xml_state* st, xml_element kind) {
  if (st->stack.empty()) return kind == xml_element::plist;
  xml_frame& parent = st->stack.back();
  if (kind == xml_element::plist) return false;
  switch (parent.kind) {
    case xml_element::plist:
      if (parent.has_child || kind == xml_element::key) return false;
      parent.has_child = true;
      st->saw_top_value = true;
      st->top_is_dict = kind == xml_element::dict;
      return true;
    case xml_element::dict:
      if (parent.expecting_key != (kind == xml_element::key)) return false;
      parent.expecting_key = !parent.expecting_key;
      return true;
    case xml_element::array:
      return kind != xml_element::key;
    default:
      return false;  // strings, keys and scalars hold text only
  }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto* st = static_cast<xml_state*>(data);
  if (st->failed) return;
  xml_element kind;
  if (!classify(name, &kind) || !accept_child(st, kind) || st->stack.size() >= xml_depth_limit) {
    st->fail();
    return;
  }
  if (st->at_top_dict()) {
    st->text.clear();
    if (kind != xml_element::key) {
      // A value of the top dictionary: the identifier when the key before it was the identifier key.
      st->in_identifier = st->next_is_identifier;
      if (st->next_is_identifier && kind != xml_element::string) {
        st->found = false;  // present but not a string: no identifier
      }
      st->next_is_identifier = false;
    }
  }
  st->stack.push_back(xml_frame{kind});
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto* st = static_cast<xml_state*>(data);
  // Once stopped, expat may still report the end of an element whose start was refused.
  if (st->failed || st->stack.empty()) return;
  xml_frame frame = st->stack.back();
  st->stack.pop_back();
  if (frame.kind == xml_element::dict && frame.expecting_key == false) {
    st->fail();  // a key without a value
    return;
  }
  if (frame.kind == xml_element::plist && !frame.has_child) {
    st->fail();
    return;
  }
  if (!st->at_top_dict()) return;
  if (frame.kind == xml_element::key) {
    st->next_is_identifier = st->text == st->key;
  } else if (st->in_identifier && frame.kind == xml_element::string) {
    st->found = true;
    st->identifier = st->text;
  }
  st->in_identifier = false;
}

// Nothing outside the document is ever read: a reference to an external entity makes it malformed.
int XMLCALL refuse_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

bool is_blank(const XML_Char* s, int len) {
  for (int i = 0; i < len; ++i) {
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') return false;
  }
  return true;
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<xml_state*>(data);
  if (st->failed || st->stack.empty()) return;
  switch (st->stack.back().kind) {
    case xml_element::key:
    case xml_element::string:
      if (st->stack.size() == 3 && st->stack[1].kind == xml_element::dict) st->text.append(s, static_cast<size_t>(len));
      return;
    case xml_element::scalar:
      return;
    default:
      if (!is_blank(s, len)) st->fail();  // stray text between elements
  }
}

// ---- binary -------------------------------------------------------------------------------------

struct bplist {
  const uint8_t* data;
  size_t size;
  unsigned offset_size;
  unsigned ref_size;
  uint64_t object_count;
  uint64_t table_offset;  // objects lie in [8, table_offset)

  // Byte offset of object `ref`, or 0 when out of range.
  uint64_t object_offset(uint64_t ref) const {
    if (ref >= object_count) return 0;
    uint64_t at = load_be_n(data + table_offset + ref * offset_size, offset_size);
    return at >= 8 && at < table_offset ? at : 0;
  }
  // Reads a count that follows a marker whose low nibble is `info`; `*at` moves past it.
  bool read_count(uint8_t info, uint64_t* at, uint64_t* count) const {
    if (info != 0xF) {
      *count = info;
      return true;
    }
    if (*at >= table_offset) return false;
    uint8_t marker = data[*at];
    if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) return false;
    unsigned width = 1u << (marker & 0xF);
    if (table_offset - *at - 1 < width) return false;
    *count = load_be_n(data + *at + 1, width);
    *at += 1 + width;
    return true;
  }
  bool fits(uint64_t at, uint64_t count, uint64_t unit) const {
    return unit == 0 || (count <= (table_offset - at) / unit);
  }
};

bool append_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return true;
}

// Decodes the string object `ref` to UTF-8. False when it is not a string or is malformed.
bool bplist_string(const bplist& pl, uint64_t ref, std::string* out) {
  uint64_t at = pl.object_offset(ref);
  if (at == 0) return false;
  uint8_t marker = pl.data[at++];
  uint8_t type = marker >> 4;
  uint64_t length;
  if ((type != 0x5 && type != 0x6) || !pl.read_count(marker & 0xF, &at, &length)) return false;
  out->clear();
  if (type == 0x5) {
    if (!pl.fits(at, length, 1)) return false;
    for (uint64_t i = 0; i < length; ++i) {
      if (pl.data[at + i] > 0x7F) return false;  // "ASCII" strings hold ASCII only
    }
    out->assign(reinterpret_cast<const char*>(pl.data + at), length);
    return true;
  }
  if (!pl.fits(at, length, 2)) return false;
  for (uint64_t i = 0; i < length; ++i) {
    uint32_t unit = load_be16(pl.data + at + 2 * i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= length) return false;
      uint32_t low = load_be16(pl.data + at + 2 * (i + 1));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;  // a lone low surrogate
    }
    append_utf8(unit, out);
    // Anything this long is refused anyway; stop before a huge string fills memory.
    if (out->size() > 4 * bundle_identifier_max) break;
  }
  return true;
}

}  // namespace

bool xml_plist_string(const uint8_t* data, size_t size, const char* key, std::string* identifier) {
  xml_state st;
  st.key = key;
  st.parser = XML_ParserCreate(nullptr);
  if (st.parser == nullptr) return false;
  XML_SetUserData(st.parser, &st);
  XML_SetElementHandler(st.parser, on_start, on_end);
  XML_SetCharacterDataHandler(st.parser, on_text);
  XML_SetExternalEntityRefHandler(st.parser, refuse_external_entity);
  bool parsed = true;
  // Fed in slices: expat takes an int length.
  const size_t slice = 1 << 20;
  for (size_t at = 0; parsed && at < size; at += slice) {
    size_t n = size - at < slice ? size - at : slice;
    parsed =
        XML_Parse(st.parser, reinterpret_cast<const char*>(data + at), static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
  }
  if (parsed) parsed = XML_Parse(st.parser, "", 0, XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(st.parser);
  if (!parsed || st.failed || !st.saw_top_value || !st.top_is_dict || !st.found) return false;
  return finish_identifier(st.identifier, identifier);
}

bool binary_plist_string(const uint8_t* data, size_t size, const char* wanted, std::string* identifier) {
  if (size < 8 + 32 || std::memcmp(data, "bplist00", 8) != 0) return false;
  const uint8_t* trailer = data + size - 32;
  bplist pl{data, size, trailer[6], trailer[7], load_be64(trailer + 8), load_be64(trailer + 24)};
  uint64_t top = load_be64(trailer + 16);
  uint64_t objects_end = size - 32;
  if (pl.offset_size < 1 || pl.offset_size > 8 || pl.ref_size < 1 || pl.ref_size > 8) return false;
  if (pl.object_count == 0 || top >= pl.object_count) return false;
  if (pl.table_offset < 9 || pl.table_offset > objects_end) return false;
  if (pl.object_count > (objects_end - pl.table_offset) / pl.offset_size) return false;

  uint64_t at = pl.object_offset(top);
  if (at == 0) return false;
  uint8_t marker = data[at++];
  uint64_t count;
  if ((marker >> 4) != 0xD || !pl.read_count(marker & 0xF, &at, &count)) return false;
  if (count > pl.table_offset || !pl.fits(at, 2 * count, pl.ref_size)) return false;

  bool found = false;
  std::string key, value;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t key_ref = load_be_n(data + at + i * pl.ref_size, pl.ref_size);
    if (!bplist_string(pl, key_ref, &key)) return false;  // dictionary keys are strings
    if (key != wanted) continue;
    uint64_t value_ref = load_be_n(data + at + (count + i) * pl.ref_size, pl.ref_size);
    found = bplist_string(pl, value_ref, &value);
    if (!found) return false;
  }
  return found && finish_identifier(value, identifier);
}

bool plist_string(const uint8_t* data, size_t size, const char* key, std::string* value) {
  if (size >= 8 && std::memcmp(data, "bplist", 6) == 0) return binary_plist_string(data, size, key, value);
  return xml_plist_string(data, size, key, value);
}

bool xml_plist_bundle_identifier(const uint8_t* data, size_t size, std::string* identifier) {
  return xml_plist_string(data, size, identifier_key, identifier);
}

bool binary_plist_bundle_identifier(const uint8_t* data, size_t size, std::string* identifier) {
  return binary_plist_string(data, size, identifier_key, identifier);
}

bool plist_bundle_identifier(const uint8_t* data, size_t size, std::string* identifier) {
  return plist_string(data, size, identifier_key, identifier);
}

namespace {

// Opens {folder}/Info.plist below `dirfd` only once it is known to be a regular file reached without
// any link: a link there could point at a device, or anywhere at all. -1 when it is not.
// One that is only in the cloud is not opened (reading it would fetch it): `*in_cloud` is set then.
checked_file open_info_plist(const os_calls& os, int dirfd, const char* folder, bool* in_cloud) {
  unique_fd contents(os.open_at(dirfd, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!contents.valid()) return {};
  struct stat seen;
  bool found = os.stat_at(contents.get(), "Info.plist", &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(seen.st_mode);
  *in_cloud = found && os.is_dataless(seen);
  if (!found || *in_cloud) return {};
  // Non-blocking, so that a FIFO put in its place since cannot stall the walk.
  return open_checked(os, contents.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      {S_IFREG, &seen});
}

}  // namespace

bool read_bundle_identifier(const os_calls& os, int dirfd, std::string* identifier, bool* in_cloud) {
  std::vector<uint8_t> bytes;
  return read_info_plist(os, dirfd, "Contents", &bytes, in_cloud) &&
         plist_bundle_identifier(bytes.data(), bytes.size(), identifier);
}

bool read_info_plist(const os_calls& os, int dirfd, const char* folder, std::vector<uint8_t>* out, bool* in_cloud) {
  bool cloud_only = false;
  checked_file plist = open_info_plist(os, dirfd, folder, &cloud_only);
  if (in_cloud != nullptr) *in_cloud = cloud_only;
  if (!plist.ok()) return false;
  const int fd = plist.fd.get();
  std::vector<uint8_t>& bytes = *out;
  bool ok = static_cast<uint64_t>(plist.st.st_size) <= plist_size_limit;
  if (ok) {
    bytes.resize(static_cast<size_t>(plist.st.st_size));
    size_t have = 0;
    while (have < bytes.size()) {
      ssize_t n = os.read(fd, bytes.data() + have, bytes.size() - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    bytes.resize(have);  // a file that shrank is parsed as it now stands
  }
  return ok;
}

}  // namespace pare
