#include "platform/log.h"
#include "platform/os.h"
#include "run/dir_walk.h"
#include "thinning/arch_table.h"
#include "thinning/fat_file.h"
#include "thinning/thinning.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pare {
namespace {

// Slices are copied through a buffer of this size, so memory stays the same whatever the file size.
constexpr size_t copy_chunk = 1 << 20;

// The new file, created beside the input under a name of its own. Removed on destruction unless it
// has been renamed over the input.
class output_file {
 public:
  output_file(int dirfd, const char* target) : dirfd_(dirfd), target_(target) {
    const char* slash = std::strrchr(target, '/');
    std::string dir = slash ? std::string(target, static_cast<size_t>(slash - target) + 1) : std::string();
    for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      temp_ = dir + ".pare-" + std::to_string(::getpid()) + "-" + std::to_string(next_serial++);
      fd_ = os.open_at(dirfd, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ < 0 && errno != EEXIST) break;
    }
  }
  ~output_file() {
    if (fd_ >= 0) os.close(fd_);
    if (created() && !renamed_) os.unlink_at(dirfd_, temp_.c_str(), 0);
  }
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  bool created() const { return !temp_.empty() && (fd_ >= 0 || closed_); }
  int fd() const { return fd_; }
  // Closes the descriptor; the file stays. Returns the close result.
  int close() {
    int rc = os.close(fd_);
    fd_ = -1;
    closed_ = true;
    return rc;
  }
  // Puts the finished file in the input's place.
  int rename_over_target() {
    int rc = os.rename_at(dirfd_, temp_.c_str(), dirfd_, target_);
    if (rc == 0) renamed_ = true;
    return rc;
  }

 private:
  static inline unsigned long next_serial = 0;
  int dirfd_;
  const char* target_;
  std::string temp_;
  int fd_ = -1;
  bool closed_ = false;
  bool renamed_ = false;
};

// Copies `len` bytes from the input at `from` to the output at `to`; logs and fails on a short read
// or write.
bool copy_bytes(const byte_source& in, int out, uint64_t from, uint64_t to, uint64_t len, const char* path,
                std::vector<uint8_t>& buffer) {
  while (len > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, copy_chunk));
    if (buffer.size() < n) buffer.resize(n);
    if (!read_exactly(in, buffer.data(), n, from)) {
      log_message(LOG_ERR, "can't read input file: %s", path);
      return false;
    }
    if (os.write_at(out, buffer.data(), n, static_cast<off_t>(to)) != static_cast<ssize_t>(n)) {
      log_message(LOG_ERR, "can't write to output file: %s", path);
      return false;
    }
    from += n;
    to += n;
    len -= n;
  }
  return true;
}

// True when every byte of [begin, end) in the input is zero.
bool is_zero_range(const byte_source& in, uint64_t begin, uint64_t end, std::vector<uint8_t>& buffer) {
  while (begin < end) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(end - begin, copy_chunk));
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
void remove_listed_slices(std::vector<fat_slice>* slices) {
  for (const arch_entry& entry : removal_list) {
    auto it = std::find_if(slices->begin(), slices->end(), [&](const fat_slice& s) {
      return arch_matches(entry.cputype, entry.cpusubtype, s.cputype, s.cpusubtype);
    });
    if (it != slices->end()) slices->erase(it);
  }
}

