#include "thinning/macho_signature.h"

#include "platform/byte_order.h"
#include "thinning/fat_file.h"
#include "thinning/magic.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace pare {
namespace {

constexpr uint32_t lc_code_signature = 0x1D;

// Reads small pieces of an image through a window, so that walking thousands of load commands
// costs a handful of reads. No read goes past `end` (the image's end): a table of many small slices
// costs what their headers hold, not a window each.
class window_reader {
 public:
  window_reader(const byte_source& source, uint64_t end) : source_(source), end_(std::min(end, source.size)) {}
  // `len` (at most 64) bytes at `offset`, or nullptr when they are not all there.
  const uint8_t* get(uint64_t offset, size_t len) {
    if (offset < start_ || offset - start_ + len > filled_) {
      buffer_.resize(window_size);
      uint64_t want = std::min<uint64_t>(window_size, end_ > offset ? end_ - offset : 0);
      if (want < len || !read_exactly(source_, buffer_.data(), static_cast<size_t>(want), offset)) return nullptr;
      start_ = offset;
      filled_ = want;
    }
    return buffer_.data() + (offset - start_);
  }

 private:
  static constexpr size_t window_size = 64 * 1024;
  const byte_source& source_;
  const uint64_t end_;
  std::vector<uint8_t> buffer_;
  uint64_t start_ = 0;
  uint64_t filled_ = 0;
};

// True when two slices of `layout` share a byte. The strip program refuses such a file, and a table
// pointing many architectures at one image would otherwise have its load commands walked once for
// each of them: with no byte shared, the walk reads each byte of the file at most once.
bool slices_overlap(const fat_layout& layout) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // offset, size
  spans.reserve(layout.slices.size());
  for (const fat_slice& s : layout.slices) spans.emplace_back(s.offset, s.size);
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first - spans[i - 1].first < spans[i - 1].second) return true;
  return false;
}

}  // namespace

signature_state image_signature(const byte_source& source, uint64_t base, uint64_t length) {
  if (length < 28) return signature_state::none;
  window_reader reader(source, length > UINT64_MAX - base ? UINT64_MAX : base + length);
  const uint8_t* header = reader.get(base, 28);
  if (header == nullptr) return signature_state::malformed;
  uint32_t magic = load_le32(header);
  bool big;
  uint64_t header_size;
  if (magic == magic_macho_reversed || magic == magic_macho) {
    big = magic == magic_macho_reversed;
    header_size = 28;
  } else if (length >= 32 && (magic == magic_macho_64_reversed || magic == magic_macho_64)) {
    big = magic == magic_macho_64_reversed;
    header_size = 32;
  } else {
    return signature_state::none;
  }
  uint32_t ncmds = load32(header + 16, big);
  uint64_t at = header_size;
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (length - at < 8) return signature_state::malformed;
    const uint8_t* command = reader.get(base + at, 8);
    if (command == nullptr) return signature_state::malformed;
    if (load32(command, big) == lc_code_signature) return signature_state::present;
    uint32_t cmdsize = load32(command + 4, big);
    if (cmdsize < 8 || cmdsize > length - at) return signature_state::malformed;
    at += cmdsize;
  }
  return signature_state::none;
}

signature_state file_signature(const context& cx, const byte_source& source) {
  fat_layout layout;
  switch (fat_read_layout(cx, source, "", &layout, fat_voice::quiet)) {
    case fat_read::not_universal:
      return image_signature(source, 0, source.size);
    case fat_read::malformed:
      return signature_state::malformed;
    case fat_read::sound:
      break;
  }
  if (slices_overlap(layout)) return signature_state::malformed;
  for (const fat_slice& s : layout.slices) {
    signature_state slice = image_signature(source, s.offset, s.size);
    if (slice != signature_state::none) return slice;
  }
  return signature_state::none;
}

}  // namespace pare
