// The front end's own calls to the system, and the context in which it runs the library's code.
#pragma once

#include "platform/os.h"
#include "walk/context.h"

namespace pare::ctl {

// The calls the front end makes, one set for the program: its defaults are the system's; tests
// replace some.
extern os_calls os;

// The context of the library's code outside the plan (the journal's trash folders, restore): the
// calls above, messages to the system log as the helper's would go, no records and no stop. The
// plan makes a context of its own, which keeps what is logged for the plan to show.
const context& program_context();

}  // namespace pare::ctl
