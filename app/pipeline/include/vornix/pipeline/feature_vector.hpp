#pragma once

// A track's 16-value feature vector: tempo, length and bitrate scaled into fixed ranges, genre, key,
// artist and album hashed into buckets, and whether its loudness is known. Vectors are stored and
// compared across program runs, so the layout, the scaling and the hash never change. Pure.

#include <array>
#include <cstddef>
#include <string_view>

#include "vornix/db/track.hpp"

namespace vornix {

inline constexpr std::size_t kFeatureVectorSize = 16;
using TrackFeatureVector = std::array<float, kFeatureVectorSize>;

// (SipHash-1-3 under key 0 of the lower-cased text's bytes and 0xFF) mod n, divided by n: [0, 1).
[[nodiscard]] float text_bucket(std::string_view text, std::size_t buckets);

// Positions 0–7 from bpm, duration, bitrate, genre, key, artist, album and ReplayGain; 8–15 are 0.
[[nodiscard]] TrackFeatureVector build_track_feature_vector(const Track& track);

} // namespace vornix
