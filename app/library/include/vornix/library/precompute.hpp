#pragma once

// Per-track loudness values kept ahead of time: the precompute row (peak and RMS levels) and the
// track's ReplayGain figures, written back from a measurement or seeded from tags already read.
// Every operation takes the library database already locked by its caller.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/quality_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

struct Database;

inline constexpr double kReplayGainReference = -18.0;
inline constexpr double kSmallestPeak = 0.0001; // -80 dB

// What a measurement (or the stored values) gives a track; each value optional.
struct TrackAnalysis {
  std::optional<double> lufs;
  std::optional<double> peak; // linear, 1.0 is full scale
  std::optional<double> bpm;
  std::optional<std::string> musical_key;
  // The values are a measurement of the whole file: an absent loudness (or peak) is the file's and replaces a
  // stored one, rather than keeping it.
  bool measured = false;
  // The measurement's 400 ms blocks at or above -70 LUFS (weighted mean squares), kept for the album's loudness.
  std::vector<double> loudness_blocks;

  friend bool operator==(const TrackAnalysis&, const TrackAnalysis&) = default;
};

// The stored form of a track's gated blocks: each block's level in steps of 0.005 dB above the absolute gate,
// sorted and kept as differences (about one byte a block). The album's gate reads them back within 0.0025 dB.
[[nodiscard]] std::vector<std::uint8_t> encode_loudness_blocks(std::span<const double> gated_blocks);
// Nothing when the bytes are not such a form.
[[nodiscard]] std::optional<std::vector<double>> decode_loudness_blocks(std::span<const std::uint8_t> bytes);

// Peak and RMS levels in dB as the audio statistics report them.
struct LevelPair {
  double peak_db = 0;
  double rms_db = 0;
};

// Rates a track's audio source for its quality row (the classifier of the analysis subsystem); the
// track id, file size and time are filled in by the caller.
using AudioQualityRater = TrackAudioQuality (*)(const Track&);

// The track's precompute row holds a peak; a read error counts as false.
[[nodiscard]] bool has_precomputed_peak(Database& db, std::string_view track_id);

// The stored loudness with the precomputed peak (10^(dB/20)), bpm and key; present only when the
// track exists, has a loudness and its precompute row a peak. Read errors count as absent.
[[nodiscard]] std::optional<TrackAnalysis> load_precomputed_track_peak(Database& db, std::string_view track_id);

// Upserts the precompute row; absent values keep the stored ones.
[[nodiscard]] Status save_track_precompute(Database& db, std::string_view track_id,
                                           const std::optional<std::vector<std::string>>& palette, std::optional<float> peak_db,
                                           std::optional<float> rms_db);

// Without a precomputed peak, seeds one from the track's ReplayGain peak (and the RMS from its
// loudness minus 18, within -60..0). A track that does not exist is success with nothing done.
[[nodiscard]] Status seed_precompute_from_replaygain(Database& db, std::string_view track_id);

// Writes a measurement back: loudness, bpm and key into the row (absent ones keep what is stored);
// with a loudness, the track's ReplayGain peak (1.0 without a peak) and gain (-18 minus the loudness);
// a measured file without one has no loudness and no gain, track or album (the flag `loudness_absent`
// says it was measured), and keeps its measured peak; the precompute row from the level pair, else
// from the peak; last, when `rate` is given, the audio-quality row with the file's size and time (a
// failure there is ignored).
[[nodiscard]] Status store_track_analysis(Database& db, std::string_view track_id, const TrackAnalysis& analysis,
                                          const std::optional<LevelPair>& levels, AudioQualityRater rate = nullptr);

} // namespace vornix