bool write_output(const byte_source& in, const fat_layout& planned, uint64_t out_size, output_file& out,
                  const char* path, std::vector<uint8_t>& buffer) {
  if (planned.slices.size() == 1) {
    const fat_slice& only = planned.slices[0];
    if (!copy_bytes(in, out.fd(), only.offset, 0, only.size, path, buffer)) return false;
  } else {
    std::vector<uint8_t> header = fat_encode_header(planned);
    if (os.write_at(out.fd(), header.data(), fat_header_size, 0) != static_cast<ssize_t>(fat_header_size)) {
      log_message(LOG_ERR, "can't write fat header to output file: %s", path);
      return false;
    }
    size_t table = header.size() - fat_header_size;
    if (os.write_at(out.fd(), header.data() + fat_header_size, table, fat_header_size) != static_cast<ssize_t>(table)) {
      log_message(LOG_ERR, "can't write fat arch to output file: %s", path);
      return false;
    }
    // The gaps before and between slices are never written: they stay holes and read back as zeros.
    for (const fat_slice& s : planned.slices) {
      if (!copy_bytes(in, out.fd(), s.offset, s.new_offset, s.size, path, buffer)) return false;
    }
  }
  // A last slice of size 0 is never written, yet the file must end where the layout says.
  if (os.ftruncate(out.fd(), static_cast<off_t>(out_size)) != 0) {
    log_message(LOG_ERR, "can't write to output file: %s", path);
    return false;
  }
  return true;
}

struct input_status {
  uint64_t size;
  mode_t mode;  // permission bits, set-user-id and set-group-id included
  uid_t uid;
  gid_t gid;
};

// Opens the input and takes its status. Returns -1 after logging; 1 (silently) when it is not the
// regular file the caller examined.
int open_input(int dirfd, const char* name, const char* path, const struct stat* expected, unique_fd* fd,
               input_status* status) {
  fd->reset(os.open_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd->valid()) {
    log_message(LOG_ERR, "can't open input file: %s", path);
    return -1;
  }
  struct stat st;
  if (os.fstat(fd->get(), &st) != 0) {
    fd->reset();
    log_message(LOG_ERR, "Can't stat input file: %s", path);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || (expected != nullptr && !is_same_file(st, *expected))) return 1;
  *status = input_status{static_cast<uint64_t>(st.st_size), st.st_mode & 07777, st.st_uid, st.st_gid};
  return 0;
}

}  // namespace

int thin_universal_file_at(int dirfd, const char* name, const std::string& path, const struct stat* expected,
                           uint64_t* saved) {
  const char* p = path.c_str();
  unique_fd in_fd;
  input_status status{};
  int opened = open_input(dirfd, name, p, expected, &in_fd, &status);
  if (opened > 0) return 1;
  fat_layout layout;
  int fd_number = in_fd.get();
  byte_source in = descriptor_source(&fd_number, status.size);
  if (opened < 0 || fat_read_layout(in, p, &layout) != 0) {
    log_message(LOG_WARNING, "input file (%s) must be a fat file", p);
    return 1;
  }

  remove_listed_slices(&layout.slices);
  if (layout.slices.empty()) {
    log_message(LOG_WARNING, "-remove's specified would result in an empty fat file");
    return 1;
  }
  uint64_t out_size = 0;
  if (layout.slices.size() == 1) {
    out_size = layout.slices[0].size;
  } else if (!fat_plan_layout(&layout, p, &out_size)) {
    return 1;
  }

  std::vector<uint8_t> buffer;
  if (output_equals_input(in, layout, out_size, buffer)) {
    *saved = 0;
    return 0;
  }
  output_file out(dirfd, name);
  if (!out.created()) {
    log_message(LOG_ERR, "can't create output file: %s", p);
    return 1;
  }
  if (!write_output(in, layout, out_size, out, p, buffer)) return 1;
  // Owner first, mode second: changing the owner may clear set-user-id, which the mode puts back.
  (void)os.fchown(out.fd(), status.uid, status.gid);
  (void)os.fchmod(out.fd(), status.mode);
  // Only a file known to be on disk may take the input's place.
  if (os.fsync(out.fd()) != 0) {
    log_message(LOG_ERR, "can't write to output file: %s", p);
    return 1;
  }
  if (out.close() != 0) log_message(LOG_WARNING, "can't close output file: %s", p);
  if (out.rename_over_target() != 0) {
    log_message(LOG_ERR, "can't create output file: %s", p);
    return 1;
  }
  *saved = status.size - out_size;
  return 0;
}

int thin_universal_file(const char* path, uint64_t* saved) {
  return thin_universal_file_at(AT_FDCWD, path, path, nullptr, saved);
}

}  // namespace pare
