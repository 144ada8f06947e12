#pragma once

// The active-profile cache: the library's local profile row kept for 3 seconds after each read, so
// that repeated get_profile calls cost no query. One process-wide cache, created on first use.
// Any thread; fills are serialised by the caller's database lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/db/profile_store.hpp"

namespace vornix {

struct Database;

inline constexpr std::string_view kActiveProfileCacheKey = "active_profile";
inline constexpr std::size_t kActiveProfileCacheCapacity = 8;
inline constexpr std::chrono::seconds kActiveProfileCacheTtl{3};

// The process-wide hit and miss counters shared by the in-memory caches; never reset.
[[nodiscard]] std::atomic<std::uint64_t>& cache_hit_counter();
[[nodiscard]] std::atomic<std::uint64_t>& cache_miss_counter();

// A live entry (filled less than 3 s ago): a copy of it, no query, one hit. Otherwise one miss, the
// row read with get_local_profile (an empty table is cached too) and stored. A failed read is
// returned unchanged and stores nothing. The caller holds the database lock.
[[nodiscard]] Result<std::optional<LocalProfile>> get_cached_profile(Database& db, const Clock& clock = system_clock());
// Removes the entry, if any. Cannot fail.
void invalidate_cached_profile();
// Entries held, live or expired (for the engine's status report).
[[nodiscard]] std::size_t cached_profile_entry_count();

} // namespace vornix
