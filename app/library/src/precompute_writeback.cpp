/*
 * Writes the results of an audio analysis to the database and reads the stored peak back.
 * Loudness, tempo, key and gain go to the track itself, peak and RMS levels to its precompute row,
 * and the gated loudness blocks are packed into a compact byte string that the decoder here can
 * unpack. Peaks are linear in an analysis but decibels in the precompute row, so they are
 * converted on the way in and out.
 */
#include "vornix/library/precompute.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "vornix/db/database.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"

namespace vornix {
namespace {

double peak_to_db(double peak) { return 20.0 * std::log10(std::max(peak, kSmallestPeak)); }

// First byte of the packed blocks. The decoder refuses any other value, so a change to the layout,
// the step size or the gate level needs a new number here.
constexpr std::uint8_t kBlocksForm = 1;
// One step is 0.005 dB, so rounding moves a block above the gate by at most 0.0025 dB.
constexpr double kBlockStepsPerDb = 200.0;
// The absolute gate's level (-70 LUFS) as 10·log10 of a block's weighted mean square.
constexpr double kGateLevel = -70.0 + 0.691;

void refresh_quality_row(Database& db, std::string_view track_id, AudioQualityRater rate) {
  // Without a rater the stored quality row is left as it is.
  if (rate == nullptr) return;
  auto track = get_track_by_id(db, track_id);
  if (!track || !*track) return;
  TrackAudioQuality q = rate(**track);
  q.track_id = std::string(track_id);
  // Size and time come from the file as it is now, not from the rater; both stay empty when the
  // file cannot be looked at.
  q.file_size.reset();
  q.file_mtime.reset();
  struct stat st {};
  if (::stat((*track)->file_path.c_str(), &st) == 0) {
    q.file_size = static_cast<std::int64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) q.file_mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  }
  (void)upsert_track_audio_quality(db, q);
}

} // namespace

// Each block becomes a whole number of steps above the gate; the sorted numbers are stored as
// differences, seven bits to a byte, low bits first, with the high bit set while more follow.
// Steps 3 and 203 give the bytes 01 03 C8 01. No blocks give the form byte alone.
std::vector<std::uint8_t> encode_loudness_blocks(std::span<const double> gated_blocks) {
  std::vector<std::uint64_t> steps;
  steps.reserve(gated_blocks.size());
  for (double z : gated_blocks) {
    // Written as a negation so that NaN is skipped along with zero and negative values, none of
    // which has a usable logarithm.
    if (!(z > 0) || !std::isfinite(z)) continue;
    const double above = (10.0 * std::log10(z) - kGateLevel) * kBlockStepsPerDb;
    steps.push_back(static_cast<std::uint64_t>(std::llround(std::clamp(above, 0.0, 1e9))));
  }
  // Ascending order keeps the unsigned differences below from wrapping and makes them small. The
  // blocks' order in time is lost.
  std::sort(steps.begin(), steps.end());
  std::vector<std::uint8_t> out{kBlocksForm};
  out.reserve(steps.size() + 1);
  std::uint64_t last = 0;
  for (std::uint64_t s : steps) {
    // The loop has no end condition because a difference of zero must still write its one byte;
    // otherwise equal blocks would vanish.
    for (std::uint64_t d = s - last;; d >>= 7) {
      if (d < 0x80) {
        out.push_back(static_cast<std::uint8_t>(d));
        break;
      }
      out.push_back(static_cast<std::uint8_t>((d & 0x7f) | 0x80));
    }
    last = s;
  }
  return out;
}

// Gives the blocks back in ascending order as mean squares, or nothing when the bytes are
// malformed. The form byte alone is valid and gives an empty list.
std::optional<std::vector<double>> decode_loudness_blocks(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.front() != kBlocksForm) return std::nullopt;
  std::vector<double> out;
  out.reserve(bytes.size() - 1);
  std::uint64_t level = 0, delta = 0;
  int shift = 0;
  for (std::uint8_t b : bytes.subspan(1)) {
    // A number may take nine bytes at most (shifts 0 to 56); this stops a longer run before the
    // shift reaches the width of the integer.
    if (shift > 56) return std::nullopt;
    delta |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b & 0x80) {
      shift += 7;
      continue;
    }
    level += delta;
    // The same expression as the gate's own at step 0, so that a block on the gate stays on it.
    out.push_back(std::pow(10.0, (kGateLevel + static_cast<double>(level) / kBlockStepsPerDb) / 10.0));
    delta = 0;
    shift = 0;
  }
  // A pending shift means that the last byte promised another one: the data was cut off.
  if (shift != 0) return std::nullopt;
  return out;
}

