#include "platform/cleanup.h"
#include "walk/context.h"
#include "platform/os.h"
#include "walk/descriptors.h"
#include "walk/records.h"
#include "strip_config.h"
#include "thinning/macho_signature.h"
#include "thinning/magic.h"
#include "thinning/replace.h"
#include "thinning/thinning.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

namespace pare {
namespace {

// The name of the copy inside the private folder.
constexpr char copy_name[] = "binary";

// The private folders are named "pare-strip-{pid}-{8 lowercase hex digits}".
constexpr char folder_prefix[] = "pare-strip-";

// True when `name` is exactly of that form (the pid in decimal without leading zeros), with its pid.
bool parse_private_dir_name(const char* name, pid_t* pid) {
  if (std::strncmp(name, folder_prefix, sizeof folder_prefix - 1) != 0) return false;
  const char* p = name + sizeof folder_prefix - 1;
  if (*p < '1' || *p > '9') return false;
  long long number = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    number = number * 10 + (*p - '0');
    if (number > INT32_MAX) return false;
  }
  if (*p++ != '-') return false;
  for (int i = 0; i < 8; ++i, ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  *pid = static_cast<pid_t>(number);
  return *p == '\0';
}

// Removes `name` in `base_fd` when it is the private folder of a process that is gone (killed before
// it could remove it): a folder, not a link, owned by the running user. Its entries are files; a
// folder that still holds anything else stays.
void remove_if_stale(const context& cx, int base_fd, const char* name) {
  pid_t pid;
  if (!parse_private_dir_name(name, &pid) || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) return;
  unique_fd dir(cx.os.open_at(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat st, now;
  if (!dir.valid() || cx.os.fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  remove_directory_entries(cx.os, dir.get());
  // Removing takes the name once more: it must still be the folder that was emptied.
  if (lstat_at(cx, base_fd, name, &now) == 0 && is_same_file(st, now))
    (void)cx.os.unlink_at(base_fd, name, AT_REMOVEDIR);
}

// Owned by us or by root, and writable by no one else unless sticky (so no one else can move our
// folder out of it or put another in its place).
bool is_safe_private_base(const struct stat& st) {
  bool owner_ok = st.st_uid == ::geteuid() || st.st_uid == 0;
  bool closed = (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
  return S_ISDIR(st.st_mode) && owner_ok && closed;
}

// The signal handler's note of the private folder is one for the process: the threads of a front
// end that measure strips at once take turns writing it.
std::mutex private_dir_note;

// A folder of our own for the copy the strip program works on: no one else can write into it or
// into the folder that holds it, so no one else can change what the program is given. Made through
// descriptors under the private temporary base; emptied and removed when the object goes.
class private_dir {
 public:
  explicit private_dir(const context& cx) : cx_(cx) {
    base_.reset(cx_.os.open_at(AT_FDCWD, private_temp_base(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    struct stat st;
    if (!base_.valid() || cx_.os.fstat(base_.get(), &st) != 0 || !is_safe_private_base(st)) return;
    std::random_device entropy;
    for (int attempt = 0; attempt < 100 && !fd_.valid(); ++attempt) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%ld-%08x", folder_prefix, static_cast<long>(::getpid()), entropy());
      if (cx_.os.mkdir_at(base_.get(), name, 0700) != 0) {
        if (errno == EEXIST) continue;
        return;
      }
      name_ = name;
      fd_.reset(cx_.os.open_at(base_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
      if (fd_.valid()) {
        std::lock_guard<std::mutex> hold(private_dir_note);
        cleanup_note_private_dir(base_.get(), name_.c_str(), fd_.get());
      }
    }
  }
  ~private_dir() {
    if (name_.empty()) return;
    if (fd_.valid()) remove_directory_entries(cx_.os, fd_.get());
    (void)cx_.os.unlink_at(base_.get(), name_.c_str(), AT_REMOVEDIR);
    std::lock_guard<std::mutex> hold(private_dir_note);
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
  const context& cx_;
  unique_fd base_;
  unique_fd fd_;
  std::string name_;
};

// The input, when it may be handed on: the regular file the walk examined, readable, with no image
// signed or breaking the format's bounds, and no other hard link.
bool open_strippable(const context& cx, int dirfd, const char* name, const char* path, const struct stat* expected,
                     unique_fd* fd, struct stat* st) {
  checked_file in = open_input_file(cx, dirfd, name, path, expected);
  if (!in.ok()) return false;
  *fd = std::move(in.fd);
  *st = in.st;
  int number = fd->get();
  if (file_signature(cx, descriptor_source(cx.os, &number, static_cast<uint64_t>(st->st_size))) !=
      signature_state::none)
    return false;
  if (st->st_nlink > 1) {
    log_linked_file(cx, path);
    return false;
  }
  return true;
}

using fill_fn = std::function<bool(int out, uint64_t* written)>;

// Writes the copy the program works on into the private folder, as `name`.
bool write_copy(const context& cx, const private_dir& dir, const fill_fn& fill, uint64_t size, const char* path,
                const char* name = copy_name) {
  unique_fd out(cx.os.open_at(dir.fd(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) {
    log_message(cx, LOG_ERR, "can't create a working copy of %s: %s", path, std::strerror(errno));
    return false;
  }
  uint64_t written = 0;
  if (!fill(out.get(), &written)) return false;
  if (cx.os.ftruncate(out.get(), static_cast<off_t>(size)) != 0 || cx.os.close(out.release()) != 0) {
    log_message(cx, LOG_ERR, "can't create a working copy of %s: %s", path, std::strerror(errno));
    return false;
  }
  return true;
}

// Makes what a clone by name left in the private folder the copy the program may work on: the
// regular file of ours it should be, open to no one else, `size` bytes long.
bool finish_clone(const context& cx, const private_dir& dir, uint64_t size, const char* path) {
  unique_fd copy(cx.os.open_at(dir.fd(), copy_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  struct stat st;
  bool sound = copy.valid() && cx.os.fstat(copy.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  if (sound && static_cast<uint64_t>(st.st_size) < size) {
    // The input shrank since it was examined, as a short read would have found.
    log_message(cx, LOG_ERR, "can't read input file: %s", path);
    return false;
  }
  if (!sound || cx.os.fchmod(copy.get(), 0700) != 0 || cx.os.ftruncate(copy.get(), static_cast<off_t>(size)) != 0 ||
      cx.os.close(copy.release()) != 0) {
    log_message(cx, LOG_ERR, "can't create a working copy of %s: %s", path, std::strerror(errno));
    return false;
  }
  return true;
}

// Copies the input into the private folder, keeping its holes: a clone by name where the system
// makes one, else a new file filled by copy_file_data. A clone that could not be made for any
// reason leaves the name free, and the way after it says what is wrong if anything is.
bool copy_into(const context& cx, const private_dir& dir, int in_fd, uint64_t size, const char* path) {
  if (cx.os.clone_at(in_fd, dir.fd(), copy_name) == 0) return finish_clone(cx, dir, size, path);
  int number = in_fd;
  byte_source in = descriptor_source(cx.os, &number, size);
  auto fill = [&](int out, uint64_t* written) { return copy_file_data(cx, in, in_fd, out, size, path, written); };
  return write_copy(cx, dir, fill, size, path);
}

bool is_exec_failure(int error) {
  return error == ENOENT || error == EACCES || error == ENOEXEC || error == ENOTDIR || error == ELOOP ||
         error == ETXTBSY || error == EPERM;
}

// Runs the strip program on the copies (one, or a batch). True when it ended by itself within the
// time limit (one for each copy), with its wait status in `*status` when asked. A stop (`stop`,
// unless empty, said so) ends it at once; nothing is logged, since nothing went wrong. A batch's
// troubles are not logged either (`quiet`): each file is then measured on its own, which says them.
bool run_strip_program(const context& cx, const std::vector<std::string>& copies, const char* path,
                       const std::function<bool()>& stop, int* exit_status = nullptr, bool quiet = false) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(strip_program));
  for (const char* const* arg = strip_leading_args; *arg != nullptr; ++arg) argv.push_back(const_cast<char*>(*arg));
  for (const std::string& copy : copies) argv.push_back(const_cast<char*>(copy.c_str()));
  argv.push_back(nullptr);
  int status = 0;
  const int limit_ms = strip_time_limit_seconds * 1000 * static_cast<int>(copies.size());
  int outcome = cx.os.run_program(strip_program, argv.data(), limit_ms, stop, &status);
  if (exit_status != nullptr) *exit_status = status;
  if (outcome != 0 && quiet) return false;
  if (outcome < 0) {
    if (is_exec_failure(errno))
      log_message(cx, LOG_ERR, "execv(\"%s\") failed", strip_program);
    else
      log_message(cx, LOG_ERR, "fork() failed: %s", std::strerror(errno));
    return false;
  }
  if (outcome == 2) return false;
  if (outcome > 0) {
    log_message(cx, LOG_ERR, "%s took longer than %d seconds to strip %s and was stopped; the file is left as it was",
                strip_program, strip_time_limit_seconds, path);
    return false;
  }
  return true;
}

enum class strip_result { smaller, same_size, unusable };

// Opens what the program left, when it can take the input's place: a regular Mach-O or universal
// file within its own bounds, no larger than the input. Its size goes to `*size`.
strip_result open_result(const context& cx, const private_dir& dir, uint64_t in_size, const char* path, unique_fd* fd,
                         uint64_t* size, const char* name = copy_name) {
  fd->reset(cx.os.open_at(dir.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  struct stat st;
  if (!fd->valid() || cx.os.fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log_message(cx, LOG_ERR, "the strip program left no file for %s; it is left as it was", path);
    return strip_result::unusable;
  }
  *size = static_cast<uint64_t>(st.st_size);
  if (*size == in_size) return strip_result::same_size;  // nothing saved: nothing to install
  if (*size > in_size) {
    log_message(cx, LOG_ERR,
                "stripping %s would make it larger (%" PRIu64 " to %" PRIu64 " bytes); it is left as it was", path,
                in_size, *size);
    return strip_result::unusable;
  }
  int number = fd->get();
  byte_source result = descriptor_source(cx.os, &number, *size);
  uint8_t first[4];
  uint32_t magic = 0;
  if (*size >= 4 && read_exactly(result, first, sizeof first, 0)) magic = magic_word(first);
  if (!is_strippable_magic(magic) || file_signature(cx, result) == signature_state::malformed) {
    log_message(cx, LOG_ERR, "the strip program left a malformed file for %s; it is left as it was", path);
    return strip_result::unusable;
  }
  return strip_result::smaller;
}

}  // namespace

void strip_binary_at(const context& cx, int dirfd, const char* name, const std::string& path,
                     const struct stat* expected, uint32_t magic) {
  if (!is_strippable_magic(magic)) return;
  const char* p = path.c_str();
  unique_fd in_fd;
  struct stat st;
  if (!open_strippable(cx, dirfd, name, p, expected, &in_fd, &st)) return;
  const uint64_t in_size = static_cast<uint64_t>(st.st_size);

  private_dir dir(cx);
  if (!dir.valid()) {
    log_message(cx, LOG_ERR, "can't make a private folder under %s to strip %s", private_temp_base(), p);
    return;
  }
  // A stop (the helper's standard input becoming readable) ends the program; the file stays as it was.
  if (!copy_into(cx, dir, in_fd.get(), in_size, p) ||
      !run_strip_program(cx, {dir.path_of(copy_name)}, p, [&cx] { return cx.out.stop_requested(); }))
    return;
  unique_fd result_fd;
  uint64_t new_size;
  if (open_result(cx, dir, in_size, p, &result_fd, &new_size) != strip_result::smaller) return;

  int number = result_fd.get();
  byte_source result = descriptor_source(cx.os, &number, new_size);
  auto fill = [&](int out, uint64_t* written) {
    if (!copy_file_data(cx, result, number, out, new_size, p, written)) return false;
    if (cx.os.ftruncate(out, static_cast<off_t>(new_size)) == 0) return true;
    log_message(cx, LOG_ERR, "can't write to output file: %s", p);
    return false;
  };
  if (replace_file(cx, replace_input{dirfd, name, p, in_fd.get(), st}, fill) == replace_result::done)
    cx.out.record(path, in_size - new_size);
}

void remove_stale_private_dirs(const context& cx) {
  unique_fd base(cx.os.open_at(AT_FDCWD, private_temp_base(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  struct stat st;
  if (!base.valid() || cx.os.fstat(base.get(), &st) != 0 || !is_safe_private_base(st)) return;
  std::vector<char> entries;
  // What was read before an error is still swept. The removals go by name under the same
  // descriptor, which its read position does not change.
  (void)read_directory(cx.os, base.get(), &entries);
  for (size_t at = 0; at < entries.size();) {
    entry_type type;
    const char* name;
    at = listing_record(entries.data(), at, &type, &name);
    remove_if_stale(cx, base.get(), name);
  }
}

void strip_binary(const context& cx, const char* path, uint32_t magic) {
  strip_binary_at(cx, AT_FDCWD, path, path, nullptr, magic);
}

bool measure_strip(const context& cx, const fill_fn& fill, uint64_t size, const char* path,
                   const std::function<bool()>& stop, uint64_t* stripped_size) {
  private_dir dir(cx);
  if (!dir.valid()) {
    log_message(cx, LOG_ERR, "can't make a private folder under %s to strip %s", private_temp_base(), path);
    return false;
  }
  if (!write_copy(cx, dir, fill, size, path)) return false;
  {
    // The same test the strip step makes on the file as it would then be.
    unique_fd copy(cx.os.open_at(dir.fd(), copy_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    int number = copy.get();
    if (!copy.valid() || file_signature(cx, descriptor_source(cx.os, &number, size)) != signature_state::none)
      return false;
  }
  if (!run_strip_program(cx, {dir.path_of(copy_name)}, path, stop)) return false;
  unique_fd result_fd;
  uint64_t new_size = size;
  switch (open_result(cx, dir, size, path, &result_fd, &new_size)) {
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

void measure_strips(const context& cx, std::vector<strip_measurement>* batch, const std::function<bool()>& stop) {
  auto alone = [&cx, stop](strip_measurement& m) {
    if (m.before) m.before();
    m.measured = measure_strip(cx, m.fill, m.size, m.path, stop, &m.stripped);
  };
  if (batch->size() == 1) return alone(batch->front());
  private_dir dir(cx);
  std::vector<size_t> given;
  std::vector<std::string> names, copies;
  for (size_t i = 0; i < batch->size(); ++i) {
    strip_measurement& m = (*batch)[i];
    if (m.before) m.before();
    if (!dir.valid()) {
      log_message(cx, LOG_ERR, "can't make a private folder under %s to strip %s", private_temp_base(), m.path);
      continue;
    }
    std::string name = std::string(copy_name) + "-" + std::to_string(i);
    if (!write_copy(cx, dir, m.fill, m.size, m.path, name.c_str())) continue;
    // The same test the strip step makes on the file as it would then be.
    unique_fd copy(cx.os.open_at(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    int number = copy.get();
    if (!copy.valid() || file_signature(cx, descriptor_source(cx.os, &number, m.size)) != signature_state::none)
      continue;
    given.push_back(i);
    copies.push_back(dir.path_of(name.c_str()));
    names.push_back(std::move(name));
  }
  if (given.empty()) return;
  int status = 0;
  const bool ended = run_strip_program(cx, copies, (*batch)[given.front()].path, stop, &status, true);
  if (stop && stop()) return;
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The program stops at the first file it cannot strip, leaving the rest as they were: each is
    // measured on its own then, so that one file does not cost the others their figure and the
    // messages are each file's own.
    for (size_t i : given) alone((*batch)[i]);
    return;
  }
  for (size_t k = 0; k < given.size(); ++k) {
    strip_measurement& m = (*batch)[given[k]];
    if (m.before) m.before();
    unique_fd result;
    uint64_t new_size = m.size;
    switch (open_result(cx, dir, m.size, m.path, &result, &new_size, names[k].c_str())) {
      case strip_result::unusable:
        break;
      case strip_result::same_size:
        m.measured = true;
        m.stripped = m.size;
        break;
      case strip_result::smaller:
        m.measured = true;
        m.stripped = new_size;
        break;
    }
  }
}

}  // namespace pare
