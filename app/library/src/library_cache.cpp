/*
 * Keeps recent library reads in memory in two ways. Pages and artist track lists pass through
 * lookup into expiring caches, keyed by library path and request. The track count and the ordered
 * album list sit in one slot each, which kept_read compares with the library, the filter, the row
 * version and the invalidation count. Reads made for commands first note the active library, and a
 * switch empties the caches; prefetch reads leave that step out. A row write ends both kinds:
 * lookup invalidates when the version has moved, while a kept value just stops matching.
 */
#include "vornix/library/library_cache.hpp"
#include "vornix/library/expiring_cache.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "vornix/base/clock.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_writes.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_visibility.hpp"

namespace vornix {
namespace {

// Null stands for the system clock. The pointer is not owned, so a clock set here must live until
// it is replaced.
std::atomic<const Clock*> g_clock{nullptr};

// A page is shared, never copied: one of 200 tracks with their fingerprints is megabytes.
ExpiringCache<SharedTracksPage>& page_cache() {
  static ExpiringCache<SharedTracksPage> cache(kLibraryPageCacheCapacity, kLibraryPageCacheTtl);
  return cache;
}

ExpiringCache<std::vector<Track>>& artist_cache() {
  static ExpiringCache<std::vector<Track>> cache(kTrackPrefetchCacheCapacity, kTrackPrefetchCacheTtl);
  return cache;
}

// The library file the commands last read through; a different one means the active library changed.
void observe_active_library(const std::string& library) {
  static std::mutex mutex;
  static std::string active;
  std::lock_guard lock(mutex);
  if (active == library) return;
  // The first library seen has nothing to end, so only a real switch invalidates. This runs with
  // the mutex held, so the invalidation must not come back into this function.
  if (!active.empty()) invalidate_library_caches();
  active = library;
}

// The limit is part of the key: offset 200 with limit 100 gives "200:100", and the same offset
// with limit 50 is another entry.
std::string page_key(std::uint64_t offset, std::uint64_t limit) { return fmt::format("{}:{}", offset, limit); }

// Case and outer blanks do not make a new entry: " ABBA " and "abba" share one.
std::string artist_key(std::string_view artist) { return unicode_lower(trim_white_space(artist)); }

// Every write of the rows the pages show, by whatever writer, ends what the caches hold: the entries
// are of the generation before it.
void follow_library_writes() {
  static std::atomic<std::uint64_t> seen{0};
  const std::uint64_t now = library_rows_version();
  // The exchange is atomic, so of several threads that meet the same new version, one sees the old
  // value and invalidates.
  if (seen.exchange(now) != now) invalidate_library_caches();
}

// Pending writes are followed before the search, so a hit is not from an older row version seen
// here. The generation is taken before the read and handed to store, which ties the value to the
// state it was read under even if an invalidation lands meanwhile. A failed read is returned and
// nothing is stored.
template <class V, class Read>
Result<V> lookup(ExpiringCache<V>& cache, const std::string& library, std::string key, Read&& read) {
  follow_library_writes();
  if (auto hit = cache.find(library, key, expiring_cache_now())) return std::move(*hit);
  const std::uint64_t generation = cache.generation();
  auto value = TRY(read());
  cache.store(library, std::move(key), value, generation, expiring_cache_now());
  return value;
}

// How the page is read is not part of the key, so a page prefetched on its own handle also serves
// a command that reads under the library lock.
Result<SharedTracksPage> page_lookup(Database& db, std::uint64_t offset, std::uint64_t limit, PageRead read) {
  return lookup(page_cache(), db.path.string(), page_key(offset, limit), [&]() -> Result<SharedTracksPage> {
    return std::make_shared<const TracksPage>(TRY(get_library_page(db, offset, limit, read)));
  });
}

Result<std::vector<Track>> artist_lookup(Database& db, std::string_view artist) {
  return lookup(artist_cache(), db.path.string(), artist_key(artist), [&] { return get_artist_tracks(db, artist); });
}

// The last value read, with what it was read under. A write, an invalidation, another library or another
// filter (the vault hid or showed tracks) each make it absent.
template <class V>
struct KeptRead {
  std::mutex mutex;
  std::string library;
  std::string filter;
  std::uint64_t rows_version = 0;
  std::uint64_t invalidations = 0;
  std::optional<V> value;
};

// The filter's condition and values as one text: two filters that read the same rows give the same text.
std::string filter_key(const TrackFilter* filter) {
  if (filter == nullptr) return {};
  TrackFilterSql f = filter->sql_for("t");
  std::string key = std::move(f.condition);
  // The zero byte before each value keeps the borders apart: the values "ab", "c" and "a", "bc"
  // would otherwise give the same key.
  for (const auto& v : f.values) key.append(1, '\0').append(v);
  return key;
}

} // namespace

SteadyTime expiring_cache_now() {
  const Clock* clock = g_clock.load();
  return clock != nullptr ? clock->steady() : system_clock().steady();
}

CacheLookupCounters& cache_lookup_counters() {
  static CacheLookupCounters counters;
  return counters;
}

double cache_hit_rate() {
  const auto& c = cache_lookup_counters();
  const std::uint64_t hits = c.hits.load();
  const std::uint64_t total = hits + c.misses.load();
  // Before the first lookup the rate is 1.0, which avoids dividing by zero; 3 hits and 1 miss give
  // 0.75.
  return total == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(total);
}

LibraryCacheEntries library_cache_entries() { return {.pages = page_cache().size(), .artists = artist_cache().size()}; }

Result<SharedTracksPage> get_shared_library_page(Database& db, std::uint64_t offset, std::uint64_t limit) {
  observe_active_library(db.path.string());
  return page_lookup(db, offset, limit, PageRead::UnderLibraryLock);
}

Result<SharedTracksPage> get_shared_library_page_on_own_handle(Database& reader, std::uint64_t offset, std::uint64_t limit) {
  observe_active_library(reader.path.string());
  return page_lookup(reader, offset, limit, PageRead::OwnHandle);
}

Result<std::vector<Track>> get_cached_artist_tracks(Database& db, std::string_view artist) {
  observe_active_library(db.path.string());
  return artist_lookup(db, artist);
}

// The active library is not noted here: a late prefetch for a library already left would otherwise
// count as a switch and empty the caches. The caller gets its own copy of the page, while the
// cache keeps the shared one.
Result<TracksPage> prefetch_library_page(Database& reader, std::uint64_t offset, std::uint64_t limit) {
  return *TRY(page_lookup(reader, offset, limit, PageRead::OwnHandle));
}

Result<std::vector<Track>> prefetch_artist_tracks(Database& reader, std::string_view artist) {
  return artist_lookup(reader, artist);
}

namespace {
std::atomic<std::uint64_t> g_invalidations{0};
}

std::uint64_t library_cache_invalidations() { return g_invalidations.load(std::memory_order_relaxed); }

namespace {

// The slot's mutex is not held during the read, so a slow query does not block other callers. Two
// callers that miss together therefore both read, and the later one to finish fills the slot.
template <class V, class Read>
Result<V> kept_read(KeptRead<V>& kept, Database& db, const TrackFilter* filter, Read&& read) {
  observe_active_library(db.path.string());
  std::string library = db.path.string();
  std::string key = filter_key(filter);
  // Both read before the value: a write that lands during the read leaves a version the next call does not match.
  const std::uint64_t version = library_rows_version();
  const std::uint64_t invalidations = library_cache_invalidations();
  {
    std::lock_guard lock(kept.mutex);
    if (kept.value && kept.rows_version == version && kept.invalidations == invalidations && kept.library == library &&
        kept.filter == key)
      return *kept.value;
  }
  V value = TRY(read());
  std::lock_guard lock(kept.mutex);
  kept.library = std::move(library);
  kept.filter = std::move(key);
  kept.rows_version = version;
  kept.invalidations = invalidations;
  kept.value = value;
  return value;
}

} // namespace

Result<std::uint64_t> get_cached_track_count(Database& db, const TrackFilter* filter) {
  // There is one slot for all callers, so two filters used in turn push each other out.
  static KeptRead<std::uint64_t> kept;
  return kept_read(kept, db, filter, [&] { return count_visible_tracks(db, filter); });
}

Result<std::vector<AlbumSummary>> get_cached_album_summaries_page(Database& db, std::uint64_t offset, std::uint64_t limit,
                                                                  const TrackFilter* filter) {
  using Ordered = std::shared_ptr<const std::vector<AlbumSummary>>;
  // The whole ordered list is kept and each page is cut from it, so offset and limit play no part
  // in the match and paging on costs no new query. The shared pointer keeps the list alive for
  // this call even when another thread replaces the slot.
  static KeptRead<Ordered> kept;
  const Ordered ordered = TRY(kept_read(kept, db, filter, [&]() -> Result<Ordered> {
    return std::make_shared<const std::vector<AlbumSummary>>(TRY(list_album_summaries_in_page_order(db, filter)));
  }));
  return album_summaries_page_of(*ordered, offset, limit);
}

void invalidate_library_caches() {
  // This count is what ends the kept reads: their slots are not cleared, they just no longer
  // match. The two expiring caches are emptied directly.
  g_invalidations.fetch_add(1, std::memory_order_relaxed);
  page_cache().invalidate();
  artist_cache().invalidate();
}

void set_library_cache_clock(const Clock* clock) { g_clock.store(clock); }

} // namespace vornix
