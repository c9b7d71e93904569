#include "parectl/restore.h"

#include "platform/os.h"
#include "removal/removal.h"
#include "walk/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace pare::ctl {
namespace {

enum class folder_state { opened, would_make, failed };

// The folder that held `path`, reached from "/" one folder at a time without following a link. A
// missing folder is made with `parents` (mode 0777 less the umask, as mkdir -p makes it), or under dry
// run only noted as one that would be.
folder_state open_holder(const std::string& path, const put_back_choice& choice, unique_fd* out, std::string* reason,
                         std::vector<std::string>* made) {
  unique_fd folder(open_folder_no_follow(AT_FDCWD, "/", "/", reason));
  if (!folder.valid()) return folder_state::failed;
  std::string shown;
  for (size_t at = 1;;) {
    const size_t slash = path.find('/', at);
    if (slash == std::string::npos) break;
    const std::string name = path.substr(at, slash - at);
    shown += "/" + name;
    at = slash + 1;
    unique_fd next(open_folder_no_follow(folder.get(), name.c_str(), shown, reason));
    if (!next.valid() && errno == ENOENT) {
      if (!choice.parents) {
        *reason = "its folder " + shown + " is gone (--parents makes it again)";
        return folder_state::failed;
      }
      made->push_back(shown);
      if (choice.dry_run) {
        // The folders below it would be made too.
        for (size_t more = path.find('/', at); more != std::string::npos; more = path.find('/', more + 1))
          made->push_back(path.substr(0, more));
        return folder_state::would_make;
      }
      if (os.mkdir_at(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        *reason = "its folder " + shown + " can't be made: " + std::strerror(errno);
        return folder_state::failed;
      }
      next.reset(open_folder_no_follow(folder.get(), name.c_str(), shown, reason));
    }
    if (!next.valid()) {
      *reason = "its folder can't be reached: " + *reason;
      return folder_state::failed;
    }
    folder = std::move(next);
  }
  *out = std::move(folder);
  return folder_state::opened;
}

}  // namespace

std::string why_not_restorable(const journal_item& item) {
  if (item.action == "deleted") return "deleted, not moved to the trash";
  if (item.action == "thinned") return "thinned: a rewritten file can't be put back";
  if (item.action == "stripped") return "stripped: a rewritten file can't be put back";
  if (item.restored) return "already put back";
  return "";
}

bool put_back(const journal_item& item, const put_back_choice& choice, std::string* reason,
              std::vector<std::string>* made) {
  const std::string name = item.trash_path.substr(item.trash_path.rfind('/') + 1);
  const std::string base = item.path.substr(item.path.rfind('/') + 1);
  std::string why;
  unique_fd trash(open_trash_folder_for(item.path, &why));
  if (!trash.valid()) {
    *reason = "its trash folder can't be used: " + why;
    return false;
  }
  const file_id moved{item.dev, item.ino};
  struct stat st;
  if (os.stat_at(trash.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *reason = errno == ENOENT ? "it is no longer in the trash"
                              : std::string("it can't be looked at in the trash: ") + std::strerror(errno);
    return false;
  }
  if (!is_file(st, moved)) {
    *reason = "what the trash holds under its name is no longer the item that was moved there";
    return false;
  }
  unique_fd holder;
  switch (open_holder(item.path, choice, &holder, reason, made)) {
    case folder_state::failed:
      return false;
    case folder_state::would_make:
      return true;
    case folder_state::opened:
      break;
  }
  if (os.stat_at(holder.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *reason = "something else now stands at its place; it stays in the trash";
    return false;
  }
  if (choice.dry_run) return true;
  if (rename_never_replacing(trash.get(), name.c_str(), holder.get(), base.c_str()) != 0) {
    *reason = errno == EEXIST  ? "something else now stands at its place; it stays in the trash"
              : errno == EXDEV ? "its folder is now on another volume than the trash"
                               : std::string("it can't be moved: ") + std::strerror(errno);
    return false;
  }
  // A rename goes by name: what it moved is checked to be the item.
  if (os.stat_at(holder.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_file(st, moved)) return true;
  if (rename_never_replacing(holder.get(), base.c_str(), trash.get(), name.c_str()) == 0)
    *reason = "it changed in the trash while it was being put back; it stays there";
  else
    *reason = "it changed in the trash while it was being put back; what took its place now stands at " + item.path;
  return false;
}

}  // namespace pare::ctl
