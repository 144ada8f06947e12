#pragma once

// The bounded cache with expiry behind the library caches and the cover thumbnails.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "vornix/library/library_cache.hpp"

namespace vornix {

using SteadyTime = std::chrono::steady_clock::time_point;

// The time the entries of every cache with expiry age by: the system's steady clock unless a test set
// one with set_library_cache_clock.
[[nodiscard]] SteadyTime expiring_cache_now();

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
  std::optional<V> find(const std::string& library, const std::string& key, SteadyTime now) {
    std::optional<V> out;
    {
      std::lock_guard lock(mutex_);
      auto it = index_.find(key);
      if (it != index_.end() && visible(*it->second, library, now)) {
        order_.splice(order_.begin(), order_, it->second);
        out = it->second->value;
      }
    }
    auto& counters = cache_lookup_counters();
    (out ? counters.hits : counters.misses).fetch_add(1);
    return out;
  }

  // Stores unless an invalidation came after `read_generation`; a stored entry of the key is replaced.
  void store(std::string library, std::string key, V value, std::uint64_t read_generation, SteadyTime now) {
    if (read_generation != generation()) return;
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
    order_.push_front(Entry{.key = std::move(key),
                            .library = std::move(library),
                            .value = std::move(value),
                            .stored_at = now,
                            .generation = read_generation});
    index_.emplace(order_.front().key, order_.begin());
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

  // Entries still visible at `now` (of the current generation and not expired), whatever their library.
  [[nodiscard]] std::size_t live_size(SteadyTime now) const {
    const std::uint64_t current = generation();
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(order_, [&](const Entry& e) { return e.generation == current && now - e.stored_at < ttl_; }));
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

} // namespace vornix
