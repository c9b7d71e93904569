/*
 * Builds universal files in memory as byte strings, with the header and table numbers stored
 * big-endian. fat_offsets decides where the slices start, and make_fat uses its answer for both
 * the table and the contents, so the two agree. make_raw_fat shares the record writer but takes
 * its numbers as given, so its table may contradict the file.
 */
#include "fat_builder.h"

#include "platform/byte_order.h"

#include <algorithm>

namespace pare_test {
namespace {

void put32(std::string& out, size_t at, uint32_t v) { pare::store_be32(reinterpret_cast<uint8_t*>(&out[at]), v); }
void put64(std::string& out, size_t at, uint64_t v) { pare::store_be64(reinterpret_cast<uint8_t*>(&out[at]), v); }

void put_record(std::string& out, size_t at, const raw_record& r, bool is64) {
  put32(out, at, static_cast<uint32_t>(r.cputype));
  put32(out, at + 4, static_cast<uint32_t>(r.cpusubtype));
  if (is64) {
    put64(out, at + 8, r.offset);
    put64(out, at + 16, r.size);
    put32(out, at + 24, r.align);
  } else {
    put32(out, at + 8, static_cast<uint32_t>(r.offset));
    put32(out, at + 12, static_cast<uint32_t>(r.size));
    put32(out, at + 16, r.align);
  }
}

// Five 4-byte fields make 20. The 64-bit form fills 28 bytes and leaves the last four as the zeros
// the string began with.
size_t record_size(bool is64) { return is64 ? 32 : 20; }

}  // namespace

std::vector<uint64_t> fat_offsets(const std::vector<slice_spec>& slices, bool is64) {
  std::vector<uint64_t> offsets;
  uint64_t next = 8 + record_size(is64) * slices.size();
  for (const slice_spec& s : slices) {
    uint64_t step = uint64_t{1} << s.align;
    // align is an exponent: two 32-bit slices end the table at 48, and align 12 then rounds the
    // first offset up to 4096.
    next = (next + step - 1) / step * step;
    offsets.push_back(next);
    next += s.bytes.size();
  }
  return offsets;
}

std::string make_fat(const std::vector<slice_spec>& slices, bool is64) {
  std::vector<uint64_t> offsets = fat_offsets(slices, is64);
  size_t end = slices.empty() ? 8 : offsets.back() + slices.back().bytes.size();
  std::string out(end, '\0');
  put32(out, 0, is64 ? 0xCAFEBABF : 0xCAFEBABE);
  put32(out, 4, static_cast<uint32_t>(slices.size()));
  for (size_t i = 0; i < slices.size(); ++i) {
    const slice_spec& s = slices[i];
    put_record(out, 8 + i * record_size(is64), {s.cputype, s.cpusubtype, offsets[i], s.bytes.size(), s.align}, is64);
    out.replace(offsets[i], s.bytes.size(), s.bytes);
  }
  return out;
}

std::string make_raw_fat(uint32_t count, const std::vector<raw_record>& records, size_t file_size, bool is64) {
  // The string covers the whole table even when file_size is smaller, so put_record stays within
  // it.
  size_t table_end = 8 + record_size(is64) * records.size();
  std::string out(std::max(file_size, table_end), '\0');
  put32(out, 0, is64 ? 0xCAFEBABF : 0xCAFEBABE);
  put32(out, 4, count);
  for (size_t i = 0; i < records.size(); ++i) put_record(out, 8 + i * record_size(is64), records[i], is64);
  return out;
}

std::string pattern(size_t size, char seed) {
  std::string out(size, '\0');
  // Repeats every 251 bytes, which is no power of two, so contents shifted by an alignment step
  // compare unequal.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return out;
}

}  // namespace pare_test
