/*
 * Puts a command into the engine's bounded queue, retrying while it is full until a deadline
 * passes, and turns the last outcome into a Status.
 */
#include "vornix/oxe_engine/channel.hpp"

#include <string>

namespace vornix {

TrySendResult send_until_deadline(OxeCommandSender& sender, OxeCommand& cmd, const OxeSendOptions& options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  const auto deadline = clock.steady() + options.deadline;
  for (;;) {
    const TrySendResult r = sender.try_send(cmd);
    // Waiting can only cure a full queue, so any other outcome ends the loop at once.
    if (r != TrySendResult::Full) return r;
    // Tested after the attempt, so a zero deadline still gets one try.
    if (clock.steady() >= deadline) return r;
    clock.sleep_for(options.retry);
  }
}

std::string_view send_failure_text(TrySendResult r) {
  return r == TrySendResult::Full ? kOxeBusy : kOxeDisconnected;
}

Status send_with_deadline(OxeCommandSender& sender, OxeCommand cmd, const OxeSendOptions& options) {
  const TrySendResult r = send_until_deadline(sender, cmd, options);
  if (r == TrySendResult::Sent) return {};
  return fail(std::string(send_failure_text(r)));
}

} // namespace vornix
