// What a file's first four bytes say it is: every magic number the tool knows, in one place.
//
// The walk reads the four bytes as one little-endian word (`magic_word`), so each constant below is
// that word; the bytes as they stand in the file are in the comment. The universal header's own
// field is big-endian and is read that way by fat_file (`fat_header_magic` there).
#pragma once

#include <cstdint>

namespace pare {

constexpr uint32_t magic_universal = 0xBEBAFECA;           // CA FE BA BE: universal, 32-bit table
constexpr uint32_t magic_universal_64 = 0xBFBAFECA;        // CA FE BA BF: universal, 64-bit table
constexpr uint32_t magic_universal_reversed = 0xCAFEBABE;  // BE BA FE CA: the universal magic the wrong way round
constexpr uint32_t magic_macho = 0xFEEDFACE;               // CE FA ED FE: 32-bit image, little-endian header
constexpr uint32_t magic_macho_64 = 0xFEEDFACF;            // CF FA ED FE: 64-bit image, little-endian header
constexpr uint32_t magic_macho_reversed = 0xCEFAEDFE;      // FE ED FA CE: 32-bit image, big-endian header
constexpr uint32_t magic_macho_64_reversed = 0xCFFAEDFE;   // FE ED FA CF: 64-bit image, big-endian header

// The first four bytes as the walk reads them.
inline uint32_t magic_word(const uint8_t bytes[4]) {
  return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

// Handed to the universal rewrite (which refuses the reversed form with its message).
inline bool is_universal_magic(uint32_t magic) {
  return magic == magic_universal || magic == magic_universal_64 || magic == magic_universal_reversed;
}

// Handed to the strip step.
inline bool is_strippable_magic(uint32_t magic) {
  return is_universal_magic(magic) || magic == magic_macho || magic == magic_macho_64 ||
         magic == magic_macho_reversed || magic == magic_macho_64_reversed;
}

}  // namespace pare
