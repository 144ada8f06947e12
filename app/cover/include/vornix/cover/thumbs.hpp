#pragma once

// Cover images for remote clients as data URLs: a small cover with a known image extension as it is
// stored, any other decoded and fitted into 320 × 320 as a JPEG at quality 74. Results stay 45 seconds in a
// process-wide cache of 96 entries keyed by the path exactly as given (two spellings of one file are two
// entries), whose lookups count in the library caches' CacheLookupCounters. Any thread; no lock is held
// while a file is read, decoded or encoded.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

inline constexpr std::size_t kCoverThumbCacheCapacity = 96;
inline constexpr std::chrono::seconds kCoverThumbCacheTtl{45};
inline constexpr std::uint32_t kCoverThumbSide = 320;
inline constexpr int kCoverThumbQuality = 74;
// Largest file sent as it is, and largest file decoded.
inline constexpr std::uint64_t kCoverAsIsMaxBytes = 200'000;
inline constexpr std::uint64_t kCoverThumbMaxBytes = 12'000'000;

// "data:<mime>;base64,…" or "data:image/jpeg;base64,…"; nothing when the file is missing, not a regular
// file, too large, not a PNG/JPEG/GIF/WebP/BMP or undecodable. A hit is not checked against the file.
[[nodiscard]] std::optional<std::string> cover_data_url(std::string_view path);

// Every entry present now counts as absent from now on (the window lost the focus or was minimised).
void invalidate_cover_thumb_cache();
// Entries held that are still live.
[[nodiscard]] std::size_t cover_thumb_cache_entries();

} // namespace vornix
