/*
 * Two threads share a one-slot tick channel: the ticker fills it at a fixed interval and the
 * supervisor empties it, running a cycle for a tick it receives. A cycle compares the clock with a
 * process-wide playback stamp and either refreshes the stamp, leaves it alone, or does the
 * maintenance and resets it at the end. Closing the channel is what lets the thread at the other
 * end finish, so each round of the supervisor makes a new channel and joins its ticker before it
 * goes on.
 */
#include "vornix/zuraziv/supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/oxe_engine/channel.hpp"
#include "vornix/oxe_engine/gain.hpp"
#include "vornix/oxe_engine/status.hpp"
#include "vornix/sentinel/cache_flush.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {

namespace {

Guarded<std::function<bool(const std::shared_ptr<PartyServer>&)>>& party_stop_slot() {
  static Guarded<std::function<bool(const std::shared_ptr<PartyServer>&)>> slot;
  return slot;
}

// Times before 1970 become 0; cast straight to unsigned, a negative value would turn into a huge
// stamp.
std::uint64_t now_ms(const Clock& clock) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(unix_millis(clock.now()), 0));
}

const Clock& clock_of(const ZurazivSeams& s) { return s.clock != nullptr ? *s.clock : system_clock(); }
const std::atomic<bool>& stopping_of(const ZurazivSeams& s) {
  return s.shutting_down != nullptr ? *s.shutting_down : shutting_down_flag();
}
void peripheral(const ZurazivSeams& s, std::string_view tag, std::string_view message) {
  if (s.peripheral) s.peripheral(tag, message);
  else log_peripheral(tag, message);
}

} // namespace

std::atomic<std::uint64_t>& last_playback_activity_ms() { return playback_activity_ms(); }

void touch_playback_activity_now(const Clock& clock) { last_playback_activity_ms().store(now_ms(clock)); }

std::atomic<bool>& zuraziv_started() {
  static std::atomic<bool> started{false};
  return started;
}

void set_zuraziv_party_stop(std::function<bool(const std::shared_ptr<PartyServer>&)> stop) {
  (void)party_stop_slot().with([&](auto& f) { f = std::move(stop); });
}

// ---- the tick channel ----

TickChannel::Send TickChannel::try_send() {
  std::lock_guard lock(mutex_);
  if (closed_) return Send::Closed;
  // A waiting tick absorbs the new one, so a long cycle is followed by one queued tick and not by
  // a burst.
  if (pending_) return Send::Full;
  pending_ = true;
  changed_.notify_all();
  return Send::Sent;
}

bool TickChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pending_ || closed_; });
  // Tests the tick and not closed_: a tick sent before the close is still delivered once, and the
  // call after it returns false.
  if (!pending_) return false;
  pending_ = false;
  return true;
}

void TickChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

// ---- one cycle ----

