#include "walk/context.h"
#include "platform/os.h"
#include "walk/descriptors.h"
#include "thinning/arch_table.h"
#include "thinning/fat_file.h"
#include "thinning/replace.h"
#include "thinning/thinning.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace pare {
namespace {

// Bytes are compared through a buffer of this size, so memory stays the same whatever the file size.
constexpr size_t compare_chunk = 1 << 20;

// True when every byte of [begin, end) in the input is zero. Only gaps of a planned layout are asked
// about, each shorter than one alignment step (2^15 bytes at most): reading one costs less than asking
// where its holes are.
bool is_zero_range(const byte_source& in, uint64_t begin, uint64_t end, std::vector<uint8_t>& buffer) {
  while (begin < end) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(end - begin, compare_chunk));
    if (buffer.size() < n) buffer.resize(n);
    if (!read_exactly(in, buffer.data(), n, begin)) return false;
    if (std::any_of(buffer.begin(), buffer.begin() + static_cast<long>(n), [](uint8_t b) { return b != 0; }))
      return false;
    begin += n;
  }
  return true;
}

// True when the planned output would be the input byte for byte: rewriting it would change nothing
// but its times, its extended attributes and its links.
bool output_equals_input(const byte_source& in, const fat_layout& planned, uint64_t out_size,
                         std::vector<uint8_t>& buffer) {
  if (out_size != in.size) return false;
  if (planned.slices.size() == 1) return planned.slices[0].offset == 0 && planned.slices[0].size == in.size;
  for (const fat_slice& s : planned.slices) {
    if (s.offset != s.new_offset) return false;
  }
  std::vector<uint8_t> header = fat_encode_header(planned);
  std::vector<uint8_t> current(header.size());
  if (!read_exactly(in, current.data(), current.size(), 0) || current != header) return false;
  uint64_t cursor = header.size();
  for (const fat_slice& s : planned.slices) {
    if (!is_zero_range(in, cursor, s.offset, buffer)) return false;
    cursor = s.offset + s.size;
  }
  return cursor == in.size;
}

// Drops, for each removal-list entry in order, the first slice it matches.
void remove_listed_slices(const std::vector<arch_entry>& removals, std::vector<fat_slice>* slices) {
  for (const arch_entry& entry : removals) {
    auto it = std::find_if(slices->begin(), slices->end(), [&](const fat_slice& s) {
      return arch_matches(entry.cputype, entry.cpusubtype, s.cputype, s.cpusubtype);
    });
    if (it != slices->end()) slices->erase(it);
  }
}

}  // namespace

bool write_thinned(const context& cx, const byte_source& in, const thin_plan& plan, int out, const char* path,
                   uint64_t* written) {
  const fat_layout& planned = plan.layout;
  const uint64_t out_size = plan.out_size;
  std::vector<uint8_t> buffer;
  if (planned.slices.size() == 1) {
    const fat_slice& only = planned.slices[0];
    if (!copy_range(cx, in, out, only.offset, 0, only.size, path, buffer, written)) return false;
  } else {
    std::vector<uint8_t> header = fat_encode_header(planned);
    if (cx.os.write_at(out, header.data(), fat_header_size, 0) != static_cast<ssize_t>(fat_header_size)) {
      log_message(cx, LOG_ERR, "can't write fat header to output file: %s", path);
      return false;
    }
    size_t table = header.size() - fat_header_size;
    if (cx.os.write_at(out, header.data() + fat_header_size, table, fat_header_size) != static_cast<ssize_t>(table)) {
      log_message(cx, LOG_ERR, "can't write fat arch to output file: %s", path);
      return false;
    }
    *written += header.size();
    // The gaps before and between slices, and the holes inside them, are never written: they stay
    // holes and read back as zeros.
    for (const fat_slice& s : planned.slices) {
      if (!copy_range(cx, in, out, s.offset, s.new_offset, s.size, path, buffer, written)) return false;
    }
  }
  // A last slice of size 0, or one that ends in a hole, is not written to its end, yet the file must
  // end where the layout says.
  if (cx.os.ftruncate(out, static_cast<off_t>(out_size)) != 0) {
    log_message(cx, LOG_ERR, "can't write to output file: %s", path);
    return false;
  }
  return true;
}

