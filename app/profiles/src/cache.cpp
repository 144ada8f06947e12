/*
 * Keeps the active profile's database row in a process-wide map for a short time, so that repeated
 * lookups skip the query. A lookup inside the entry's lifetime returns the stored copy; a later
 * one reads the database and stores what it finds. Commands that change the row drop the entry,
 * which makes the next lookup read it afresh.
 */
#include "vornix/profiles/cache.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "vornix/profiles/private_names.hpp"

namespace vornix {

namespace {

struct CacheEntry {
  // Empty when the library has no profile row; that answer is cached too and counts as a hit.
  std::optional<LocalProfile> value;
  std::chrono::steady_clock::time_point inserted;
};

struct ActiveProfileCache {
  std::mutex mutex;
  std::map<std::string, CacheEntry, std::less<>> entries;
};

ActiveProfileCache& cache() {
  static ActiveProfileCache instance; // created once, safe against concurrent first use
  return instance;
}

} // namespace

std::atomic<std::uint64_t>& cache_hit_counter() {
  static std::atomic<std::uint64_t> hits{0};
  return hits;
}

std::atomic<std::uint64_t>& cache_miss_counter() {
  static std::atomic<std::uint64_t> misses{0};
  return misses;
}

Result<std::optional<LocalProfile>> get_cached_profile(Database& db, const Clock& clock) {
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    auto it = c.entries.find(kActiveProfileCacheKey);
    // An entry exactly as old as the lifetime is already a miss, which agrees with the >= of the
    // sweep below.
    if (it != c.entries.end() && clock.steady() - it->second.inserted < kActiveProfileCacheTtl) {
      cache_hit_counter().fetch_add(1, std::memory_order_relaxed);
      return it->second.value;
    }
  }
  cache_miss_counter().fetch_add(1, std::memory_order_relaxed);
  // The query runs with the mutex released, so a slow read does not block other callers. An error
  // returns here, before the insert, and is therefore not cached.
  auto row = TRY(get_local_profile(db));
  if (row) note_profile_name(row->display_name);
  std::lock_guard lock(c.mutex);
  // Expired entries are swept here; only one key is ever used, so capacity is never reached.
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    if (clock.steady() - it->second.inserted >= kActiveProfileCacheTtl) it = c.entries.erase(it);
    else ++it;
  }
  if (c.entries.size() >= kActiveProfileCacheCapacity) c.entries.erase(c.entries.begin());
  c.entries.insert_or_assign(std::string(kActiveProfileCacheKey), CacheEntry{.value = row, .inserted = clock.steady()});
  return row;
}

void invalidate_cached_profile() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.erase(std::string(kActiveProfileCacheKey));
}

std::size_t cached_profile_entry_count() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  return c.entries.size();
}

} // namespace vornix
