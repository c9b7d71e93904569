#include "platform/log.h"
#include "platform/os.h"
#include "run/dir_walk.h"
#include "run/records.h"
#include "strip_config.h"
#include "thinning/macho_signature.h"
#include "thinning/thinning.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pare {
namespace {

// The first four bytes, read as a little-endian word, of the files that may be stripped.
bool is_strippable_magic(uint32_t magic) {
  switch (magic) {
    case 0xBEBAFECA:  // universal
    case 0xBFBAFECA:  // 64-bit universal
    case 0xCAFEBABE:  // universal magic stored the other way round
    case 0xCEFAEDFE:
    case 0xCFFAEDFE:
    case 0xFEEDFACE:
    case 0xFEEDFACF:
      return true;
    default:
      return false;
  }
}

// Whether the file may be handed to the strip program: it is the regular file we examined, it can be
// read, and no image in it is signed or breaks the format's bounds.
bool may_strip(int dirfd, const char* name, const char* path, const struct stat& saved) {
  unique_fd fd(os.open_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd.valid()) {
    log_message(LOG_ERR, "can't open input file: %s", path);
    return false;
  }
  struct stat st;
  if (os.fstat(fd.get(), &st) != 0) {
    log_message(LOG_ERR, "Can't stat input file: %s", path);
    return false;
  }
  if (!S_ISREG(st.st_mode) || !is_same_file(st, saved)) return false;
  int number = fd.get();
  byte_source source = descriptor_source(&number, static_cast<uint64_t>(st.st_size));
  return file_signature(source) == signature_state::none;
}

void run_strip_program(const char* path) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(strip_program));
  for (const char* const* arg = strip_leading_args; *arg != nullptr; ++arg) argv.push_back(const_cast<char*>(*arg));
  argv.push_back(const_cast<char*>(path));
  argv.push_back(nullptr);
  if (os.spawn_and_wait(strip_program, argv.data()) != 0)
    log_message(LOG_ERR, "fork() failed: %s", std::strerror(errno));
}

// Puts back the permission bits, owner and group the file had, through a descriptor of the file now
// at that name (the strip program may have replaced it). The set-user-id, set-group-id and sticky
// bits come back only when the owner could be restored.
void restore_attributes(int dirfd, const char* name, const struct stat& saved) {
  unique_fd fd(os.open_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  struct stat st;
  if (!fd.valid() || os.fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)os.fchmod(fd.get(), saved.st_mode & 0777);
  if (os.fchown(fd.get(), saved.st_uid, saved.st_gid) == 0) (void)os.fchmod(fd.get(), saved.st_mode & 07777);
}

}  // namespace

void strip_binary_at(int dirfd, const char* name, const std::string& path, const struct stat* expected,
                     uint32_t magic) {
  if (!is_strippable_magic(magic)) return;
  struct stat saved;
  if (stat_entry(dirfd, name, &saved) != 0 || !S_ISREG(saved.st_mode)) return;
  if (expected != nullptr && !is_same_file(saved, *expected)) return;
  if (!may_strip(dirfd, name, path.c_str(), saved)) return;

  run_strip_program(path.c_str());
  // Whatever the program did, the attributes go back and the sizes are compared.
  restore_attributes(dirfd, name, saved);
  struct stat now;
  if (stat_entry(dirfd, name, &now) != 0) return;
  if (now.st_size != saved.st_size)
    emit_record(path, static_cast<uint64_t>(saved.st_size) - static_cast<uint64_t>(now.st_size));
}

void strip_binary(const char* path, uint32_t magic) { strip_binary_at(AT_FDCWD, path, path, nullptr, magic); }

}  // namespace pare
