/*
 * Reads, checks, plans and encodes the table of a universal file, taking its bytes through a
 * byte_source so that memory, a descriptor and a descriptor with a buffered head all work alike.
 * fat_read_layout fills a fat_layout and refuses tables that break a rule; fat_plan_layout then
 * reorders that layout and gives each slice its new offset; fat_encode_header turns the planned
 * layout back into bytes. The later steps do no checks of their own on alignment, so they must be
 * given a layout that was read as sound.
 */
#include "thinning/fat_file.h"

#include "platform/byte_order.h"
#include "walk/context.h"
#include "platform/os.h"
#include "thinning/arch_table.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace pare {
namespace {

// Records are read in batches of this many, so that a table claiming millions of entries is checked
// without being held in memory.
constexpr uint64_t records_per_batch = 4096;

ssize_t read_descriptor(const byte_source& self, void* buf, size_t len, uint64_t offset) {
  return self.os->read_at(*static_cast<const int*>(self.context), buf, len, static_cast<off_t>(offset));
}

// With no holes, the rest of the buffer is one stretch, so a caller that continues from *end gets
// false next.
bool memory_find_data(const byte_source& self, uint64_t offset, uint64_t* begin, uint64_t* end) {
  if (offset >= self.size) return false;
  *begin = offset;
  *end = self.size;
  return true;
}

bool descriptor_find_data(const byte_source& self, uint64_t offset, uint64_t* begin, uint64_t* end) {
  if (offset >= self.size) return false;
  int fd = *static_cast<const int*>(self.context);
  off_t data = self.os->seek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    // ENXIO is an answer rather than a failure, so it must be told apart from the errors that only
    // mean the question could not be asked.
    if (errno == ENXIO) return false;  // nothing but a hole up to the end
    // No hole information here: all of it counts as data.
    *begin = offset;
    *end = self.size;
    return true;
  }
  // If the end of the data cannot be found, the stretch runs to the recorded size, which at worst
  // treats a hole as data. Both ends are held to that size because the file may have grown since:
  // data that starts at or past it counts as none.
  off_t hole = self.os->seek(fd, data, SEEK_HOLE);
  *begin = static_cast<uint64_t>(data);
  *end = hole < 0 ? self.size : std::min<uint64_t>(static_cast<uint64_t>(hole), self.size);
  return *begin < self.size;
}

// Only a request that lies wholly within the head is served from memory. With a head of 4096
// bytes, 8 bytes at offset 4092 exceed the 4 that remain, so the whole request goes to the
// descriptor. Comparing len with the remainder avoids a sum that could wrap.
ssize_t read_headed(const byte_source& self, void* buf, size_t len, uint64_t offset) {
  const auto* head = static_cast<const file_head*>(self.context);
  if (offset <= head->size && len <= head->size - offset) {
    std::memcpy(buf, head->bytes + offset, len);
    return static_cast<ssize_t>(len);
  }
  return self.os->read_at(*head->fd, buf, len, static_cast<off_t>(offset));
}

bool headed_find_data(const byte_source& self, uint64_t offset, uint64_t* begin, uint64_t* end) {
  const auto* head = static_cast<const file_head*>(self.context);
  // What was read is data as far as anyone needs to know; past it, the file is asked.
  if (offset < head->size && offset < self.size) {
    *begin = offset;
    *end = std::min<uint64_t>(head->size, self.size);
    return true;
  }
  // The temporary source lasts until the call returns, and its context is the caller's own
  // descriptor pointer, so nothing dangles.
  return descriptor_find_data(descriptor_source(*self.os, head->fd, self.size), offset, begin, end);
}

ssize_t read_memory(const byte_source& self, void* buf, size_t len, uint64_t offset) {
  // Zero means the end of the data, as with pread; read_exactly turns it into an error.
  if (offset >= self.size) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(len, self.size - offset));
  std::memcpy(buf, static_cast<const uint8_t*>(self.context) + offset, n);
  return static_cast<ssize_t>(n);
}

}  // namespace

fat_slice fat_decode_record(const uint8_t* p, bool is64) {
  // Zeroing the slice leaves new_offset at 0 until the layout is planned, and reserved at 0 for
  // 32-bit records, which have no such field.
  fat_slice s{};
  s.cputype = static_cast<int32_t>(load_be32(p));
  s.cpusubtype = static_cast<int32_t>(load_be32(p + 4));
  if (is64) {
    s.offset = load_be64(p + 8);
    s.size = load_be64(p + 16);
    s.align = load_be32(p + 24);
    s.reserved = load_be32(p + 28);
  } else {
    s.offset = load_be32(p + 8);
    s.size = load_be32(p + 12);
    s.align = load_be32(p + 16);
  }
  return s;
}

