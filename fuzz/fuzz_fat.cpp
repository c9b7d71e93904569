// Any bytes, read as a universal file: the checks, the new layout and the code-signature search.
#include "platform/os.h"
#include "thinning/fat_file.h"
#include "thinning/macho_signature.h"

#include <cstddef>
#include <cstdint>

namespace {
void quiet_log(int, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pare::os.log = quiet_log;
  pare::byte_source source = pare::memory_source(data, size);
  pare::fat_layout layout;
  if (pare::fat_read_layout(source, "fuzz", &layout) == pare::fat_read::sound && !layout.slices.empty()) {
    for (const pare::fat_slice& s : layout.slices) {
      if (s.offset > size || s.size > size - s.offset) __builtin_trap();  // checked slices lie inside the input
    }
    layout.slices.pop_back();
    uint64_t out_size = 0;
    if (layout.slices.size() > 1 && pare::fat_plan_layout(&layout, "fuzz", &out_size)) {
      (void)pare::fat_encode_header(layout);
    }
  }
  (void)pare::file_signature(source);
  return 0;
}
