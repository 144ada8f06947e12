#include "vornix/analysis/replaygain.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/analysis/signal_meters.hpp"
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

ReplayGainFileWrite write_one(const fs::path& music_root, const AlbumTrackGain& track, const ReplayGainFileTags& tags,
                              const SharedDatabase& library, const FileOps* ops) {
  ReplayGainFileWrite out{.track_id = track.track_id, .file_path = track.file_path};
  const auto gone = [&](ReplayGainWrite outcome, std::string why) {
    out.outcome = outcome;
    out.why = std::move(why);
    return out;
  };
  // The track's turn keeps the organiser from moving the file meanwhile; inside it the row says where
  // the file is now.
  std::optional<TrackTurn> turn;
  if (!track.track_id.empty()) {
    turn.emplace(take_track_turn(track.track_id));
    if (library) {
      auto db = lock_db(library);
      if (!db) return gone(ReplayGainWrite::Skipped, db.error().to_string());
      auto row = get_track_by_id(**db, track.track_id);
      if (!row) return gone(ReplayGainWrite::Skipped, row.error().to_string());
      if (!*row) return gone(ReplayGainWrite::Skipped, {}); // no longer in the library: nothing claims a gain
      out.file_path = (*row)->file_path;
    }
  }
  const fs::path audio = resolve_track_file(music_root, out.file_path);
  // A linked track is written where the link leads: the link stays a link. Two tracks may link one
  // file: one writer per file at a time, and each looks at the file once its turn has come.
  std::error_code ec;
  const fs::path real = fs::canonical(audio, ec);
  if (ec) return gone(ReplayGainWrite::Skipped, std::string(kTagFileGone));
  const auto hold = take_file_turn(real);
  const auto target = rewrite_target(real);
  if (!target) return gone(ReplayGainWrite::Skipped, std::string(kTagFileGone));
  sweep_replaygain_leftovers(target->file);
  if (audio != target->file) sweep_replaygain_leftovers(audio);
  auto wrote = write_file_tags(*target, {.gains = tags.gains, .remove_absent_gains = tags.file_has_none}, {.ops = ops});
  if (!wrote) return gone(ReplayGainWrite::Failed, wrote.error().to_string());
  if (library)
    if (auto db = lock_db(library)) (void)stamp_track_file(**db, out.file_path);
  out.outcome = ReplayGainWrite::Written;
  return out;
}

// The row says whether its file holds the gains it has, for as long as the track is in the library.
void note_in_row(const SharedDatabase& library, ReplayGainFileWrite& write) {
  if (!library || write.track_id.empty()) return;
  if (write.outcome == ReplayGainWrite::Skipped && write.why.empty()) return;
  auto db = lock_db(library);
  Status noted = db ? set_track_replaygain_file_note(**db, write.track_id,
                                                     write.only_in_library() ? std::optional(write.note()) : std::nullopt)
                    : Status(fail(db.error()));
  // A row that cannot say so is told in the answer all the same.
  if (!noted && write.why.empty()) {
    write.outcome = ReplayGainWrite::Failed;
    write.why = noted.error().to_string();
  }
}

std::vector<ReplayGainFileWrite> write_files(const fs::path& music_root, const std::vector<AlbumTrackGain>& tracks,
                                             std::optional<double> album_peak, std::optional<double> album_gain_db,
                                             bool album_measured, const SharedDatabase& library, const FileOps* ops) {
  std::vector<ReplayGainFileWrite> out;
  out.reserve(tracks.size());
  for (const auto& t : tracks) {
    auto tags = replaygain_file_tags(t, album_gain_db, album_peak);
    // Until the album is measured whole, the album tags its files hold (another tagger's) stay.
    if (!album_measured) tags.file_has_none = false;
    auto write = write_one(music_root, t, tags, library, ops);
    note_in_row(library, write);
    out.push_back(std::move(write));
  }
  return out;
}

} // namespace

std::string ReplayGainFileWrite::note() const {
  return why.empty() ? std::string() : fmt::format("{}: {}", kGainOnlyInLibrary, why);
}

std::vector<ReplayGainWrite> outcomes_of(const std::vector<ReplayGainFileWrite>& writes) {
  std::vector<ReplayGainWrite> out;
  out.reserve(writes.size());
  for (const auto& w : writes) out.push_back(w.outcome);
  return out;
}

std::optional<double> pooled_album_loudness(std::span<const std::vector<double>> tracks_blocks) {
  std::vector<double> all;
  for (const auto& blocks : tracks_blocks) all.insert(all.end(), blocks.begin(), blocks.end());
  return gated_loudness(all);
}

Result<AlbumReplayGain> update_album_replaygain(Database& db, std::string_view artist, std::string_view album) {
  const auto rows = TRY(list_album_loudness(db, artist, album));
  AlbumReplayGain out;
  if (rows.empty()) return out;
  // The album is measured over all of it or not at all: a value from some of its tracks would replace one
  // measured over the whole album (by us earlier, or by another tagger) with a figure of a different thing.
  std::vector<std::vector<double>> blocks;
  double peak = 0;
  bool any_loudness = false;
  for (const auto& r : rows) {
    auto decoded = r.blocks ? decode_loudness_blocks(*r.blocks) : std::nullopt;
    if (!decoded) {
      out.unmeasured.push_back(r.id);
      continue;
    }
    blocks.push_back(std::move(*decoded));
    peak = std::max(peak, r.peak);
    any_loudness = any_loudness || r.lufs.has_value();
  }
  if (out.unmeasured.empty() && any_loudness) {
    if (const auto pooled = pooled_album_loudness(blocks)) {
      out.whole = true;
      out.album_lufs = *pooled;
      out.album_peak = std::max(peak, kSmallestPeak);
      out.album_gain_db = kReplayGainReference - *pooled;
    }
  }
  for (const auto& r : rows) {
    if (!r.lufs) continue;
    TRY(update_track_replaygain(db, r.id,
                                ReplayGainFigures{.lufs = r.lufs,
                                                  .track_peak = std::max(r.peak, kSmallestPeak),
                                                  .track_gain_db = kReplayGainReference - *r.lufs,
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

std::vector<ReplayGainFileWrite> write_replaygain_tags(const SidecarLookup& /*lookup*/, const fs::path& music_root,
                                                       const std::vector<AlbumTrackGain>& tracks,
                                                       std::optional<double> /*album_lufs*/, std::optional<double> album_peak,
                                                       std::optional<double> album_gain_db, const SharedDatabase& library,
                                                       const FileOps* ops) {
  return write_files(music_root, tracks, album_peak, album_gain_db, true, library, ops);
}

std::vector<ReplayGainFileWrite> write_album_replaygain_tags(const fs::path& music_root, const AlbumReplayGain& album,
                                                             const SharedDatabase& library, const FileOps* ops) {
  return write_files(music_root, album.tracks, album.album_peak, album.album_gain_db, album.whole, library, ops);
}

} // namespace vornix
