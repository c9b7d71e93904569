// The universal (fat) file format: reading and checking its header and table, and planning and
// encoding a new layout. Both the 32-bit form (magic 0xCAFEBABE, 20-byte records) and the 64-bit
// form (0xCAFEBABF, 32-byte records with 64-bit offsets and sizes) are handled; all fields are
// big-endian in the file and host order here.
#pragma once

#include "walk/context.h"

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace pare {

// The header's magic field, read big-endian as it is stored (thinning/magic.h has the first four
// bytes as the walk reads them).
constexpr uint32_t fat_header_magic = 0xCAFEBABE;
constexpr uint32_t fat_header_magic_64 = 0xCAFEBABF;
constexpr uint32_t fat_max_align = 15;
constexpr uint64_t fat_header_size = 8;
// No real universal file comes near this many slices; a table claiming more is refused before any of
// it is read (a sparse file can claim four billion records).
constexpr uint64_t fat_max_slices = 1u << 16;

inline uint64_t fat_record_size(bool is64) { return is64 ? 32 : 20; }

struct fat_slice {
  int32_t cputype;
  int32_t cpusubtype;
  uint64_t offset;      // in the input
  uint64_t new_offset;  // in the output, once the layout is planned
  uint64_t size;
  uint32_t align;
  uint32_t reserved;  // 64-bit records only
};

struct fat_layout {
  bool is64 = false;
  std::vector<fat_slice> slices;  // in table order
};

// Where a file's bytes come from: a descriptor in the tool, a buffer in tests and fuzzing.
struct byte_source {
  // pread-like: bytes read, or -1 with errno. May return fewer bytes at the end of the data.
  ssize_t (*read_at)(const struct byte_source& self, void* buf, size_t len, uint64_t offset);
  const void* context;  // what read_at reads from
  uint64_t size;        // the size the file had when it was examined
  // The first stretch of data at or after `offset` as [*begin, *end), skipping holes; false when only
  // holes (or nothing) follow. Memory has no holes; a descriptor asks SEEK_DATA and SEEK_HOLE.
  bool (*find_data)(const struct byte_source& self, uint64_t offset, uint64_t* begin, uint64_t* end);
  const os_calls* os = nullptr;  // the calls a descriptor is read through
};

// Reads exactly `len` bytes at `offset`; false on an error or when fewer bytes are there.
bool read_exactly(const byte_source& source, void* buf, size_t len, uint64_t offset);

// A byte_source over memory.
byte_source memory_source(const uint8_t* data, size_t size);
// A byte_source over the open descriptor `*fd` (which must outlive it) of a file of `size` bytes.
byte_source descriptor_source(const os_calls& os, const int* fd, uint64_t size);

// An open file whose first bytes were already read: its descriptor and those bytes.
struct file_head {
  const int* fd;
  const uint8_t* bytes;
  size_t size;
};
// A byte_source over `head->fd` that serves the reads within the first bytes from `head` (which must
// outlive it), so that a universal file's header and table cost one read.
byte_source descriptor_source(const os_calls& os, const file_head* head, uint64_t size);

// One table record, `fat_record_size(is64)` bytes in file order, in host order.
fat_slice fat_decode_record(const uint8_t* record, bool is64);

enum class fat_read {
  sound,          // `out` is filled
  not_universal,  // shorter than 8 bytes or another magic; nothing logged
  malformed,      // a check failed; unless quiet, the reason is logged at error priority, naming `path`
};

// Whether a refusal is logged. The strip step asks quietly: its protocol has no message of its own
// for a damaged table, and a rewrite that ran first has already named the fault.
enum class fat_voice { logged, quiet };

// Reads and checks a universal file: the table inside the file and no longer than fat_max_slices,
// every slice inside the file, every align at most 15 and every offset a multiple of it, and no
// architecture twice. The one reader of the header and table: the rewrite, the plan and the strip
// step's signature check all refuse the same files. A table longer than fat_max_slices costs one read.
// The caller logs the refusal itself.
fat_read fat_read_layout(const context& cx, const byte_source& source, const char* path, fat_layout* out,
                         fat_voice voice = fat_voice::logged);

// Sorts the slices by alignment (stable) and sets each one's new offset, packing them after the table.
// Sets `*out_size` to the resulting file size. Returns false, logging why, when a 32-bit universal
// file cannot hold the new offsets.
bool fat_plan_layout(const context& cx, fat_layout* layout, const char* path, uint64_t* out_size);

// The header and table of `layout` as they are written to the file (with the new offsets).
std::vector<uint8_t> fat_encode_header(const fat_layout& layout);

}  // namespace pare
