#include "vornix/http_server/caps.hpp"

#include <algorithm>

namespace vornix::http_server {

AdmissionPlan plan_admission(std::span<const OpenConnection> open, std::string_view peer, const ConnectionCaps& caps) {
  const auto oldest_waiting = [&]() -> std::optional<std::size_t> {
    const auto it = std::find_if(open.begin(), open.end(), [](const OpenConnection& c) { return c.waiting; });
    if (it == open.end()) return std::nullopt;
    return static_cast<std::size_t>(it - open.begin());
  };
  using WhenFull = ConnectionCaps::WhenFull;
  if (open.size() >= caps.max_open) {
    if (caps.when_full == WhenFull::refuse) return {};
    const auto drop = oldest_waiting();
    if (!drop) return {.admit = caps.when_full == WhenFull::make_room_or_admit};
    return {.admit = true, .drop = drop};
  }
  const auto same_peer = static_cast<std::size_t>(
      std::count_if(open.begin(), open.end(), [&](const OpenConnection& c) { return c.peer == peer; }));
  if (same_peer >= caps.max_per_peer) return {};
  const auto waiting = static_cast<std::size_t>(
      std::count_if(open.begin(), open.end(), [](const OpenConnection& c) { return c.waiting; }));
  if (waiting >= caps.max_waiting) return {.admit = true, .drop = oldest_waiting()};
  return {.admit = true};
}

} // namespace vornix::http_server