thin_plan_result plan_thinning(const context& cx, const byte_source& in, const char* path,
                               const std::vector<arch_entry>& removals, thin_plan* plan) {
  fat_layout& layout = plan->layout;
  if (fat_read_layout(cx, in, path, &layout) != fat_read::sound) {
    log_message(cx, LOG_WARNING, "input file (%s) must be a fat file", path);
    return thin_plan_result::refused;
  }
  remove_listed_slices(removals, &layout.slices);
  if (layout.slices.empty()) {
    log_message(cx, LOG_WARNING, "-remove's specified would result in an empty fat file");
    return thin_plan_result::refused;
  }
  plan->out_size = 0;
  if (layout.slices.size() == 1) {
    plan->out_size = layout.slices[0].size;
  } else if (!fat_plan_layout(cx, &layout, path, &plan->out_size)) {
    return thin_plan_result::refused;
  }
  std::vector<uint8_t> buffer;
  if (output_equals_input(in, layout, plan->out_size, buffer)) return thin_plan_result::unchanged;
  // Slices may overlap, so the result could be larger than the input: that would free nothing.
  if (plan->out_size > in.size) {
    log_message(cx, LOG_ERR,
                "can't rewrite %s: the result (%" PRIu64 " bytes) would be larger than the file (%" PRIu64 " bytes)",
                path, plan->out_size, in.size);
    return thin_plan_result::refused;
  }
  return thin_plan_result::changes;
}

thin_outcome thin_universal_file_at(const context& cx, const std::vector<arch_entry>& removals, int dirfd,
                                    const char* name, const std::string& path, const struct stat* expected,
                                    uint64_t* saved) {
  checked_file in = open_input_file(cx, dirfd, name, path.c_str(), expected);
  if (in.outcome == open_outcome::other_file) return thin_outcome::refused;
  if (!in.ok()) {
    log_message(cx, LOG_WARNING, "input file (%s) must be a fat file", path.c_str());
    return thin_outcome::refused;
  }
  return thin_open_file(cx, removals, dirfd, name, path, in.fd.get(), in.st, saved);
}

thin_outcome thin_open_file(const context& cx, const std::vector<arch_entry>& removals, int dirfd, const char* name,
                            const std::string& path, int fd, const struct stat& status, uint64_t* saved) {
  const char* p = path.c_str();
  int fd_number = fd;
  const uint64_t in_size = static_cast<uint64_t>(status.st_size);
  // The header, the table and the gap after them lie in the first page of nearly every file: one read
  // instead of one for each (a failed read only means they are read on their own).
  uint8_t first_page[4096];
  ssize_t got = cx.os.read_at(fd, first_page, sizeof first_page, 0);
  file_head known{&fd_number, first_page, got > 0 ? static_cast<size_t>(got) : 0};
  byte_source in = descriptor_source(cx.os, &known, in_size);
  thin_plan plan;
  switch (plan_thinning(cx, in, p, removals, &plan)) {
    case thin_plan_result::refused:
      return thin_outcome::refused;
    case thin_plan_result::unchanged:
      *saved = 0;
      return thin_outcome::rewritten;
    case thin_plan_result::changes:
      break;
  }
  if (status.st_nlink > 1) {
    log_linked_file(cx, p);
    return thin_outcome::linked;
  }
  replace_input target{dirfd, name, p, fd, status};
  auto fill = [&](int out, uint64_t* written) { return write_thinned(cx, in, plan, out, p, written); };
  if (replace_file(cx, target, fill) != replace_result::done) return thin_outcome::refused;
  *saved = in_size - plan.out_size;
  return thin_outcome::rewritten;
}

int thin_universal_file(const context& cx, const std::vector<arch_entry>& removals, const char* path, uint64_t* saved) {
  return thin_universal_file_at(cx, removals, AT_FDCWD, path, path, nullptr, saved) == thin_outcome::rewritten ? 0 : 1;
}

checked_file open_input_file(const context& cx, int dirfd, const char* name, const char* path,
                             const struct stat* expected) {
  checked_file in = open_examined_file(cx, dirfd, name, expected);
  if (in.outcome == open_outcome::open_failed) log_message(cx, LOG_ERR, "can't open input file: %s", path);
  if (in.outcome == open_outcome::stat_failed) log_message(cx, LOG_ERR, "Can't stat input file: %s", path);
  return in;
}

void log_linked_file(const context& cx, const char* path) {
  log_message(cx, LOG_WARNING,
              "%s has more than one link; rewriting one of its names would free nothing, so it is left "
              "as it is",
              path);
}

}  // namespace pare