// A failed read counts as no peak, the same as a missing row.
bool has_precomputed_peak(Database& db, std::string_view track_id) {
  auto row = read_track_precompute_row(db, track_id);
  return row && *row && (*row)->audio_peak_db.has_value();
}

// Gives a result only when the track has a loudness and its precompute row a peak; tempo and key
// may be absent.
std::optional<TrackAnalysis> load_precomputed_track_peak(Database& db, std::string_view track_id) {
  auto track = get_track_by_id(db, track_id);
  if (!track || !*track || !(*track)->replaygain_lufs) return std::nullopt;
  auto row = read_track_precompute_row(db, track_id);
  if (!row || !*row || !(*row)->audio_peak_db) return std::nullopt;
  const Track& t = **track;
  return TrackAnalysis{.lufs = t.replaygain_lufs,
                       .peak = std::pow(10.0, static_cast<double>(*(*row)->audio_peak_db) / 20.0),
                       .bpm = t.bpm,
                       .musical_key = t.musical_key};
}

Status save_track_precompute(Database& db, std::string_view track_id, const std::optional<std::vector<std::string>>& palette,
                             std::optional<float> peak_db, std::optional<float> rms_db) {
  return upsert_track_precompute(db, track_id, palette, peak_db, rms_db);
}

Status seed_precompute_from_replaygain(Database& db, std::string_view track_id) {
  auto track = TRY(get_track_by_id(db, track_id));
  if (!track) return {};
  // A peak already stored is never replaced by one derived from the tags.
  if (has_precomputed_peak(db, track_id) || !track->replaygain_track_peak) return {};
  std::optional<float> rms;
  if (track->replaygain_lufs) rms = static_cast<float>(std::clamp(*track->replaygain_lufs + kReplayGainReference, -60.0, 0.0));
  return save_track_precompute(db, track_id, std::nullopt, static_cast<float>(peak_to_db(*track->replaygain_track_peak)), rms);
}

Status store_track_analysis(Database& db, std::string_view track_id, const TrackAnalysis& a,
                            const std::optional<LevelPair>& levels, AudioQualityRater rate) {
  // COALESCE keeps the stored value wherever this analysis has none, so a run that found only the
  // tempo does not erase the key.
  TRY(db.writer.execute("UPDATE tracks SET replaygain_lufs = COALESCE(?1, replaygain_lufs),\n"
                        "             bpm = COALESCE(?2, bpm), musical_key = COALESCE(?3, musical_key) WHERE id = ?4",
                        a.lufs, a.bpm, a.musical_key, track_id));
  if (a.lufs) {
    // With no peak measured, full scale is assumed.
    const double peak = a.peak ? std::max(*a.peak, kSmallestPeak) : 1.0;
    TRY(update_track_replaygain(
        db, track_id, ReplayGainFigures{.lufs = a.lufs, .track_peak = peak, .track_gain_db = kReplayGainReference - *a.lufs}));
    TRY(db.writer.execute("UPDATE tracks SET loudness_absent = NULL WHERE id = ?1", track_id));
  } else if (a.measured) {
    // No block passed the gate: nothing to bring to the reference, so no gain; a gain once stored from a floor goes.
    std::optional<double> peak;
    if (a.peak) peak = std::max(*a.peak, kSmallestPeak);
    TRY(db.writer.execute(
        "UPDATE tracks SET replaygain_lufs = NULL, replaygain_track_gain_db = NULL, replaygain_album_lufs = NULL,\n"
        "             replaygain_album_gain_db = NULL, replaygain_album_peak = NULL, replaygain_track_peak = ?1,\n"
        "             loudness_absent = 1 WHERE id = ?2",
        peak, track_id));
  }
  // The blocks go with the loudness they gave, so that the album pools this measurement and no older one.
  if (a.measured) TRY(set_track_loudness_blocks(db, track_id, a.lufs, encode_loudness_blocks(a.loudness_blocks)));
  // A level pair takes precedence over the analysis's own peak, which comes without an RMS value.
  if (levels) {
    TRY(save_track_precompute(db, track_id, std::nullopt, static_cast<float>(levels->peak_db),
                              static_cast<float>(levels->rms_db)));
  } else if (a.peak) {
    TRY(save_track_precompute(db, track_id, std::nullopt, static_cast<float>(peak_to_db(*a.peak)), std::nullopt));
  }
  // Comes last because the track is read afresh for the rater, which thus sees the figures just
  // written.
  refresh_quality_row(db, track_id, rate);
  return {};
}

} // namespace vornix
