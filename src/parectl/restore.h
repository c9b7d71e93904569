// Putting back what a run moved to the trash, through descriptors: only the item that was moved (the
// same device and inode), only where nothing stands now, never through a link.
#pragma once

#include "parectl/journal.h"

#include <string>
#include <vector>

namespace pare::ctl {

struct put_back_choice {
  bool dry_run = false;  // look only
  bool parents = false;  // make the folders that held the item when they are gone
};

// Puts the trashed `item` back at its original path. False with `*reason` (in plain words) when it is
// left where it is. `*made` gets the folders made for it (under dry run: that would be made).
bool put_back(const journal_item& item, const put_back_choice& choice, std::string* reason,
              std::vector<std::string>* made);

// What a run that did not end moved to the trash without recording it (it was killed between the
// move and the record): its planned items that are in their trash now, the very file (device and
// inode) under a name the trash gives it, each marked `found`.
std::vector<journal_item> found_in_trash(const journal_run& run);

// Why a journal's item is not one restore can put back ("deleted, not moved to the trash" ...), or
// "" for an item moved to the trash and not yet put back.
std::string why_not_restorable(const journal_item& item);

}  // namespace pare::ctl
