/*
 * Holds the one set of system calls and builds, on first use, the shared context whose messages go
 * to the system log.
 */
#include "parectl/seam.h"

namespace pare::ctl {
namespace {

class system_log_channel : public quiet_channel {
 public:
  void message(int priority, const std::string& text) override { os.log(priority, text.c_str()); }
};

}  // namespace

os_calls os = os_defaults();

const context& program_context() {
  static system_log_channel channel;
  static directory_budget budget(os);
  static const context cx{os, channel, budget};
  return cx;
}

}  // namespace pare::ctl
