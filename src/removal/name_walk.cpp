#include "removal/removal.h"
#include "run/options.h"
#include "walk/walk.h"

#include <fcntl.h>

namespace pare {
namespace {

bool has_listed_name(const std::string& path) {
  size_t slash = path.rfind('/');
  // A path without any slash (a bare relative root) is never matched itself.
  return slash != std::string::npos && sorted_list_contains(options.names, path.c_str() + slash + 1);
}

// Hands every directory whose last component is a listed name to the removal action, whole.
class name_matching : public walk_visitor {
 public:
  walk_step visit(walk_entry& entry) override {
    if (options.excludes.contains(entry.path->c_str())) return walk_step::prune;
    // The name is tested before the type, so a root is matched whatever it is.
    if (!has_listed_name(*entry.path)) return walk_step::proceed;
    options.removal_action(entry.dirfd, entry.name, *entry.path);
    return walk_step::prune;
  }
};

}  // namespace

void name_walk(const char* root) {
  name_matching visitor;
  walk_args args{AT_FDCWD, root, root};
  // A root that is a link to a directory is followed; nothing below it ever is.
  args.follow_root_link = true;
  args.directories_only = true;
  args.visitor = &visitor;
  walk(args);
}

}  // namespace pare
