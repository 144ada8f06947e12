#pragma once

// The audio engine: one command channel, one shared status record and one thread,
// "vornix-oxe-audio", that owns the output, its sink and the decode-ahead buffers.
//
// The application uses the process-wide engine through the free functions of channel.hpp and
// status.hpp; tests make their own OxeEngine with fake clocks and virtual output hosts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/buffer_decode_ahead.hpp"
#include "vornix/oxe_engine/buffer_playback.hpp"
#include "vornix/oxe_engine/channel.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace vornix {

inline constexpr std::string_view kAudioThreadName = "vornix-oxe-audio";

// The edges the engine talks to; the defaults are the real ones. Output operations already go
// through the process-wide audio host (install_audio_host), so tests usually keep these and
// install a Null or File host instead.
struct OxeEngineBackends {
  std::function<Result<OxeOutput>()> open_output;
  std::function<OutputSwitchResult(std::optional<OxeOutput>, std::optional<std::string>, bool, std::uint32_t,
                                   std::uint32_t)>
      switch_output;
  std::function<float()> measured_latency_ms;
  // Whether the output opened for a device id is to move for the preferred device (preferred_output_move).
  std::function<PreferredOutputMove(const std::optional<std::string>&)> preferred_move;
  BufferDecoderOpener open_decoder;
  // The seek index a new buffer of this file starts with (the process-wide cache by default).
  std::function<std::shared_ptr<const SeekIndex>(const std::filesystem::path&)> seek_index;
};
[[nodiscard]] OxeEngineBackends real_oxe_backends();

struct OxeEngineOptions {
  OxeEngineBackends backends = real_oxe_backends();
  // The audio thread's clock: fades, drains, time to audio, the periodic refresh, activity stamps.
  const Clock* clock = nullptr;
  // The senders' clock: retry sleeps and deadlines of sends, the play request's polling.
  const Clock* caller_clock = nullptr;
  std::chrono::nanoseconds send_deadline = std::chrono::milliseconds(1800);
  std::chrono::nanoseconds send_retry = std::chrono::milliseconds(8);
  std::chrono::nanoseconds play_deadline = std::chrono::seconds(8);
  std::chrono::nanoseconds play_poll = std::chrono::milliseconds(12);
  // The thread refreshes position, duration and end of track this often, messages or not.
  std::chrono::nanoseconds refresh_interval = std::chrono::milliseconds(50);
  // With nothing to play for this long (the thread's clock), the output is closed so that the device
  // can rest; the next play opens it again.
  std::chrono::nanoseconds output_idle_close = std::chrono::seconds(8);
  // While an output is open, this often (the thread's clock) the thread looks whether the chosen device
  // is where the output is: it goes back to a chosen device that is connected again.
  std::chrono::nanoseconds output_device_watch = std::chrono::seconds(1);
  // Playback failure records; the process-wide black-box writer when empty.
  OxeBlackboxWriter blackbox;
  // Breadcrumb writer (tag, message); the process log by default.
  std::function<void(std::string_view, std::string_view)> breadcrumb;
  // Starts the audio thread; spawn_named when empty.
  ThreadStarter start_thread;
  // Pin the thread to the second processor and raise its priority (best effort).
  bool realtime_placement = true;
};

class OxeEngine {
public:
  explicit OxeEngine(OxeEngineOptions options = {});
  // Disconnects the channel and waits for the thread to release its output and end.
  ~OxeEngine();
  OxeEngine(const OxeEngine&) = delete;
  OxeEngine& operator=(const OxeEngine&) = delete;

  // Any thread. Creates the status record and the channel on the first call and starts the audio
  // thread unless one runs. A restart after the thread ended takes over the channel (queued
  // messages of the dead thread are dropped) and keeps the status record.
  void spawn();
  // Any thread. kOxeNotInitialised before the first spawn; kOxeBusy when the queue stayed full for
  // the deadline; kOxeDisconnected when the thread is gone and a restart did not take the message.
  [[nodiscard]] Status send(OxeCommand cmd);
  // At exit: the thread ends its loop (the output closes) and is waited for up to `bound`; no later
  // message or spawn starts another. False when it still runs then (a device stuck in its own calls).
  [[nodiscard]] bool stop(std::chrono::milliseconds bound);
  [[nodiscard]] bool started() const { return running_.load() != 0; }
  // Null before the first spawn.
  [[nodiscard]] std::shared_ptr<OxeStatusCell> status_cell() const;
  // The default snapshot before the first spawn.
  [[nodiscard]] OxeStatus snapshot() const;

  [[nodiscard]] const OxeEngineOptions& options() const { return options_; }
  [[nodiscard]] const Clock& clock() const;
  [[nodiscard]] const Clock& caller_clock() const;

private:
  void thread_main(OxeCommandReceiver receiver, std::shared_ptr<OxeStatusCell> status, std::uint64_t generation);
  // With spawn_mutex_ held: a new channel and thread unless one runs.
  void spawn_locked();
  // Replaces a thread whose channel `dead` lost its receiver, unless another caller already did.
  void restart_after(const OxeCommandSender& dead);

  OxeEngineOptions options_;
  // The generation of the running thread, 0 while none runs. A thread clears it only while it is
  // still its own, so an ending thread never hides its successor.
  std::atomic<std::uint64_t> running_{0};
  std::uint64_t generations_ = 0; // under spawn_mutex_
  mutable std::mutex mutex_; // guards the cells below; never held while sending or joining
  std::shared_ptr<OxeStatusCell> status_;
  std::optional<OxeCommandSender> sender_;
  std::jthread thread_;
  std::jthread retired_;   // a replaced thread finishing its last lines; joined later
  std::mutex spawn_mutex_; // serialises spawns so a restart joins the old thread once
  bool stopped_ = false;   // under spawn_mutex_
};

// The process's engine: created on first use, never destroyed.
[[nodiscard]] OxeEngine& process_oxe_engine();

// The body of "vornix-oxe-audio": runs until every sender is gone; returns at once when no output
// opens. Exposed for the thread wrapper of the engine.
void oxe_audio_thread_main(OxeCommandReceiver receiver, const std::shared_ptr<OxeStatusCell>& status,
                           const OxeEngineOptions& options);

} // namespace vornix
