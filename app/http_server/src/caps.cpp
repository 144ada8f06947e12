/*
 * Decides whether one more connection may come in, on two levels. A process-wide count of places,
 * shared by its callers through an atomic, is held under a budget drawn from the descriptor limit.
 * `plan_admission` keeps no state: it weighs one list of open connections against its caps and
 * returns a plan, which the caller carries out.
 */
#include "vornix/http_server/caps.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "vornix/logging/log.hpp"

namespace vornix::http_server {
namespace {

std::atomic<std::size_t> places_taken{0};
std::atomic<bool> shortage_told{false};

} // namespace

std::size_t process_connection_budget() {
  constexpr std::size_t kLeastReserve = 256;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  const std::size_t files = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
  // At least half the descriptors stay for the rest of the program. A limit of 1024 gives 512
  // connections; with 256 the reserve takes everything and the eighth below gives 32.
  const std::size_t reserve = std::max(kLeastReserve, files / 2);
  // A limit too small for any reserve still lets a few connections in: the program could not run otherwise.
  return std::max(files / 8, files > reserve ? files - reserve : 0);
}

bool take_process_place() {
  const std::size_t budget = process_connection_budget();
  // A failed exchange reloads `taken`, so the budget is checked again before each try and two
  // threads cannot both take the last place.
  for (std::size_t taken = places_taken.load(); taken < budget;)
    if (places_taken.compare_exchange_weak(taken, taken + 1)) return true;
  // Told once per process, however often the budget runs out afterwards.
  if (!shortage_told.exchange(true))
    log_info("conexiones", fmt::format("los servidores llegan a su tope de {} conexiones, lo que el límite de descriptores "
                                       "deja libre; las nuevas se rechazan o esperan su turno",
                                       budget));
  return false;
}

// Once per successful `take_process_place`: the count is unsigned, and one return too many at zero
// would wrap it and shut everybody out.
void give_back_process_place() { places_taken.fetch_sub(1); }

std::size_t process_places_taken() { return places_taken.load(); }

AdmissionPlan plan_admission(std::span<const OpenConnection> open, std::string_view peer, const ConnectionCaps& caps) {
  const auto oldest_waiting = [&]() -> std::optional<std::size_t> {
    // The first waiting entry counts as the oldest, so `open` must come in order of arrival. The
    // index in `drop` holds only while that list is unchanged.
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
  if (same_peer >= caps.max_per_peer) {
    if (caps.when_full == WhenFull::refuse) return {};
    // Room for a peer at its own cap comes only from its own waiting connections, not from another
    // peer's.
    const auto it = std::find_if(open.begin(), open.end(), [&](const OpenConnection& c) { return c.waiting && c.peer == peer; });
    if (it == open.end()) return {};
    return {.admit = true, .drop = static_cast<std::size_t>(it - open.begin())};
  }
  const auto waiting = static_cast<std::size_t>(
      std::count_if(open.begin(), open.end(), [](const OpenConnection& c) { return c.waiting; }));
  if (waiting >= caps.max_waiting) return {.admit = true, .drop = oldest_waiting()};
  return {.admit = true};
}

} // namespace vornix::http_server
