// Any bytes, read as a binary property list.
#include "platform/plist.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string identifier;
  if (pare::binary_plist_bundle_identifier(data, size, &identifier) && identifier.size() > pare::bundle_identifier_max)
    __builtin_trap();
  return 0;
}
