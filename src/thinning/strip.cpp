#include "platform/cleanup.h"
#include "platform/log.h"
#include "platform/os.h"
#include "walk/descriptors.h"
#include "walk/records.h"
#include "strip_config.h"
#include "thinning/macho_signature.h"
#include "thinning/magic.h"
#include "thinning/replace.h"
#include "thinning/thinning.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace pare {
namespace {

// The name of the copy inside the private folder.
constexpr char copy_name[] = "binary";

// A folder of our own for the copy the strip program works on: no one else can write into it or
// into the folder that holds it, so no one else can change what the program is given. Made through
// descriptors under the private temporary base; emptied and removed when the object goes.
class private_dir {
 public:
  private_dir() {
    base_.reset(os.open_at(AT_FDCWD, private_temp_base(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    struct stat st;
    if (!base_.valid() || os.fstat(base_.get(), &st) != 0 || !is_safe_base(st)) return;
    std::random_device entropy;
    for (int attempt = 0; attempt < 100 && !fd_.valid(); ++attempt) {
      char name[64];
      std::snprintf(name, sizeof name, "pare-strip-%ld-%08x", static_cast<long>(::getpid()), entropy());
      if (os.mkdir_at(base_.get(), name, 0700) != 0) {
        if (errno == EEXIST) continue;
        return;
      }
      name_ = name;
      fd_.reset(os.open_at(base_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
      if (fd_.valid()) cleanup_note_private_dir(base_.get(), name_.c_str(), fd_.get());
    }
  }
  ~private_dir() {
    if (name_.empty()) return;
    if (fd_.valid()) remove_directory_entries(fd_.get());
    (void)os.unlink_at(base_.get(), name_.c_str(), AT_REMOVEDIR);
    cleanup_forget_private_dir();
  }
  private_dir(const private_dir&) = delete;
  private_dir& operator=(const private_dir&) = delete;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The path the program is given: its folders are root's or ours, and ours is closed to others.
  std::string path_of(const char* name) const {
    std::string base = private_temp_base();
    if (base.empty() || base.back() != '/') base.push_back('/');
    return base + name_ + "/" + name;
  }

 private:
  // Owned by us or by root, and writable by no one else unless sticky (so no one else can move our
  // folder out of it or put another in its place).
  static bool is_safe_base(const struct stat& st) {
    bool owner_ok = st.st_uid == ::geteuid() || st.st_uid == 0;
    bool closed = (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
    return S_ISDIR(st.st_mode) && owner_ok && closed;
  }

  unique_fd base_;
  unique_fd fd_;
  std::string name_;
};

// The input, when it may be handed on: the regular file the walk examined, readable, with no image
// signed or breaking the format's bounds, and no other hard link.
bool open_strippable(int dirfd, const char* name, const char* path, const struct stat* expected, unique_fd* fd,
                     struct stat* st) {
  if (open_input_file(dirfd, name, path, expected, fd, st) != examined_open::opened) return false;
  int number = fd->get();
  if (file_signature(descriptor_source(&number, static_cast<uint64_t>(st->st_size))) != signature_state::none)
    return false;
  if (st->st_nlink > 1) {
    log_linked_file(path);
    return false;
  }
  return true;
}

using fill_fn = std::function<bool(int out, uint64_t* written)>;

// Writes the copy the program works on into the private folder.
bool write_copy(const private_dir& dir, const fill_fn& fill, uint64_t size, const char* path) {
  unique_fd out(os.open_at(dir.fd(), copy_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) {
    log_message(LOG_ERR, "can't create a working copy of %s: %s", path, std::strerror(errno));
    return false;
  }
  uint64_t written = 0;
  if (!fill(out.get(), &written)) return false;
  if (os.ftruncate(out.get(), static_cast<off_t>(size)) != 0 || os.close(out.release()) != 0) {
    log_message(LOG_ERR, "can't create a working copy of %s: %s", path, std::strerror(errno));
    return false;
  }
  return true;
}

// Copies the input into the private folder, keeping its holes.
bool copy_into(const private_dir& dir, int in_fd, uint64_t size, const char* path) {
  int number = in_fd;
  byte_source in = descriptor_source(&number, size);
  auto fill = [&](int out, uint64_t* written) {
    std::vector<uint8_t> buffer;
    return copy_range(in, out, 0, 0, size, path, buffer, written);
  };
  return write_copy(dir, fill, size, path);
}

bool is_exec_failure(int error) {
  return error == ENOENT || error == EACCES || error == ENOEXEC || error == ENOTDIR || error == ELOOP ||
         error == ETXTBSY || error == EPERM;
}

// Runs the strip program on the copy. True when it ended by itself within the time limit.
bool run_strip_program(const std::string& copy, const char* path) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(strip_program));
  for (const char* const* arg = strip_leading_args; *arg != nullptr; ++arg) argv.push_back(const_cast<char*>(*arg));
  argv.push_back(const_cast<char*>(copy.c_str()));
  argv.push_back(nullptr);
  int status = 0;
  int outcome = os.run_program(strip_program, argv.data(), strip_time_limit_seconds * 1000, &status);
  if (outcome < 0) {
    if (is_exec_failure(errno))
      log_message(LOG_ERR, "execv(\"%s\") failed", strip_program);
    else
      log_message(LOG_ERR, "fork() failed: %s", std::strerror(errno));
    return false;
  }
  if (outcome > 0) {
    log_message(LOG_ERR, "%s took longer than %d seconds to strip %s and was stopped; the file is left as it was",
                strip_program, strip_time_limit_seconds, path);
    return false;
  }
  return true;
}

enum class strip_result { smaller, same_size, unusable };

// Opens what the program left, when it can take the input's place: a regular Mach-O or universal
// file within its own bounds, no larger than the input. Its size goes to `*size`.
strip_result open_result(const private_dir& dir, uint64_t in_size, const char* path, unique_fd* fd, uint64_t* size) {
  fd->reset(os.open_at(dir.fd(), copy_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  struct stat st;
  if (!fd->valid() || os.fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log_message(LOG_ERR, "the strip program left no file for %s; it is left as it was", path);
    return strip_result::unusable;
  }
  *size = static_cast<uint64_t>(st.st_size);
  if (*size == in_size) return strip_result::same_size;  // nothing saved: nothing to install
  if (*size > in_size) {
    log_message(LOG_ERR, "stripping %s would make it larger (%" PRIu64 " to %" PRIu64 " bytes); it is left as it was",
                path, in_size, *size);
    return strip_result::unusable;
  }
  int number = fd->get();
  byte_source result = descriptor_source(&number, *size);
  uint8_t first[4];
  uint32_t magic = 0;
  if (*size >= 4 && read_exactly(result, first, sizeof first, 0)) magic = magic_word(first);
  if (!is_strippable_magic(magic) || file_signature(result) == signature_state::malformed) {
    log_message(LOG_ERR, "the strip program left a malformed file for %s; it is left as it was", path);
    return strip_result::unusable;
  }
  return strip_result::smaller;
}

}  // namespace

void strip_binary_at(int dirfd, const char* name, const std::string& path, const struct stat* expected,
                     uint32_t magic) {
  if (!is_strippable_magic(magic)) return;
  const char* p = path.c_str();
  unique_fd in_fd;
  struct stat st;
  if (!open_strippable(dirfd, name, p, expected, &in_fd, &st)) return;
  const uint64_t in_size = static_cast<uint64_t>(st.st_size);

  private_dir dir;
  if (!dir.valid()) {
    log_message(LOG_ERR, "can't make a private folder under %s to strip %s", private_temp_base(), p);
    return;
  }
  if (!copy_into(dir, in_fd.get(), in_size, p) || !run_strip_program(dir.path_of(copy_name), p)) return;
  unique_fd result_fd;
  uint64_t new_size;
  if (open_result(dir, in_size, p, &result_fd, &new_size) != strip_result::smaller) return;

  int number = result_fd.get();
  byte_source result = descriptor_source(&number, new_size);
  auto fill = [&](int out, uint64_t* written) {
    std::vector<uint8_t> buffer;
    if (!copy_range(result, out, 0, 0, new_size, p, buffer, written)) return false;
    if (os.ftruncate(out, static_cast<off_t>(new_size)) == 0) return true;
    log_message(LOG_ERR, "can't write to output file: %s", p);
    return false;
  };
  if (replace_file(replace_input{dirfd, name, p, in_fd.get(), st}, fill) == replace_result::done)
    emit_record(path, in_size - new_size);
}

void strip_binary(const char* path, uint32_t magic) { strip_binary_at(AT_FDCWD, path, path, nullptr, magic); }

bool measure_strip(const fill_fn& fill, uint64_t size, const char* path, uint64_t* stripped_size) {
  private_dir dir;
  if (!dir.valid()) {
    log_message(LOG_ERR, "can't make a private folder under %s to strip %s", private_temp_base(), path);
    return false;
  }
  if (!write_copy(dir, fill, size, path)) return false;
  {
    // The same test the strip step makes on the file as it would then be.
    unique_fd copy(os.open_at(dir.fd(), copy_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    int number = copy.get();
    if (!copy.valid() || file_signature(descriptor_source(&number, size)) != signature_state::none) return false;
  }
  if (!run_strip_program(dir.path_of(copy_name), path)) return false;
  unique_fd result_fd;
  uint64_t new_size = size;
  switch (open_result(dir, size, path, &result_fd, &new_size)) {
    case strip_result::unusable:
      return false;
    case strip_result::same_size:
      *stripped_size = size;
      return true;
    case strip_result::smaller:
      *stripped_size = new_size;
      return true;
  }
  return false;
}

}  // namespace pare
