#include "vornix/library/library_cache.hpp"

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vornix/base/clock.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/database.hpp"

namespace vornix {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::atomic<const Clock*> g_clock{nullptr};

SteadyTime steady_now() {
  const Clock* clock = g_clock.load();
  return clock != nullptr ? clock->steady() : system_clock().steady();
}

// A bounded LRU whose entries live `ttl` from their storing. The generation is the valid-after mark: an
// entry is visible only in the generation its read began in, so invalidation is one atomic increment and
// a read that overlaps it can never be stored as current.
template <class V>
class ExpiringCache {
public:
  ExpiringCache(std::size_t capacity, std::chrono::steady_clock::duration ttl) : capacity_(capacity), ttl_(ttl) {}

  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  void invalidate() { generation_.fetch_add(1); }

  // A copy of the visible entry; counts the lookup.
  std::optional<V> find(const std::string& library, const std::string& key) {
    std::optional<V> out;
    {
      std::lock_guard lock(mutex_);
      auto it = index_.find(key);
      if (it != index_.end() && visible(*it->second, library, steady_now())) {
        order_.splice(order_.begin(), order_, it->second);
        out = it->second->value;
      }
    }
    auto& counters = cache_lookup_counters();
    (out ? counters.hits : counters.misses).fetch_add(1);
    return out;
  }

  // Stores unless an invalidation came after `read_generation`; a stored entry of the key is replaced.
  void store(std::string library, std::string key, V value, std::uint64_t read_generation) {
    if (read_generation != generation()) return;
    const SteadyTime now = steady_now();
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    if (order_.size() >= capacity_) drop_invisible(now);
    while (order_.size() >= capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{.key = std::move(key), .library = std::move(library), .value = std::move(value),
                            .stored_at = now, .generation = read_generation});
    index_.emplace(order_.front().key, order_.begin());
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

private:
  struct Entry {
    std::string key;
    std::string library;
    V value;
    SteadyTime stored_at;
    std::uint64_t generation = 0;
  };

  bool visible(const Entry& e, const std::string& library, SteadyTime now) const {
    return e.generation == generation() && e.library == library && now - e.stored_at < ttl_;
  }

  void drop_invisible(SteadyTime now) {
    const std::uint64_t current = generation();
    for (auto it = order_.begin(); it != order_.end();) {
      if (it->generation != current || now - it->stored_at >= ttl_) {
        index_.erase(it->key);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::size_t capacity_;
  const std::chrono::steady_clock::duration ttl_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mutex_;
  std::list<Entry> order_; // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

ExpiringCache<TracksPage>& page_cache() {
  static ExpiringCache<TracksPage> cache(kLibraryPageCacheCapacity, kLibraryPageCacheTtl);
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
  if (!active.empty()) invalidate_library_caches();
  active = library;
}

std::string page_key(std::uint64_t offset, std::uint64_t limit) { return fmt::format("{}:{}", offset, limit); }

std::string artist_key(std::string_view artist) { return unicode_lower(trim_white_space(artist)); }

template <class V, class Read>
Result<V> lookup(ExpiringCache<V>& cache, const std::string& library, std::string key, Read&& read) {
  if (auto hit = cache.find(library, key)) return std::move(*hit);
  const std::uint64_t generation = cache.generation();
  auto value = TRY(read());
  cache.store(library, std::move(key), value, generation);
  return value;
}

Result<TracksPage> page_lookup(Database& db, std::uint64_t offset, std::uint64_t limit) {
  return lookup(page_cache(), db.path.string(), page_key(offset, limit),
                [&] { return get_library_page(db, offset, limit); });
}

Result<std::vector<Track>> artist_lookup(Database& db, std::string_view artist) {
  return lookup(artist_cache(), db.path.string(), artist_key(artist), [&] { return get_artist_tracks(db, artist); });
}

} // namespace

CacheLookupCounters& cache_lookup_counters() {
  static CacheLookupCounters counters;
  return counters;
}

double cache_hit_rate() {
  const auto& c = cache_lookup_counters();
  const std::uint64_t hits = c.hits.load();
  const std::uint64_t total = hits + c.misses.load();
  return total == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(total);
}

std::size_t library_cache_entries() { return page_cache().size() + artist_cache().size(); }

Result<TracksPage> get_cached_library_page(Database& db, std::uint64_t offset, std::uint64_t limit) {
  observe_active_library(db.path.string());
  return page_lookup(db, offset, limit);
}

Result<std::vector<Track>> get_cached_artist_tracks(Database& db, std::string_view artist) {
  observe_active_library(db.path.string());
  return artist_lookup(db, artist);
}

Result<TracksPage> prefetch_library_page(Database& reader, std::uint64_t offset, std::uint64_t limit) {
  return page_lookup(reader, offset, limit);
}

Result<std::vector<Track>> prefetch_artist_tracks(Database& reader, std::string_view artist) {
  return artist_lookup(reader, artist);
}

void invalidate_library_caches() {
  page_cache().invalidate();
  artist_cache().invalidate();
}

void set_library_cache_clock(const Clock* clock) { g_clock.store(clock); }

} // namespace vornix
