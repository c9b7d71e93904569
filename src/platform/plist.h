// A reader for the one thing the tool needs from a property list: the CFBundleIdentifier string of
// its top-level dictionary, as UTF-8. XML property lists are parsed whole with expat (a document that
// is malformed anywhere gives no answer); binary ones ("bplist00") by a bounded reader of our own.
// Every failure answers false silently: a top level that is not a dictionary, a missing key, a value
// that is not a string, text that does not fit in 255 bytes, or anything malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pare {

// The longest identifier that is ever answered, in bytes.
constexpr size_t bundle_identifier_max = 255;

bool xml_plist_bundle_identifier(const uint8_t* data, size_t size, std::string* identifier);
bool binary_plist_bundle_identifier(const uint8_t* data, size_t size, std::string* identifier);
// Picks the form from the first bytes.
bool plist_bundle_identifier(const uint8_t* data, size_t size, std::string* identifier);

// Reads `Contents/Info.plist` below the open directory `dirfd`.
bool read_bundle_identifier(int dirfd, std::string* identifier);

}  // namespace pare
