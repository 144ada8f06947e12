#include "vornix/config/watched_playlists.hpp"

#include <algorithm>
#include <chrono>

namespace vornix {

std::uint32_t clamp_watch_interval(std::uint32_t interval_min) {
  return std::clamp(interval_min, kMinWatchIntervalMin, kMaxWatchIntervalMin);
}

bool playlist_watch_run_due(const PlaylistWatchSchedulerConfig& scheduler, SysTime now) {
  if (!scheduler.enabled) return false;
  if (!scheduler.last_run_at) return true;
  const auto last = parse_rfc3339(*scheduler.last_run_at);
  if (!last) return true;
  // Truncation toward zero at both steps: a stamp in the future gives a negative count.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
  const std::int64_t minutes = secs / 60;
  return minutes >= static_cast<std::int64_t>(clamp_watch_interval(scheduler.interval_min));
}

} // namespace vornix
