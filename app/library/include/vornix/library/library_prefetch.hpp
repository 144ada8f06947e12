#pragma once

// The "vornix-l1-prefetch" threads: after a library page or an artist's tracks were served, one
// short-lived idle-priority thread reads the neighbouring pages (or the neighbouring artists) into the
// caches. It never takes the library database's lock: it opens its own read-only handle of the library
// file the command read, so a warm-up never delays a command.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kPrefetchThreadName = "vornix-l1-prefetch";
inline constexpr int kEcoTier = 2;

// The page just served and the library file it came from (taken while the command held the lock).
struct PagePrefetch {
  std::filesystem::path library;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// The artist as the command used it (trimmed, case kept) and the library file.
struct ArtistPrefetch {
  std::filesystem::path library;
  std::string artist;
};

// What a start depends on outside the library: the performance tier in effect (2, eco or minimal: no
// thread) and how a named thread is started. Empty members use tier 1 and a detached std::thread.
struct PrefetchHooks {
  std::function<int()> effective_tier;
  std::function<Status(std::string name, std::function<void()> body)> spawn;
};
// Replaces the process-wide hooks (tests; the desktop integration's tier once it exists). Any thread.
void set_prefetch_hooks(PrefetchHooks hooks);

// Start one thread unless the eco tier is in effect; a thread that cannot be started is logged under
// "thread_spawn" and the caller carries on. An artist that is blank once trimmed starts nothing.
void start_page_prefetch(PagePrefetch request);
void start_artist_prefetch(ArtistPrefetch request);

// The thread bodies: the next page (offset + step, held at the largest value) then, when offset ≥ step, the
// previous one; the artist, then its previous and next neighbours. Every error is dropped.
void run_page_prefetch(const PagePrefetch& request);
void run_artist_prefetch(const ArtistPrefetch& request);

// Prefetch threads started and not yet ended.
[[nodiscard]] std::uint64_t running_prefetch_threads();
// Waits until no prefetch thread runs (tests and shutdown).
void wait_for_prefetch_threads();
// The same within a bound (the exit): false when one still runs after it.
[[nodiscard]] bool wait_for_prefetch_threads(std::chrono::milliseconds bound);

} // namespace vornix
