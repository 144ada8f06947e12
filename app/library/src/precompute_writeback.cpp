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

void refresh_quality_row(Database& db, std::string_view track_id, AudioQualityRater rate) {
  if (rate == nullptr) return;
  auto track = get_track_by_id(db, track_id);
  if (!track || !*track) return;
  TrackAudioQuality q = rate(**track);
  q.track_id = std::string(track_id);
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

bool has_precomputed_peak(Database& db, std::string_view track_id) {
  auto row = read_track_precompute_row(db, track_id);
  return row && *row && (*row)->audio_peak_db.has_value();
}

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
  if (has_precomputed_peak(db, track_id) || !track->replaygain_track_peak) return {};
  std::optional<float> rms;
  if (track->replaygain_lufs) rms = static_cast<float>(std::clamp(*track->replaygain_lufs + kReplayGainReference, -60.0, 0.0));
  return save_track_precompute(db, track_id, std::nullopt, static_cast<float>(peak_to_db(*track->replaygain_track_peak)), rms);
}

Status store_track_analysis(Database& db, std::string_view track_id, const TrackAnalysis& a,
                            const std::optional<LevelPair>& levels, AudioQualityRater rate) {
  TRY(db.writer.execute("UPDATE tracks SET replaygain_lufs = COALESCE(?1, replaygain_lufs),\n"
                        "             bpm = COALESCE(?2, bpm), musical_key = COALESCE(?3, musical_key) WHERE id = ?4",
                        a.lufs, a.bpm, a.musical_key, track_id));
  if (a.lufs) {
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
  if (levels) {
    TRY(save_track_precompute(db, track_id, std::nullopt, static_cast<float>(levels->peak_db),
                              static_cast<float>(levels->rms_db)));
  } else if (a.peak) {
    TRY(save_track_precompute(db, track_id, std::nullopt, static_cast<float>(peak_to_db(*a.peak)), std::nullopt));
  }
  refresh_quality_row(db, track_id, rate);
  return {};
}

} // namespace vornix
