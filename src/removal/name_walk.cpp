#include "removal/removal.h"
#include "walk/walk.h"

#include <fcntl.h>

namespace pare {
namespace {

bool has_listed_name(const std::vector<const char*>& names, const std::string& path) {
  size_t slash = path.rfind('/');
  // A path without any slash (a bare relative root) is never matched itself.
  return slash != std::string::npos && sorted_list_contains(names, path.c_str() + slash + 1);
}

// Hands every directory whose last component is a listed name to the removal action, whole.
class name_matching : public walk_visitor {
 public:
  name_matching(const context& cx, const name_walk_settings& settings) : cx_(cx), settings_(settings) {}
  walk_step visit(const walk_entry& entry) override {
    if (settings_.on_visit) settings_.on_visit();
    if (settings_.excludes != nullptr && settings_.excludes->contains(entry.path->c_str())) return walk_step::prune;
    // The name is tested before the type, so a root is matched whatever it is.
    if (!has_listed_name(*settings_.names, *entry.path)) return walk_step::proceed;
    settings_.action(cx_, entry.dirfd, entry.name, *entry.path, nullptr);
    return walk_step::prune;
  }

 private:
  const context& cx_;
  const name_walk_settings& settings_;
};

}  // namespace

void name_walk(const context& cx, const char* root, const name_walk_settings& settings) {
  name_walk_at(cx, root_at_path(root), settings);
}

void name_walk_at(const context& cx, const walk_root& root, const name_walk_settings& settings) {
  if (settings.names == nullptr || settings.names->empty()) return;
  name_matching visitor(cx, settings);
  walk_args args{root.dirfd, root.name, root.path};
  // A root that is a link to a directory is followed (unless the run forbids it); nothing below it
  // ever is.
  args.follow_root_link = root.may_follow_link;
  args.directories_only = true;
  args.root_id = root.id;
  args.one_volume = root.one_volume;
  args.visitor = &visitor;
  walk(cx, args);
}

}  // namespace pare