ZurazivCycle run_zuraziv_cycle(AppState& state, const ZurazivSeams& seams) {
  const Clock& clock = clock_of(seams);
  ZurazivCycle out;
  EngineReading engine;
  if (seams.engine_status) {
    engine = seams.engine_status();
  } else {
    const auto status = oxe_status_snapshot();
    engine = {.active = status.active, .crossfading = status.crossfading};
  }
  const auto now = now_ms(clock);
  // A crossfading engine does not count as playing, so it falls through to the silence check with
  // the old stamp.
  if (engine.active && !engine.crossfading) {
    last_playback_activity_ms().store(now);
    return out;
  }
  const auto last = last_playback_activity_ms().load();
  // A stamp ahead of the clock, as after the clock is set back, gives 0 instead of wrapping round.
  const std::uint64_t idle = now > last ? now - last : 0;
  if (idle < static_cast<std::uint64_t>(kZurazivIdleLimit.count())) return out;

  if (seams.before_cycle) seams.before_cycle();
  // The active profile's folder, flushed against that profile's library.
  const auto folder = active_data_dir(state);
  {
    auto guard = state.db->try_lock();
    // The stamp is untouched on this path, so the silence keeps growing and the next tick gets
    // here again.
    if (!guard) return out; // busy (or poisoned): the next tick tries again, the clock still running
    (void)checkpoint_wal(**guard);
    out.actions.emplace_back("wal_checkpoint");
    auto flushed = flush_sentinel_cache(folder, **guard, clock);
    if (!flushed) {
      peripheral(seams, "zuraziv", flushed.error().to_string());
      // The checkpoint has already run, but the caller sees an empty list: actions are reported
      // only for a cycle that was completed.
      out.actions.clear();
      return out;
    }
    if (*flushed > 0) out.actions.emplace_back("cache_flush");
  }
  // The library guard has ended with its block, so the steps from here on do not hold up other
  // users of the library.
  if (seams.clear_preload) seams.clear_preload();
  else clear_oxe_preload_cache();
  // Plain playback returned earlier, so active here means active and crossfading.
  if (engine.active) {
    if (seams.send_stop) seams.send_stop();
    else (void)send_oxe_command(OxeCommand{OxeCommand::Stop{}});
    out.actions.emplace_back("oxe_stop");
  }
  std::function<bool(const std::shared_ptr<PartyServer>&)> stop_party = seams.stop_idle_party;
  if (!stop_party)
    if (auto held = party_stop_slot().with([](auto& f) { return f; })) stop_party = *held;
  if (auto slot = state.party_server.try_lock(); slot && **slot && stop_party && stop_party(**slot))
    out.actions.emplace_back("party_stop");
  // Reads the clock anew: the next ten minutes count from the end of the work, not from its start.
  last_playback_activity_ms().store(now_ms(clock));

  std::string joined;
  for (const auto& a : out.actions) joined += (joined.empty() ? "" : ", ") + a;
  peripheral(seams, "zuraziv", fmt::format("idle gc tras {} min silencio: {}", idle / 60'000, joined));
  out.maintained = true;
  return out;
}

// ---- the threads ----

void zuraziv_ticker(TickChannel& channel, const ZurazivSeams& seams) {
  const Clock& clock = clock_of(seams);
  const auto& stopping = stopping_of(seams);
  constexpr std::chrono::nanoseconds kSlice = std::chrono::seconds{1};
  while (!stopping.load()) {
    // In one-second slices: a shutdown ends the wait, and the supervisor waiting on this tick, early.
    for (auto left = seams.tick; left.count() > 0 && !stopping.load(); left -= std::min(left, kSlice))
      clock.sleep_for(std::min(left, kSlice));
    if (stopping.load()) break;
    // Full is not an error here: the supervisor has yet to take the previous tick.
    if (channel.try_send() == TickChannel::Send::Closed) break;
  }
  channel.close();
}

void zuraziv_supervisor(const std::shared_ptr<Application>& app, const ZurazivSeams& seams) {
  const auto& stopping = stopping_of(seams);
  while (!stopping.load()) {
    auto channel = std::make_shared<TickChannel>();
    auto ticker = spawn_worker_thread("vornix-zuraziv-tick",
                                      [channel, seams](std::stop_token) { zuraziv_ticker(*channel, seams); });
    // Without a ticker nobody would ever send or close; closing here makes receive return false at
    // once instead of blocking for good.
    if (!ticker) channel->close();
    bool broke = false;
    try {
      while (!stopping.load() && channel->receive()) {
        try {
          if (auto state = app->try_state()) (void)run_zuraziv_cycle(*state, seams);
        } catch (...) {
          peripheral(seams, "zuraziv", kZurazivCycleRecovered);
        }
      }
    } catch (...) {
      broke = true;
    }
    // Must come before the join: outside a shutdown the ticker ends only when its next try_send
    // finds the channel closed, which can take a whole tick.
    channel->close();
    if (ticker && ticker->joinable()) ticker->join();
    // Only an exception that escaped the receive loop leads to a new round, for example one thrown
    // while logging a failed cycle.
    if (!ticker || !broke || stopping.load()) break;
    peripheral(seams, "zuraziv:restart", kZurazivRestart);
    clock_of(seams).sleep_for(std::chrono::seconds{2});
  }
  zuraziv_started().store(false);
}

void register_zuraziv_worker() {
  set_background_worker("zuraziv", [](const std::shared_ptr<Application>& app) {
    touch_playback_activity_now();
    // exchange tests and sets in one step, so two calls at once cannot both start a thread.
    if (zuraziv_started().exchange(true)) return;
    auto thread = spawn_worker_thread("vornix-zuraziv", [app](std::stop_token) { zuraziv_supervisor(app); });
    if (!thread) {
      zuraziv_started().store(false);
      return;
    }
    app->keep_thread(std::move(*thread));
  });
}

} // namespace vornix