namespace {

int masked_subtype(const fat_slice& s) { return static_cast<int>(static_cast<uint32_t>(s.cpusubtype) & 0xFFFFFF); }

// The per-slice rules, in the order they are tested. Logs the first one broken unless `quiet`.
bool check_slice(const context& cx, const fat_slice& s, uint64_t file_size, const char* path, bool quiet) {
  // The first test keeps the subtraction in the second from wrapping, and no sum of two untrusted
  // 64-bit values is formed. In a file of 100 bytes, offset 60 with size 50 is refused because
  // only 40 bytes remain.
  if (s.offset > file_size || s.size > file_size - s.offset) {
    if (!quiet)
      log_message(cx, LOG_ERR,
                  "truncated or malformed fat file (offset plus size of cputype (%d) cpusubtype (%d) extends "
                  "past the end of the file) %s",
                  s.cputype, masked_subtype(s), path);
    return false;
  }
  // This has to come before the offset test, which shifts by align: a shift of 64 or more would be
  // undefined.
  if (s.align > fat_max_align) {
    if (!quiet)
      log_message(cx, LOG_ERR, "align (2^%u) too large of fat file %s (cputype (%d) cpusubtype (%d)) (maximum 2^%d)",
                  s.align, path, s.cputype, masked_subtype(s), static_cast<int>(fat_max_align));
    return false;
  }
  if (s.offset % (uint64_t{1} << s.align) != 0) {
    if (!quiet)
      log_message(cx, LOG_ERR,
                  "offset %" PRIu64
                  " of fat file %s (cputype (%d) cpusubtype (%d)) not aligned on it's alignment (2^%u)",
                  s.offset, path, s.cputype, masked_subtype(s), s.align);
    return false;
  }
  return true;
}

// The first slice (in table order) that has a later twin of the same architecture, or nullptr.
// Sorting keeps this O(n log n) however long the table is.
const fat_slice* first_duplicate(const std::vector<fat_slice>& slices) {
  // Indexes are sorted instead of slices, so the table order survives for the caller and for
  // choosing the earliest duplicate.
  std::vector<uint32_t> order(slices.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto key = [&](uint32_t i) {
    return std::pair<int32_t, uint32_t>(slices[i].cputype, static_cast<uint32_t>(slices[i].cpusubtype) & 0xFFFFFF);
  };
  // Ties are broken by index so that each run of equal keys starts with its earliest slice. For
  // keys A B B A with A sorting first, the order is 0 3 1 2; the runs start at 0 and 1, and the
  // smaller, 0, is the answer.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return key(a) != key(b) ? key(a) < key(b) : a < b; });
  uint32_t best = UINT32_MAX;
  for (size_t k = 0; k + 1 < order.size(); ++k) {
    // Within a run of equal keys the first index is the smallest; only it can come first.
    if (key(order[k]) == key(order[k + 1]) && (k == 0 || key(order[k - 1]) != key(order[k])))
      best = std::min(best, order[k]);
  }
  return best == UINT32_MAX ? nullptr : &slices[best];
}

}  // namespace

// Short reads are continued until len bytes have arrived. On failure the buffer may already be
// partly overwritten; a len of 0 succeeds without reading.
bool read_exactly(const byte_source& source, void* buf, size_t len, uint64_t offset) {
  auto* out = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = source.read_at(source, out, len, offset);
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // the file ended early: it shrank since it was examined
      return false;
    }
    out += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The source borrows the data, which must outlive it, and leaves os null because its two functions
// never use it.
byte_source memory_source(const uint8_t* data, size_t size) {
  return byte_source{read_memory, data, size, memory_find_data};
}

byte_source descriptor_source(const os_calls& os, const int* fd, uint64_t size) {
  return byte_source{read_descriptor, fd, size, descriptor_find_data, &os};
}

byte_source descriptor_source(const os_calls& os, const file_head* head, uint64_t size) {
  return byte_source{read_headed, head, size, headed_find_data, &os};
}

fat_read fat_read_layout(const context& cx, const byte_source& source, const char* path, fat_layout* out,
                         fat_voice voice) {
  const bool quiet = voice == fat_voice::quiet;
  out->slices.clear();
  uint8_t header[fat_header_size];
  // A failed read of the header also ends as not_universal, without a message.
  if (source.size < fat_header_size || !read_exactly(source, header, sizeof header, 0)) return fat_read::not_universal;
  uint32_t magic = load_be32(header);
  if (magic != fat_header_magic && magic != fat_header_magic_64) return fat_read::not_universal;
  out->is64 = magic == fat_header_magic_64;

  const uint64_t count = load_be32(header + 4);
  const uint64_t record_size = fat_record_size(out->is64);
  // The count comes from a 32-bit field, so this sum cannot overflow 64 bits. Two 32-bit records
  // need 8 + 2 * 20 = 48 bytes.
  if (fat_header_size + record_size * count > source.size) {
    if (!quiet)
      log_message(cx, LOG_ERR,
                  "truncated or malformed fat file (fat_arch structs would extend past the end of the file) %s", path);
    return fat_read::malformed;
  }

  // This bound comes before the reserve below, so the count in the file cannot demand an unbounded
  // allocation.
  if (count > fat_max_slices) {
    if (!quiet)
      log_message(cx, LOG_ERR, "fat file %s has too many architectures (%" PRIu64 ", at most %" PRIu64 " are handled)",
                  path, count, fat_max_slices);
    return fat_read::malformed;
  }
  out->slices.reserve(count);
  std::vector<uint8_t> batch(std::min(count, records_per_batch) * record_size);
  // A table of 5000 records of 20 bytes is read as 4096 and then 904, the second batch starting at
  // 8 + 4096 * 20 = 81928. A count of zero skips the loop and gives a sound layout with no slices.
  for (uint64_t done = 0; done < count;) {
    uint64_t n = std::min(count - done, records_per_batch);
    if (!read_exactly(source, batch.data(), n * record_size, fat_header_size + done * record_size)) {
      if (!quiet) log_message(cx, LOG_ERR, "can't read input file: %s", path);
      return fat_read::malformed;
    }
    for (uint64_t i = 0; i < n; ++i) {
      fat_slice s = fat_decode_record(batch.data() + i * record_size, out->is64);
      // On a refusal the slices accepted so far stay in the output, so a caller must go by the
      // result and not by the contents.
      if (!check_slice(cx, s, source.size, path, quiet)) return fat_read::malformed;
      out->slices.push_back(s);
    }
    done += n;
  }
  if (const fat_slice* twin = first_duplicate(out->slices)) {
    if (!quiet)
      log_message(cx, LOG_ERR, "fat file %s contains two of the same architecture (cputype (%d) cpusubtype (%d))", path,
                  twin->cputype, masked_subtype(*twin));
    return fat_read::malformed;
  }
  return fat_read::sound;
}

// The slices are reordered in place, and on failure they stay reordered with some new offsets set,
// while *out_size is left alone.
bool fat_plan_layout(const context& cx, fat_layout* layout, const char* path, uint64_t* out_size) {
  std::stable_sort(layout->slices.begin(), layout->slices.end(),
                   [](const fat_slice& a, const fat_slice& b) { return a.align < b.align; });
  // Slices may overlap in the input, so the sum of their sizes is bounded by nothing: every step is
  // checked, in 64 bits as in 32.
  const uint64_t limit = layout->is64 ? UINT64_MAX : UINT32_MAX;
  uint64_t next = fat_header_size + fat_record_size(layout->is64) * layout->slices.size();
  bool fits = true;
  for (fat_slice& s : layout->slices) {
    uint64_t step = uint64_t{1} << s.align;
    uint64_t padded;
    // Rounds next up to a multiple of step, then moves it past the slice. For two 32-bit slices
    // next starts at 48; align 12 and size 5000 give offset 4096 and next 9096, then align 14 and
    // size 100 give offset 16384 and a file of 16484 bytes.
    if (__builtin_add_overflow(next, step - 1, &padded) ||
        __builtin_add_overflow(padded / step * step, s.size, &next)) {
      fits = false;
      break;
    }
    s.new_offset = padded / step * step;
    // The end of every slice is held to the limit, so in a 32-bit layout both offset and size fit
    // the 32-bit fields that fat_encode_header narrows them to.
    if (next > limit) fits = false;
  }
  if (!fits) {
    log_message(cx, LOG_ERR,
                "can't write output file: %s (its slices would lie beyond the %s that a %s fat file can "
                "address)",
                path, layout->is64 ? "16 EiB" : "4 GiB", layout->is64 ? "64-bit" : "32-bit");
    return false;
  }
  *out_size = next;
  return true;
}

// Needs a layout that fat_plan_layout accepted, as it writes new_offset and not the input offset.
// The result has the same length the planning started from, so it ends at or before the first
// slice.
std::vector<uint8_t> fat_encode_header(const fat_layout& layout) {
  const uint64_t record_size = fat_record_size(layout.is64);
  std::vector<uint8_t> bytes(fat_header_size + record_size * layout.slices.size());
  store_be32(bytes.data(), layout.is64 ? fat_header_magic_64 : fat_header_magic);
  store_be32(bytes.data() + 4, static_cast<uint32_t>(layout.slices.size()));
  uint8_t* p = bytes.data() + fat_header_size;
  for (const fat_slice& s : layout.slices) {
    store_be32(p, static_cast<uint32_t>(s.cputype));
    // The subtype is written whole, including the capability bits that comparisons mask off.
    store_be32(p + 4, static_cast<uint32_t>(s.cpusubtype));
    if (layout.is64) {
      store_be64(p + 8, s.new_offset);
      store_be64(p + 16, s.size);
      store_be32(p + 24, s.align);
      store_be32(p + 28, s.reserved);
    } else {
      store_be32(p + 8, static_cast<uint32_t>(s.new_offset));
      store_be32(p + 12, static_cast<uint32_t>(s.size));
      store_be32(p + 16, s.align);
    }
    p += record_size;
  }
  return bytes;
}

}  // namespace pare
