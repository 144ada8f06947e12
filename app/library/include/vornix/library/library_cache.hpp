#pragma once

// The short-lived in-memory caches of library pages (24 pages for 8 seconds) and of artists' track
// lists (48 artists for 12 seconds), their shared hit and miss counters and their invalidation.
//
// Entries belong to the library file they were read from and to the cache's generation at the moment
// their read began: invalidate_library_caches starts a new generation, and an entry of an older one, or
// of another library, counts as absent. A lookup that finds the library's rows written since the last
// one (library_rows_version) starts a new generation first, so no writer has to remember to. A lookup under a library other than
// the last one seen (the active library changed) invalidates both caches first. Any thread; the caches take their own short lock,
// never the library database's.
//
// Beside them, the track count and the album summaries in page order, each the last one read: kept while the rows
// stay as they were, whatever the time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {

class Clock;
struct Database;

inline constexpr std::size_t kLibraryPageCacheCapacity = 24;
inline constexpr std::chrono::seconds kLibraryPageCacheTtl{8};
inline constexpr std::size_t kTrackPrefetchCacheCapacity = 48;
inline constexpr std::chrono::seconds kTrackPrefetchCacheTtl{12};

struct CacheLookupCounters {
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
};
// Raised once by every lookup of the page, artist, cover thumbnail and active profile caches.
[[nodiscard]] CacheLookupCounters& cache_lookup_counters();
// hits / (hits + misses); 1.0 before any lookup.
[[nodiscard]] double cache_hit_rate();

// Entries stored in the page and artist caches (expired ones may still count until the next store).
struct LibraryCacheEntries {
  std::size_t pages = 0;
  std::size_t artists = 0;
};
[[nodiscard]] LibraryCacheEntries library_cache_entries();

// The page at (offset, limit), from the cache or read with get_library_page and stored. The caller holds
// the library database's lock and passes the locked handle; limit is already 1..500. The shared page is
// the cache's own, unchanged for as long as anyone holds it.
using SharedTracksPage = std::shared_ptr<const TracksPage>;
[[nodiscard]] Result<SharedTracksPage> get_shared_library_page(Database& db, std::uint64_t offset, std::uint64_t limit);
// The same page without the library's lock, on a read-only handle of the active library's file that the caller
// alone uses meanwhile (LibraryReadHandles::read, which tells whether that file was still the active one at the end).
[[nodiscard]] Result<SharedTracksPage> get_shared_library_page_on_own_handle(Database& reader, std::uint64_t offset,
                                                                             std::uint64_t limit);
// The artist's tracks, from the cache (keyed by the trimmed, lower-cased name) or read with
// get_artist_tracks under the name as given, and stored. The caller holds the lock.
[[nodiscard]] Result<std::vector<Track>> get_cached_artist_tracks(Database& db, std::string_view artist);

// How many tracks the filter leaves (null: all), as count_visible_tracks reads it. Kept for one library and
// filter while the library's rows stay as they were (library_rows_version) and no invalidation came; the caller
// holds the lock.
[[nodiscard]] Result<std::uint64_t> get_cached_track_count(Database& db, const TrackFilter* filter);
// One page of the album summaries (list_album_summaries_page), from every summary in page order kept the same way.
[[nodiscard]] Result<std::vector<AlbumSummary>> get_cached_album_summaries_page(Database& db, std::uint64_t offset,
                                                                                std::uint64_t limit, const TrackFilter* filter);

// The same lookups for a prefetch reading through its own read-only handle of the library: they count as
// lookups, but never decide which library is active, and a page whose read began before the last
// invalidation is not stored.
[[nodiscard]] Result<TracksPage> prefetch_library_page(Database& reader, std::uint64_t offset, std::uint64_t limit);
[[nodiscard]] Result<std::vector<Track>> prefetch_artist_tracks(Database& reader, std::string_view artist);

// Forgets both caches at once. Called after commands that add, delete, move, relink or retag tracks, after
// a section's manual order is stored, by the database check and repair, and when the window loses focus.
void invalidate_library_caches();
// How many times the caches were invalidated in this process.
[[nodiscard]] std::uint64_t library_cache_invalidations();

// The clock of the entries' age (the cover thumbnails' too); the system clock unless a test sets one
// (null restores it).
void set_library_cache_clock(const Clock* clock);

} // namespace vornix
