#include "vornix/analysis/replaygain.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/precompute.hpp"
#include "vornix/tags/tag_rewrite.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// What a write of an older version killed halfway left beside the file: ".<stem>.rg-<36-character id><ext>".
void sweep_replaygain_leftovers(const fs::path& audio) {
  const std::string prefix = "." + audio.stem().native() + ".rg-";
  const std::string ext = audio.extension().native();
  std::error_code ec;
  for (fs::directory_iterator it(audio.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() == prefix.size() + 36 + ext.size() && name.starts_with(prefix) && name.ends_with(ext)) {
      std::error_code gone;
      if (it->is_regular_file(gone)) fs::remove(it->path(), gone);
    }
  }
}

ReplayGainWrite write_one(const fs::path& music_root, const AlbumTrackGain& track, const ReplayGainFileTags& tags,
                          const SharedDatabase& library) {
  // The track's turn keeps the organiser from moving the file meanwhile; inside it the row says where
  // the file is now.
  std::optional<TrackTurn> turn;
  std::string stored = track.file_path;
  if (!track.track_id.empty()) {
    turn.emplace(take_track_turn(track.track_id));
    if (library) {
      auto db = lock_db(library);
      if (!db) return ReplayGainWrite::Skipped;
      auto row = get_track_by_id(**db, track.track_id);
      if (!row || !*row) return ReplayGainWrite::Skipped;
      stored = (*row)->file_path;
    }
  }
  const fs::path audio = resolve_track_file(music_root, stored);
  // A linked track is written where the link leads: the link stays a link. Two tracks may link one
  // file: one writer per file at a time, and each looks at the file once its turn has come.
  std::error_code ec;
  const fs::path real = fs::canonical(audio, ec);
  if (ec) return ReplayGainWrite::Skipped;
  const auto hold = take_file_turn(real);
  const auto target = rewrite_target(real);
  if (!target) return ReplayGainWrite::Skipped;
  sweep_replaygain_leftovers(target->file);
  if (audio != target->file) sweep_replaygain_leftovers(audio);
  auto wrote = write_file_tags(*target, {.gains = tags.gains, .remove_absent_gains = tags.file_has_none});
  if (wrote && library)
    if (auto db = lock_db(library)) (void)stamp_track_file(**db, stored);
  return wrote ? ReplayGainWrite::Written : ReplayGainWrite::Failed;
}

} // namespace

Result<AlbumReplayGain> update_album_replaygain(Database& db, std::string_view artist, std::string_view album) {
  const auto rows = TRY(list_album_loudness(db, artist, album));
  AlbumReplayGain out;
  if (rows.empty()) return out;
  double loudest = -std::numeric_limits<double>::infinity();
  double peak = 0;
  for (const auto& r : rows) {
    loudest = std::max(loudest, r.lufs);
    peak = std::max(peak, r.peak);
  }
  out.album_lufs = loudest;
  out.album_peak = std::max(peak, kSmallestPeak);
  out.album_gain_db = kReplayGainReference - loudest;
  for (const auto& r : rows) {
    TRY(update_track_replaygain(db, r.id,
                                ReplayGainFigures{.lufs = r.lufs,
                                                  .track_peak = std::max(r.peak, kSmallestPeak),
                                                  .track_gain_db = kReplayGainReference - r.lufs,
                                                  .album_lufs = out.album_lufs,
                                                  .album_peak = out.album_peak,
                                                  .album_gain_db = out.album_gain_db}));
  }
  for (const auto& t : TRY(get_album_tracks(db, artist, album))) {
    if (!t.replaygain_lufs) continue;
    out.tracks.push_back(AlbumTrackGain{.file_path = t.file_path,
                                        .lufs = t.replaygain_lufs,
                                        .peak = t.replaygain_track_peak ? std::max(*t.replaygain_track_peak, kSmallestPeak) : 1.0,
                                        .gain_db = kReplayGainReference - *t.replaygain_lufs,
                                        .track_id = t.id});
  }
  return out;
}

std::string format_replaygain_gain(double gain_db) { return format_gain_tag(gain_db); }

std::string format_replaygain_peak(double peak) { return format_peak_tag(peak); }

ReplayGainFileTags replaygain_file_tags(const AlbumTrackGain& track, std::optional<double> album_gain_db,
                                        std::optional<double> album_peak) {
  // Every value is the analysis's own: an absent one is a tag the file is to carry none of.
  return {.gains = {.track_gain_db = track.gain_db,
                    .track_peak = track.peak,
                    .album_gain_db = album_gain_db,
                    .album_peak = album_peak},
          .file_has_none = true};
}

std::vector<ReplayGainWrite> write_replaygain_tags(const SidecarLookup& /*lookup*/, const fs::path& music_root,
                                                   const std::vector<AlbumTrackGain>& tracks,
                                                   std::optional<double> /*album_lufs*/, std::optional<double> album_peak,
                                                   std::optional<double> album_gain_db, const SharedDatabase& library) {
  std::vector<ReplayGainWrite> out;
  out.reserve(tracks.size());
  for (const auto& t : tracks)
    out.push_back(write_one(music_root, t, replaygain_file_tags(t, album_gain_db, album_peak), library));
  return out;
}

} // namespace vornix
