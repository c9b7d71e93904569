// The bundle identifier of XML and binary property lists written by python3's plistlib.
#include "platform/plist.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace pare;
using namespace pare_test;

namespace {

// Writes each of `values` (Python expressions) with plistlib in the given format, all in one run of
// python3, and returns their bytes.
std::vector<std::string> plistlib_bytes(const std::vector<std::string>& values, bool binary) {
  temp_dir tmp;
  std::string script = "import plistlib\n";
  for (size_t i = 0; i < values.size(); ++i) {
    // Each value is pasted into the script as Python source and its output file is named by its
    // index, so the read loop below gets the results back in the order of `values`. The path
    // stands between single quotes and must not contain one itself.
    script += "plistlib.dump(" + values[i] + ", open('" + tmp / std::to_string(i) + "', 'wb'), fmt=plistlib." +
              (binary ? "FMT_BINARY" : "FMT_XML") + ")\n";
  }
  write_file(tmp / "make.py", script);
  int status;
  shell_output("python3 '" + tmp / "make.py" + "'", &status);
  EXPECT_EQ(status, 0);
  std::vector<std::string> out;
  for (size_t i = 0; i < values.size(); ++i) out.push_back(read_file(tmp / std::to_string(i)));
  return out;
}

std::string plistlib_bytes(const std::string& value, bool binary) {
  return plistlib_bytes(std::vector{value}, binary)[0];
}

// Equality covers both members, so a comparison with `none` also demands that a failed lookup
// leaves the identifier empty.
struct answer {
  bool found;
  std::string identifier;
  bool operator==(const answer&) const = default;
};
// The identifier is printed only when found, so a not-found answer with leftover text still shows
// as "(none)" in a failure message.
std::ostream& operator<<(std::ostream& o, const answer& a) { return o << (a.found ? a.identifier : "(none)"); }

answer identifier_of(const std::string& bytes) {
  answer a{false, ""};
  a.found = plist_bundle_identifier(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &a.identifier);
  return a;
}

const answer none{false, ""};

}  // namespace

TEST(plist, identifiers_of_both_forms) {
  // These two straddle the length limit: 255 characters are accepted, and 256 give no answer
  // rather than a shortened one.
  std::string id255(255, 'i'), id256(256, 'i');
  struct row {
    std::string value;
    answer expected;
  } rows[] = {
      {"{'CFBundleIdentifier': 'com.example.app', 'CFBundleName': 'App'}", {true, "com.example.app"}},
      {"{'A': [1, 2.5, True, b'data', {'x': 'y'}], 'CFBundleIdentifier': 'com.example.b', 'Z': {}}",
       {true, "com.example.b"}},
      {"{'CFBundleIdentifier': '" + id255 + "'}", {true, id255}},
      {"{'CFBundleIdentifier': '" + id256 + "'}", none},
      {"{'CFBundleIdentifier': 'org.\\u00e9t\\u00e9.\\u65e5\\u672c.\\U0001F600'}",
       {true, "org.\xC3\xA9t\xC3\xA9.\xE6\x97\xA5\xE6\x9C\xAC.\xF0\x9F\x98\x80"}},
      {"{'CFBundleName': 'no identifier'}", none},
      {"{'CFBundleIdentifier': 42}", none},
      {"{'CFBundleIdentifier': ['com.example.app']}", none},
      {"['CFBundleIdentifier', 'com.example.app']", none},
      {"'com.example.app'", none},
      {"{'Nested': {'CFBundleIdentifier': 'com.example.inner'}}", none},
  };
  std::vector<std::string> values;
  for (const row& r : rows) values.push_back(r.value);
  for (bool binary : {false, true}) {
    std::vector<std::string> written = plistlib_bytes(values, binary);
    for (size_t i = 0; i < std::size(rows); ++i) {
      EXPECT_EQ(identifier_of(written[i]), rows[i].expected) << rows[i].value << (binary ? " (binary)" : " (XML)");
    }
  }
}

TEST(plist, anything_malformed_answers_none) {
  std::string xml = plistlib_bytes("{'CFBundleIdentifier': 'com.example.app'}", false);
  std::string binary = plistlib_bytes("{'CFBundleIdentifier': 'com.example.app'}", true);
  // The intact lists must be read correctly first; otherwise the damaged copies below could answer
  // none for an unrelated reason.
  ASSERT_EQ(identifier_of(xml), (answer{true, "com.example.app"}));
  ASSERT_EQ(identifier_of(binary), (answer{true, "com.example.app"}));

  // The identifier stands before 100000 open arrays, so a reader that returned at the first match
  // would answer "x", and one that recursed for each level could run out of stack.
  std::string deep = "<plist><dict><key>CFBundleIdentifier</key><string>x</string><key>k</key>" + [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "<array>";
    return s;
  }();
  // With every level closed the XML is well formed, and none is still expected: the nesting depth
  // alone is enough for a refusal.
  std::string deep_closed = deep;
  for (int i = 0; i < 100000; ++i) deep_closed += "</array>";
  deep_closed += "</dict></plist>";
  // plistlib ends the XML with "</plist>" and a newline, 9 bytes, so taking off 10 loses that
  // closing tag whole while "</dict>" stays.
  std::vector<std::pair<const char*, std::string>> broken = {
      {"empty", ""},
      {"text form", "{ CFBundleIdentifier = \"com.example.app\"; }"},
      {"xml cut short", xml.substr(0, xml.size() - 10)},
      {"xml with junk after", xml + "<junk/>"},
      {"xml with an unknown element",
       "<plist><dict><key>CFBundleIdentifier</key><string>x</string><foo/></dict></plist>"},
      {"xml key without a value",
       "<plist><dict><key>CFBundleIdentifier</key><string>x</string><key>y</key></dict></plist>"},
      {"xml string with markup", "<plist><dict><key>CFBundleIdentifier</key><string>a<b/></string></dict></plist>"},
      {"xml with an unknown empty element first", "<?xml version=\"1.0\"?>\n<plisua/>\n<dict></dict>"},
      {"xml deeply nested, unclosed", deep},
      {"xml deeply nested", deep_closed},
      {"binary cut short", binary.substr(0, binary.size() - 1)},
      {"binary header only", binary.substr(0, 8)},
      {"binary trailer lost", binary.substr(0, 8) + std::string(32, '\xFF')},
  };
  std::string bad_offset = binary;
  bad_offset[bad_offset.size() - 1] = '\x01';  // offset table inside the header
  broken.push_back({"binary offset table misplaced", bad_offset});
  std::string huge_count = binary;
  // The last 32 bytes of a binary list are its trailer, and bytes 8 to 15 of it hold the object
  // count. Filling them with 0x7F gives a count far beyond what the file can hold.
  for (size_t i = 8; i < 16; ++i) huge_count[huge_count.size() - 32 + i] = '\x7F';
  broken.push_back({"binary object count huge", huge_count});
  for (const auto& [what, bytes] : broken) EXPECT_EQ(identifier_of(bytes), none) << what;
}

TEST(plist, xml_entities_are_expanded_and_external_ones_never_fetched) {
  // &#73; is the letter I, so the key matches only once the reference has been expanded.
  EXPECT_EQ(identifier_of("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundle&#73;dentifier</key>"
                          "<string>a&amp;b</string></dict></plist>"),
            (answer{true, "a&b"}));
  EXPECT_EQ(identifier_of("<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
                          "<plist><dict><key>CFBundleIdentifier</key><string>&e;</string></dict></plist>"),
            none);
}
