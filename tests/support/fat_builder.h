// Hand-made universal files for the tests: well-formed ones laid out like the real tools lay them out,
// and raw tables for malformed ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pare_test {

struct slice_spec {
  int32_t cputype;
  int32_t cpusubtype;
  uint32_t align;
  std::string bytes;  // the slice's contents
};

// A raw table record: exactly the numbers given, whatever the bytes of the file are.
struct raw_record {
  int32_t cputype;
  int32_t cpusubtype;
  uint64_t offset;
  uint64_t size;
  uint32_t align;
};

// A universal file holding `slices` in the given order, each at the next multiple of its alignment
// after the table and the slice before it. `is64` makes the 64-bit form.
std::string make_fat(const std::vector<slice_spec>& slices, bool is64 = false);
// Where make_fat put each slice.
std::vector<uint64_t> fat_offsets(const std::vector<slice_spec>& slices, bool is64 = false);
// A header and table exactly as given (count may differ from records.size()), padded with zeros to
// `file_size` bytes when that is larger.
std::string make_raw_fat(uint32_t count, const std::vector<raw_record>& records, size_t file_size, bool is64 = false);
// Recognisable contents of `size` bytes.
std::string pattern(size_t size, char seed);

}  // namespace pare_test
