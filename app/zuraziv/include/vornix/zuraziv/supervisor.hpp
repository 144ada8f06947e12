#pragma once

// The idle supervisor: once a minute ("vornix-zuraziv-tick") it looks at the audio engine, and after
// ten minutes without playback the supervisor ("vornix-zuraziv") makes one maintenance cycle: WAL
// checkpoint, cache flush of the active profile, the engine's preloaded tracks dropped, a Stop when
// the engine still says active, an idle party stopped, and one line in the peripheral log. It never
// waits for the library or the party slot: both are only tried.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/clock.hpp"

namespace vornix {

class Application;
struct AppState;
class PartyServer;

inline constexpr std::chrono::milliseconds kZurazivIdleLimit{600'000};
inline constexpr std::chrono::seconds kZurazivTick{60};
inline constexpr std::string_view kZurazivCycleRecovered = "ciclo recuperado tras excepción (metadatos o red)";
inline constexpr std::string_view kZurazivRestart = "subproceso abortado; reinicio sin tocar el núcleo de audio";

// Wall-clock ms of the last sign of playback (the engine's own stamp); 0 until set.
[[nodiscard]] std::atomic<std::uint64_t>& last_playback_activity_ms();
// Stores now in last_playback_activity_ms.
void touch_playback_activity_now(const Clock& clock = system_clock());
// The supervisor's start-once flag; cleared when it ends in an orderly way.
[[nodiscard]] std::atomic<bool>& zuraziv_started();

// A bounded channel of ticks with room for one.
class TickChannel {
public:
  enum class Send { Sent, Full, Closed };
  Send try_send();
  // Blocks for a tick; false once the channel is closed and empty.
  bool receive();
  void close();

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool closed_ = false;
};

struct EngineReading {
  bool active = false;
  bool crossfading = false;
};

// The outside the supervisor touches; empty members take the real ones.
struct ZurazivSeams {
  const Clock* clock = nullptr;
  std::chrono::nanoseconds tick = kZurazivTick;
  const std::atomic<bool>* shutting_down = nullptr; // the application's flag when null
  std::function<EngineReading()> engine_status;
  std::function<void()> clear_preload;
  std::function<void()> send_stop;
  std::function<void(std::string_view tag, std::string_view message)> peripheral;
  // Stops the party server when it runs without clients and the party runtime is idle; true when it
  // did. Called with the party slot held; empty: never stopped.
  std::function<bool(const std::shared_ptr<PartyServer>&)> stop_idle_party;
  // Runs when a cycle begins its work, before the library lock (tests make a cycle fail through it).
  std::function<void()> before_cycle;
};
// The process's hooks of the party side (the party module installs them).
void set_zuraziv_party_stop(std::function<bool(const std::shared_ptr<PartyServer>&)> stop);

struct ZurazivCycle {
  bool maintained = false;          // the cycle did its work (the silence clock was reset)
  std::vector<std::string> actions; // "wal_checkpoint", "cache_flush", "oxe_stop", "party_stop"
};

// One tick's cycle.
ZurazivCycle run_zuraziv_cycle(AppState& state, const ZurazivSeams& seams = {});

// The ticker's body: a tick every interval without waiting, until shutdown or the channel closes.
void zuraziv_ticker(TickChannel& channel, const ZurazivSeams& seams = {});
// The supervisor's body; returns at shutdown (or when its ticker could not start).
void zuraziv_supervisor(const std::shared_ptr<Application>& app, const ZurazivSeams& seams = {});

// Registers the background group's "zuraziv" step: the silence clock starts now, and the supervisor
// thread starts once per process.
void register_zuraziv_worker();

} // namespace vornix
