// Any bytes, read as a universal file: the checks, the new layout and the code-signature search.
#include "platform/os.h"
#include "thinning/fat_file.h"
#include "thinning/macho_signature.h"
#include "walk/context.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pare::os_calls os = pare::os_defaults();
  static pare::quiet_channel channel;  // what the checks log is of no interest, only what they let through
  static pare::directory_budget budget(os);
  static const pare::context cx{os, channel, budget};
  pare::byte_source source = pare::memory_source(data, size);
  pare::fat_layout layout;
  if (pare::fat_read_layout(cx, source, "fuzz", &layout) == pare::fat_read::sound && !layout.slices.empty()) {
    for (const pare::fat_slice& s : layout.slices) {
      if (s.offset > size || s.size > size - s.offset) __builtin_trap();  // checked slices lie inside the input
    }
    layout.slices.pop_back();
    uint64_t out_size = 0;
    if (layout.slices.size() > 1 && pare::fat_plan_layout(cx, &layout, "fuzz", &out_size)) {
      (void)pare::fat_encode_header(layout);
    }
  }
  (void)pare::file_signature(cx, source);
  return 0;
}
