// A reader for what the tools need from a property list: a string of its top-level dictionary (the
// CFBundleIdentifier, the development region), as UTF-8. XML property lists are parsed whole with
// expat (a document that is malformed anywhere gives no answer); binary ones ("bplist00") by a
// bounded reader of our own.
// Every failure answers false silently: a top level that is not a dictionary, a missing key, a value
// that is not a string, text that does not fit in 255 bytes, or anything malformed.
#pragma once

#include "platform/os.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pare {

// The longest identifier that is ever answered, in bytes.
constexpr size_t bundle_identifier_max = 255;

bool xml_plist_bundle_identifier(const uint8_t* data, size_t size, std::string* identifier);
bool binary_plist_bundle_identifier(const uint8_t* data, size_t size, std::string* identifier);
// Picks the form from the first bytes.
bool plist_bundle_identifier(const uint8_t* data, size_t size, std::string* identifier);

// Reads `Contents/Info.plist` below the open directory `dirfd`. `in_cloud` as read_info_plist.
bool read_bundle_identifier(const os_calls& os, int dirfd, std::string* identifier, bool* in_cloud = nullptr);

// The same rules for any other top-level string (CFBundleDevelopmentRegion, say), in either form.
bool plist_string(const uint8_t* data, size_t size, const char* key, std::string* value);
// The bytes of `{folder}/Info.plist` below `dirfd` ("Contents" in an application, "Resources" in a
// framework's version folder), opened only as a regular file reached without links, at most 16 MiB.
// False when there is none such. One that is only in the cloud (os.is_dataless) is never opened:
// false, and `*in_cloud` (when given) set to true; otherwise it is set to false.
bool read_info_plist(const os_calls& os, int dirfd, const char* folder, std::vector<uint8_t>* bytes,
                     bool* in_cloud = nullptr);

}  // namespace pare
