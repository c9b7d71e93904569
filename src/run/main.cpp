#include "platform/os.h"
#include "run/records.h"
#include "run/run.h"

#include <signal.h>

int main(int argc, char** argv) {
  pare::prepare_standard_descriptors();
  // A reader that goes away must not kill the run halfway through a rewrite: failed record writes
  // are simply not reported.
  ::signal(SIGPIPE, SIG_IGN);
  pare::raise_open_file_limit();
  return pare::run_tool(argc, argv);
}
