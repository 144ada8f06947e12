/*
 * Reduces a track to a fixed row of small numbers, scaling the measured values and hashing the
 * texts into buckets.
 */
#include "vornix/pipeline/feature_vector.hpp"

#include <algorithm>
#include <string>

#include "vornix/base/siphash.hpp"
#include "vornix/base/text.hpp"

namespace vornix {

// Gives k / buckets, below 1: a remainder of 3 with 8 buckets is 0.375. Near values do not mean
// similar texts. buckets must not be 0.
float text_bucket(std::string_view text, std::size_t buckets) {
  std::string bytes = unicode_lower(text);
  bytes.push_back('\xFF'); // the end mark of a hashed text, so "ab"+"c" and "a"+"bc" differ
  const auto h = siphash13(0, 0, bytes);
  return static_cast<float>(h % buckets) / static_cast<float>(buckets);
}

TrackFeatureVector build_track_feature_vector(const Track& track) {
  TrackFeatureVector v{};
  // std::clamp keeps a NaN as it is.
  v[0] = track.bpm ? static_cast<float>((std::clamp(*track.bpm, 60.0, 200.0) - 60.0) / 140.0) : 0.5f;
  v[1] = static_cast<float>(std::clamp(track.duration_secs, 30.0, 600.0) - 30.0) / 570.0f;
  // Runs from 0.2 to 1; an unknown bitrate counts as 128 (128 / 320 = 0.4).
  v[2] = track.bitrate ? std::clamp(static_cast<float>(*track.bitrate), 64.0f, 320.0f) / 320.0f : 0.4f;
  v[3] = text_bucket(track.genre ? track.genre->str() : std::string_view("unknown"), 8);
  if (track.musical_key) v[4] = text_bucket(*track.musical_key, 12);
  v[5] = text_bucket(track.artist.str(), 6);
  v[6] = text_bucket(track.album.str(), 6);
  v[7] = track.replaygain_lufs ? 1.0f : 0.0f;
  return v;
}

} // namespace vornix
