// What kind of machine this is, for what only it can answer.
#pragma once

namespace pare {

// True on a Mac with Apple silicon (also when this program runs translated there), false on an Intel
// Mac. Elsewhere, true on a 64-bit ARM machine.
bool host_is_apple_silicon();

}  // namespace pare
