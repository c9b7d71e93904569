/*
 * Moves trashed items back to where they stood, and finds those that an unfinished run moved
 * without recording. put_back checks the item in its trash folder by device and inode, has
 * open_holder walk to the original folder, then renames between the two open descriptors.
 * found_in_trash copies planned items and fills in the trash_path from which put_back takes the
 * item's name. why_not_restorable tells from the recorded action what cannot go back.
 */
#include "parectl/restore.h"

#include "parectl/seam.h"
#include "platform/os.h"
#include "removal/removal.h"
#include "walk/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_set>

namespace pare::ctl {
namespace {

enum class folder_state { opened, would_make, failed };

// Why the item must not be put into the open folder `fd` on its way back, or "": one that belongs to
// someone else than us, root or the item's owner, or that anyone may rename things in, would let
// that someone take the item or swap the folder for one of their own once it is back.
std::string folder_fault(int fd, const std::string& shown, uid_t item_owner) {
  struct stat st;
  if (os.fstat(fd, &st) != 0) return "its folder " + shown + " can't be looked at: " + std::strerror(errno);
  if (st.st_uid != ::geteuid() && st.st_uid != 0 && st.st_uid != item_owner)
    return "its folder " + shown + " now belongs to another user; it stays in the trash";
  // The sticky bit excuses a folder anyone may write to: mode 1777 passes and 0777 does not,
  // because the bit keeps users from renaming each other's entries.
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
    return "its folder " + shown + " is now writable by everyone; it stays in the trash";
  return "";
}

// The folder that held `path`, reached from "/" one folder at a time without following a link. A
// missing folder is made with `parents` (mode 0777 less the umask, as mkdir -p makes it), or under dry
// run only noted as one that would be.
folder_state open_holder(const std::string& path, const put_back_choice& choice, uid_t item_owner, unique_fd* out,
                         std::string* reason, std::vector<std::string>* made) {
  opened_folder root = open_folder_no_follow(program_context(), AT_FDCWD, "/", "/");
  if (!root.ok()) {
    *reason = root.reason;
    return folder_state::failed;
  }
  unique_fd folder = std::move(root.fd);
  if (const std::string fault = folder_fault(folder.get(), "/", item_owner); !fault.empty()) {
    *reason = fault;
    return folder_state::failed;
  }
  std::string shown;
  // For /a/b/c this opens /a, then /a/b, and stops at c, which no slash follows. Starting at 1
  // skips the leading slash, so the path must be absolute.
  for (size_t at = 1;;) {
    const size_t slash = path.find('/', at);
    if (slash == std::string::npos) break;
    const std::string name = path.substr(at, slash - at);
    shown += "/" + name;
    at = slash + 1;
    opened_folder next = open_folder_no_follow(program_context(), folder.get(), name.c_str(), shown);
    // Only a folder that does not exist is made; any other failure, such as no permission, ends
    // the walk below.
    if (!next.ok() && next.error == ENOENT) {
      if (!choice.parents) {
        *reason = "its folder " + shown + " is gone (--parents makes it again)";
        return folder_state::failed;
      }
      made->push_back(shown);
      // With /a/b missing on the way to /a/b/c/x, /a/b is noted already and this adds /a/b/c; x is
      // the item, not a folder to make.
      if (choice.dry_run) {
        // The folders below it would be made too.
        for (size_t more = path.find('/', at); more != std::string::npos; more = path.find('/', more + 1))
          made->push_back(path.substr(0, more));
        return folder_state::would_make;
      }
      // Another process may make the folder first, so EEXIST is no failure: what stands there is
      // opened without following links and checked like the rest.
      if (os.mkdir_at(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        *reason = "its folder " + shown + " can't be made: " + std::strerror(errno);
        return folder_state::failed;
      }
      next = open_folder_no_follow(program_context(), folder.get(), name.c_str(), shown);
    }
    if (!next.ok()) {
      *reason = "its folder can't be reached: " + next.reason;
      return folder_state::failed;
    }
    if (const std::string fault = folder_fault(next.fd.get(), shown, item_owner); !fault.empty()) {
      *reason = fault;
      return folder_state::failed;
    }
    // The next name is looked up from this descriptor, so renaming a folder higher up cannot
    // redirect the walk.
    folder = std::move(next.fd);
  }
  *out = std::move(folder);
  return folder_state::opened;
}

// A trash folder, open, and its names.
struct trash_listing {
  unique_fd fd;
  std::vector<std::string> names;
};

}  // namespace

std::vector<journal_item> found_in_trash(const journal_run& run) {
  std::vector<journal_item> found;
  if (!run.ended.empty()) return found;
  std::unordered_set<std::string> recorded;
  for (const journal_item& item : run.items) recorded.insert(item.path);
  std::map<std::string, trash_listing> trashes;
  for (const journal_item& planned : run.planned) {
    if (recorded.count(planned.path) != 0) continue;
    const std::string folder = trash_folder_for(program_context(), planned.path);
    if (folder.empty()) continue;
    // Each trash folder is opened and listed once, however many planned items share it. If it
    // cannot be opened, its names stay empty and those items are not found.
    auto [at, fresh] = trashes.try_emplace(folder);
    trash_listing& trash = at->second;
    if (fresh) {
      trash.fd = std::move(open_trash_folder_for(program_context(), planned.path).fd);
      std::vector<char> listing;
      if (trash.fd.valid()) (void)read_directory(os, trash.fd.get(), &listing);
      for (size_t i = 0; i < listing.size();) {
        entry_type type;
        const char* name;
        i = listing_record(listing.data(), i, &type, &name);
        trash.names.emplace_back(name);
      }
    }
    const std::string base = planned.path.substr(planned.path.rfind('/') + 1);
    for (const std::string& name : trash.names) {
      struct stat st;
      // The name test comes first and spares a stat for unrelated entries; device and inode then
      // decide, so another file with a fitting name is passed over.
      if (!could_be_trash_name(base, name) || os.stat_at(trash.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !is_file(st, file_id{planned.dev, planned.ino}))
        continue;
      journal_item item = planned;
      item.trash_path = folder + "/" + name;
      item.found = true;
      found.push_back(std::move(item));
      break;
    }
  }
  return found;
}

std::string why_not_restorable(const journal_item& item) {
  if (item.action == "deleted") return "deleted, not moved to the trash";
  if (item.action == "thinned") return "thinned: a rewritten file can't be put back";
  if (item.action == "stripped") return "stripped: a rewritten file can't be put back";
  if (item.restored) return "already put back";
  return "";
}

bool put_back(const journal_item& item, const put_back_choice& choice, std::string* reason,
              std::vector<std::string>* made) {
  // Just the last part of trash_path is used: the folder is found afresh from the item's path.
  const std::string name = item.trash_path.substr(item.trash_path.rfind('/') + 1);
  const std::string base = item.path.substr(item.path.rfind('/') + 1);
  opened_folder trash_folder = open_trash_folder_for(program_context(), item.path);
  if (!trash_folder.ok()) {
    *reason = "its trash folder can't be used: " + trash_folder.reason;
    return false;
  }
  unique_fd trash = std::move(trash_folder.fd);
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
  // st still describes the trashed item here, so its owner is the one folder_fault accepts.
  switch (open_holder(item.path, choice, st.st_uid, &holder, reason, made)) {
    case folder_state::failed:
      return false;
    // A folder yet to be made holds nothing, so a dry run has no more to check.
    case folder_state::would_make:
      return true;
    case folder_state::opened:
      break;
  }
  // This lets a dry run see a taken place. A real run also relies on the rename refusing to
  // replace, since something can appear in between.
  if (os.stat_at(holder.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *reason = "something else now stands at its place; it stays in the trash";
    return false;
  }
  if (choice.dry_run) return true;
  if (rename_never_replacing(program_context(), trash.get(), name.c_str(), holder.get(), base.c_str()) != 0) {
    *reason = errno == EEXIST  ? "something else now stands at its place; it stays in the trash"
              : errno == EXDEV ? "its folder is now on another volume than the trash"
                               : std::string("it can't be moved: ") + std::strerror(errno);
    return false;
  }
  // A rename goes by name: what it moved is checked to be the item.
  if (os.stat_at(holder.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_file(st, moved)) return true;
  // What arrived could not be confirmed as the item, so it is sent back under its old trash name,
  // again without replacing; if that fails, the reason says where it was left.
  if (rename_never_replacing(program_context(), holder.get(), base.c_str(), trash.get(), name.c_str()) == 0)
    *reason = "it changed in the trash while it was being put back; it stays there";
  else
    *reason = "it changed in the trash while it was being put back; what took its place now stands at " + item.path;
  return false;
}

}  // namespace pare::ctl
