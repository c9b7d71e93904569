#include "platform/cleanup.h"
#include "platform/os.h"
#include "walk/context.h"
#include "walk/records.h"
#include "pare/run.h"

#include <signal.h>

int main(int argc, char** argv) {
  // The one set of system calls, the one channel and the one budget of the run, handed down.
  const pare::os_calls os = pare::os_defaults();
  pare::standard_channel channel(os);
  pare::directory_budget budget(os);
  const pare::context cx{os, channel, budget};
  channel.prepare_standard_descriptors();
  // A reader that goes away must not kill the run halfway through a rewrite: failed record writes
  // are simply not reported.
  ::signal(SIGPIPE, SIG_IGN);
  // Told to end in the middle of a rewrite or a strip, the tool removes what it made first.
  pare::cleanup_install_signal_handlers();
  pare::raise_open_file_limit(os);
  return pare::run_tool(cx, &channel, argc, argv);
}
