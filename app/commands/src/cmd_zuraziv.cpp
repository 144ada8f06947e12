// The idle supervisor's command and the start-up wiring of the sentinel's upkeep.

#include "handlers.hpp"
#include "vornix/commands/dispatcher.hpp"
#include "vornix/sentinel/boot_check.hpp"
#include "vornix/zuraziv/supervisor.hpp"

namespace vornix {
namespace cmd {

void touch_playback_activity(Invocation& in) {
  touch_playback_activity_now();
  in.ok_null();
}

void install_zuraziv_workers() {
  register_zuraziv_worker();
  install_sentinel_upkeep();
}

} // namespace cmd
} // namespace vornix
