#pragma once

// The process-wide command channel of the audio engine. Any thread queues an OxeCommand; the one
// thread "vornix-oxe-audio" handles them in queue order. A successful send only means "queued":
// outcomes are read from the status (status.hpp).

#include <chrono>
#include <cstddef>
#include <string_view>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/oxe_engine/channel_command.hpp"
#include "vornix/oxe_engine/channel_queue.hpp"

namespace vornix {

inline constexpr std::size_t kOxeChannelCapacity = 64;
inline constexpr std::string_view kOxeNotInitialised = "OXE no inicializado";
inline constexpr std::string_view kOxeBusy = "Motor de audio ocupado";
inline constexpr std::string_view kOxeDisconnected = "Hilo OXE desconectado";

using OxeCommandSender = ChannelSender<OxeCommand>;
using OxeCommandReceiver = ChannelReceiver<OxeCommand>;

struct OxeSendOptions {
  const Clock* clock = nullptr; // the real clocks when null
  std::chrono::nanoseconds deadline = std::chrono::milliseconds(1800);
  std::chrono::nanoseconds retry = std::chrono::milliseconds(8);
};

// Queues `cmd`, retrying every 8 ms while the queue is full, for at most 1.8 s. Full means the
// queue stayed full; on Full or Disconnected the message is left in `cmd`.
[[nodiscard]] TrySendResult send_until_deadline(OxeCommandSender& sender, OxeCommand& cmd, const OxeSendOptions& options = {});
// The same, as a result: kOxeBusy or kOxeDisconnected; the message is then dropped.
[[nodiscard]] Status send_with_deadline(OxeCommandSender& sender, OxeCommand cmd, const OxeSendOptions& options = {});
// The caller-facing text of a failed send.
[[nodiscard]] std::string_view send_failure_text(TrySendResult r);

// Any thread. Queues `cmd` for the process's audio thread. Fails with kOxeNotInitialised before the
// first spawn_audio_engine_thread. When the audio thread has died, the send starts a fresh one
// (which takes over the channel) and queues the message there.
[[nodiscard]] Status send_oxe_command(OxeCommand cmd);

// Any thread. Makes sure the process's channel, status record and audio thread exist; a thread that
// cannot be created is recorded under "thread_spawn" and the call returns anyway.
void spawn_audio_engine_thread();

// True from a start request until the audio thread ends.
[[nodiscard]] bool oxe_engine_started();

} // namespace vornix
