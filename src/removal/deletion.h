// The deletion walk's visitor, shared by delete_item_at and the deletion workers (workers.cpp), so
// that both remove and report every entry alike.
#pragma once

#include "walk/walk.h"

#include <string>

namespace pare {

// Removes (or, under dry run, only reports) each entry, children before their directory. The walk
// reads a directory's whole listing before this removes the first of its entries.
class deletion : public walk_visitor {
 public:
  deletion(const context& cx, bool dry_run) : cx_(cx), dry_run_(dry_run) {}
  walk_step visit(const walk_entry& entry) override;
  // Tried even when the directory could not be listed: an empty one still goes.
  void leave(const walk_entry& entry) override;

 protected:
  const context& cx_;

 private:
  void remove_directory(const walk_entry& entry);
  void report(const walk_entry& entry);
  bool dry_run_;
};

// The walk delete_item_at makes over the entry `name` under `dirfd`, for `visitor`.
walk_args deletion_walk_args(int dirfd, const char* name, const std::string& path, const file_id* expected, bool whole,
                             bool one_volume, walk_visitor* visitor);

// The folder holding the last component of `path`, by its text ("." for a bare name).
std::string holder_of(const std::string& path);

}  // namespace pare
