#include "thinning/replace.h"

#include "platform/cleanup.h"
#include "walk/context.h"
#include "platform/os.h"
#include "walk/descriptors.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pare {
namespace {

// Bytes are copied through a buffer of this size, so memory stays the same whatever the file size.
constexpr size_t copy_chunk = 1 << 20;
// The kernel copies at most this much a call, so that a copy is never one call of unbounded length.
constexpr uint64_t kernel_chunk = uint64_t{1} << 30;

// The directory that holds the input, and the input's name in it. A walk passes its own directory
// descriptor and a plain name; a path given on the command line has its parent opened here.
class parent_dir {
 public:
  parent_dir(const context& cx, int dirfd, const char* name) : cx_(cx) {
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr && dirfd != AT_FDCWD) {
      fd_ = dirfd;
      base_ = name;
      return;
    }
    std::string dir = slash == nullptr ? "."
                      : slash == name  ? "/"
                                       : std::string(name, static_cast<size_t>(slash - name));
    owned_.reset(cx_.os.open_at(dirfd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    fd_ = owned_.get();
    base_ = slash == nullptr ? name : slash + 1;
  }
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const char* base() const { return base_.c_str(); }

 private:
  const context& cx_;
  unique_fd owned_;
  int fd_ = -1;
  std::string base_;
};

// The new file beside the input. Without a name while it is written where the file system allows;
// a named one is noted for the signal handler and removed unless it was installed.
class new_file {
 public:
  new_file(const context& cx, int dirfd) : cx_(cx), dirfd_(dirfd) {
    fd_.reset(cx_.os.open_unnamed_at(dirfd, 0600));
    if (fd_.valid()) return;
    for (unsigned attempt = 0; attempt < 100 && !fd_.valid(); ++attempt) {
      std::string name = temp_file_name(::getpid(), serial_++);
      // Made and noted with the ending signals held: a signal finds the name noted exactly while it
      // holds our file, never while the name is someone else's (one taken already).
      cleanup_signals_held held;
      fd_.reset(cx_.os.open_at(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd_.valid()) {
        cleanup_note_temp_file(dirfd, name.c_str());
        name_ = name;
        break;
      }
      if (errno != EEXIST) break;
    }
  }
  ~new_file() { discard(); }
  new_file(const new_file&) = delete;
  new_file& operator=(const new_file&) = delete;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const char* name() const { return name_.c_str(); }

  // Gives an unnamed file a name for the exchange (a named one has it already).
  bool give_name() {
    while (name_.empty()) {
      std::string name = temp_file_name(::getpid(), serial_++);
      cleanup_signals_held held;  // as for a named file: noted exactly while the name is ours
      if (cx_.os.link_unnamed_at(fd_.get(), dirfd_, name.c_str()) == 0) {
        cleanup_note_temp_file(dirfd_, name.c_str());
        name_ = name;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return true;
  }
  // The name no longer holds our file (it was installed, or given back to its owner).
  void release_name() {
    name_.clear();
    cleanup_forget_temp_file();
  }
  int close() { return cx_.os.close(fd_.release()); }

 private:
  void discard() {
    if (!name_.empty()) {
      (void)cx_.os.unlink_at(dirfd_, name_.c_str(), 0);
      release_name();
    }
  }

  const context& cx_;
  int dirfd_;
  unique_fd fd_;
  std::string name_;
  // Names are tried from 0 up, the next after one taken: one process has one such file at a time,
  // and any other at a name (another process's, a leftover, or a writer's file given back to it under
  // our earlier name) makes the create fail and the next be tried.
  unsigned long serial_ = 0;
};

void log_changed(const context& cx, const replace_input& input) {
  log_message(cx, LOG_WARNING, "%s changed while it was being rewritten; it is left as it now is", input.path);
}

bool is_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP; }

// Where exchange is not available: a plain rename, after checking that the name still holds the
// input as examined. A writer that slips in between the check and the rename is not detected.
replace_result rename_over(const context& cx, const replace_input& input, parent_dir& dir, new_file& out) {
  struct stat now;
  if (lstat_at(cx, dir.fd(), dir.base(), &now) != 0 || !is_same_version(now, input.st)) {
    log_changed(cx, input);
    return replace_result::changed;
  }
  if (cx.os.rename_at(dir.fd(), out.name(), dir.fd(), dir.base()) != 0) {
    log_message(cx, LOG_ERR, "can't create output file: %s", input.path);
    return replace_result::failed;
  }
  out.release_name();
  return replace_result::done;
}

// After the exchange the temporary name holds what the input's name held. Unless that is the input
// as examined, and the input's name now holds our file, the exchange is undone.
replace_result check_exchange(const context& cx, const replace_input& input, parent_dir& dir, new_file& out,
                              const struct stat& ours) {
  struct stat swapped_out, installed;
  bool sound = lstat_at(cx, dir.fd(), out.name(), &swapped_out) == 0 && is_same_version(swapped_out, input.st) &&
               lstat_at(cx, dir.fd(), dir.base(), &installed) == 0 && is_same_file(installed, ours);
  if (sound) {
    // The temporary name now holds the old file: removing it frees its space.
    (void)cx.os.unlink_at(dir.fd(), out.name(), 0);
    out.release_name();
    return replace_result::done;
  }
  log_changed(cx, input);
  // Swapped back, the temporary name holds our file again and goes with it.
  if (cx.os.exchange_at(dir.fd(), out.name(), dir.fd(), dir.base()) == 0) return replace_result::changed;
  // The other writer's file must not be lost: put it back over ours by name. Whether or not that
  // worked, the temporary name may hold their file now, so it is never removed.
  (void)cx.os.rename_at(dir.fd(), out.name(), dir.fd(), dir.base());
  out.release_name();
  return replace_result::changed;
}

replace_result install(const context& cx, const replace_input& input, parent_dir& dir, new_file& out,
                       const struct stat& ours) {
  if (!out.give_name()) {
    log_message(cx, LOG_ERR, "can't create output file: %s", input.path);
    return replace_result::failed;
  }
  // From the exchange to the removal of the old file, a signal must not act: its handler would
  // remove whichever file the temporary name holds at that moment.
  cleanup_signals_held held;
  if (cx.os.exchange_at(dir.fd(), out.name(), dir.fd(), dir.base()) != 0) {
    if (is_unsupported(errno)) return rename_over(cx, input, dir, out);
    if (errno == ENOENT) {
      log_changed(cx, input);
      return replace_result::changed;
    }
    log_message(cx, LOG_ERR, "can't create output file: %s", input.path);
    return replace_result::failed;
  }
  return check_exchange(cx, input, dir, out, ours);
}

// Owner first, then attributes, then the mode: changing the owner clears set-user-id and file
// capabilities, which the later steps put back. The set-user-id, set-group-id and sticky bits come
// back only with the owner and group: on a file that stayed ours they would grant our identity.
void apply_attributes(const context& cx, const replace_input& input, int fd) {
  bool owned = cx.os.fchown(fd, input.st.st_uid, input.st.st_gid) == 0;
  copy_extended_attributes(cx.os, input.fd, fd);
  (void)cx.os.fchmod(fd, input.st.st_mode & (owned ? 07777 : 0777));
}

}  // namespace

replace_result replace_file(const context& cx, const replace_input& input, const replace_fill& fill) {
  parent_dir dir(cx, input.dirfd, input.name);
  if (!dir.valid()) {
    log_message(cx, LOG_ERR, "can't create output file: %s", input.path);
    return replace_result::failed;
  }
  new_file out(cx, dir.fd());
  if (!out.valid()) {
    log_message(cx, LOG_ERR, "can't create output file: %s", input.path);
    return replace_result::failed;
  }
  uint64_t written = 0;
  if (!fill(out.fd(), &written)) return replace_result::failed;
  // Holes stay holes, so only slices that overlap, or a file whose blocks are compressed, can make
  // the result take more space than the input; that would free nothing.
  if (written > static_cast<uint64_t>(input.st.st_blocks) * 512) {
    log_message(cx, LOG_ERR, "can't rewrite %s: the result would take more disk space than the file does", input.path);
    return replace_result::failed;
  }
  apply_attributes(cx, input, out.fd());
  // Only a file known to be on disk may take the input's place.
  struct stat ours;
  if (cx.os.fsync(out.fd()) != 0 || cx.os.fstat(out.fd(), &ours) != 0) {
    log_message(cx, LOG_ERR, "can't write to output file: %s", input.path);
    return replace_result::failed;
  }
  replace_result result = install(cx, input, dir, out, ours);
  if (out.close() != 0 && result == replace_result::done)
    log_message(cx, LOG_WARNING, "can't close output file: %s", input.path);
  // The directory's new entry and the old file's removal reach the disk too.
  if (result == replace_result::done && dir.fd() >= 0) (void)cx.os.fsync(dir.fd());
  return result;
}

bool copy_range(const context& cx, const byte_source& in, int out, uint64_t from, uint64_t to, uint64_t len,
                const char* path, std::vector<uint8_t>& buffer, uint64_t* written) {
  const uint64_t end = from + len;
  uint64_t at = from;
  while (at < end) {
    uint64_t data_begin, data_end;
    if (!in.find_data(in, at, &data_begin, &data_end) || data_begin >= end) break;  // holes up to the end
    data_end = std::min(data_end, end);
    for (uint64_t pos = data_begin; pos < data_end;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(data_end - pos, copy_chunk));
      if (buffer.size() < n) buffer.resize(n);
      if (!read_exactly(in, buffer.data(), n, pos)) {
        log_message(cx, LOG_ERR, "can't read input file: %s", path);
        return false;
      }
      if (cx.os.write_at(out, buffer.data(), n, static_cast<off_t>(to + (pos - from))) != static_cast<ssize_t>(n)) {
        log_message(cx, LOG_ERR, "can't write to output file: %s", path);
        return false;
      }
      *written += n;
      pos += n;
    }
    at = data_end;
  }
  return true;
}

namespace {

// The bytes of data (holes not counted) in [0, size) of `in`.
uint64_t data_bytes(const byte_source& in, uint64_t size) {
  uint64_t total = 0, begin, end;
  for (uint64_t at = 0; at < size && in.find_data(in, at, &begin, &end) && begin < size; at = end) {
    end = std::min(end, size);
    total += end - begin;
  }
  return total;
}

// Copies each stretch of data in [0, size) with os.copy_file_range. Returns how far everything was
// copied: `size`, or where the kernel stopped or could not start (the rest goes by bytes, which
// say why if they fail too).
uint64_t kernel_copy(const context& cx, const byte_source& in, int in_fd, int out, uint64_t size, uint64_t* written) {
  uint64_t begin, end;
  for (uint64_t at = 0; at < size; at = end) {
    if (!in.find_data(in, at, &begin, &end) || begin >= size) return size;  // holes up to the end
    end = std::min(end, size);
    for (uint64_t pos = begin; pos < end;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(end - pos, kernel_chunk));
      ssize_t copied = cx.os.copy_file_range(in_fd, static_cast<off_t>(pos), out, static_cast<off_t>(pos), n);
      if (copied <= 0) return pos;
      pos += static_cast<uint64_t>(copied);
      *written += static_cast<uint64_t>(copied);
    }
  }
  return size;
}

enum class clone_step { done, not_made, failed };

// A clone is all or nothing: one that fails leaves `out` empty for the next way. One shorter than
// `size` means the input shrank since it was examined, as a short read would.
clone_step clone_whole(const context& cx, const byte_source& in, int in_fd, int out, uint64_t size, const char* path,
                       uint64_t* written) {
  if (cx.os.clone_into(in_fd, out) != 0) return clone_step::not_made;
  struct stat st;
  if (cx.os.fstat(out, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) {
    log_message(cx, LOG_ERR, "can't read input file: %s", path);
    return clone_step::failed;
  }
  *written += data_bytes(in, size);
  return clone_step::done;
}

}  // namespace

bool copy_file_data(const context& cx, const byte_source& in, int in_fd, int out, uint64_t size, const char* path,
                    uint64_t* written) {
  switch (clone_whole(cx, in, in_fd, out, size, path, written)) {
    case clone_step::done:
      return true;
    case clone_step::failed:
      return false;
    case clone_step::not_made:
      break;
  }
  const uint64_t copied_to = kernel_copy(cx, in, in_fd, out, size, written);
  std::vector<uint8_t> buffer;
  return copy_range(cx, in, out, copied_to, copied_to, size - copied_to, path, buffer, written);
}

std::string temp_file_name(pid_t pid, unsigned long serial) {
  return ".pare-" + std::to_string(pid) + "-" + std::to_string(serial);
}

namespace {

// Reads a decimal number without sign or leading zeros up to `stop`; nullptr when there is none.
const char* parse_number(const char* p, char stop, unsigned long long* value) {
  if (*p < '0' || *p > '9' || (*p == '0' && p[1] != stop)) return nullptr;
  *value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (*value > (UINT64_MAX - 9) / 10) return nullptr;
    *value = *value * 10 + static_cast<unsigned>(*p - '0');
  }
  return *p == stop ? p : nullptr;
}

}  // namespace

bool parse_temp_file_name(const char* name, pid_t* pid) {
  static const char prefix[] = ".pare-";
  if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
  unsigned long long number, serial;
  const char* p = parse_number(name + sizeof prefix - 1, '-', &number);
  if (p == nullptr || number == 0 || number > static_cast<unsigned long long>(INT32_MAX)) return false;
  if (parse_number(p + 1, '\0', &serial) == nullptr) return false;
  *pid = static_cast<pid_t>(number);
  return true;
}

bool remove_leftover_temp_file(const context& cx, int dirfd, const char* name, const std::string& path,
                               const struct stat& st) {
  pid_t pid;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !parse_temp_file_name(name, &pid)) return false;
  // A live process (this one included) may still be writing it; only a gone one's file is garbage.
  if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) return false;
  if (cx.os.unlink_at(dirfd, name, 0) != 0) return false;
  log_message(cx, LOG_WARNING, "removed %s, left behind by an earlier run that was killed", path.c_str());
  return true;
}

}  // namespace pare
