#pragma once

// Portable track fingerprints: a text naming a track by its tags, duration and stream facts (or its
// MusicBrainz recording id) so another installation can find its own copy. Never an error.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vornix {

struct Track;

inline constexpr std::uint32_t kFingerprintVersion = 2;

struct TrackFingerprintInput {
  std::optional<std::uint64_t> file_size; // only for a regular file (links followed)
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::string> musicbrainz_id;
  std::optional<std::int32_t> bitrate;
  std::optional<std::int32_t> sample_rate;
  std::optional<std::int32_t> channels;
  double duration_secs = 0;
};

[[nodiscard]] TrackFingerprintInput fingerprint_input_from_track(const Track& track);
// "MBID:" + the trimmed, upper-cased id when it is not blank; else the version 2 hash (16 hex digits).
[[nodiscard]] std::string portable_track_fingerprint(const TrackFingerprintInput& input);
// The older hash over tags, duration and bitrate only; linking still finds tracks by it.
[[nodiscard]] std::string portable_track_fingerprint_v1(const Track& track);
// The first 8 bytes of the digest as 16 upper-case hex digits.
[[nodiscard]] std::string digest_hex_prefix(const std::array<std::uint8_t, 32>& digest);
// The duration with exactly two decimals, nearest to the stored double (exact ties to even).
[[nodiscard]] std::string two_decimal_duration(double secs);

} // namespace vornix
