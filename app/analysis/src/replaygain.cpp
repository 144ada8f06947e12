#include "vornix/analysis/replaygain.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/library/precompute.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// The stream lines of an input as ffmpeg describes it ("Stream #0:0: Audio: flac, 44100 Hz, …"): a
// stream copy that kept every stream describes them the same way.
std::vector<std::string> stream_lines(const fs::path& file) {
  const auto listing = describe_audio_input(file);
  std::vector<std::string> lines;
  for (std::size_t at = listing.text.find("Stream #"); at != std::string::npos; at = listing.text.find("Stream #", at + 1))
    lines.push_back(listing.text.substr(at, listing.text.find('\n', at) - at));
  return lines;
}

// What a write killed halfway left beside the file: ".<stem>.rg-<36-character id><ext>".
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

ReplayGainWrite write_one(const SidecarLookup& lookup, const fs::path& music_root, const AlbumTrackGain& track,
                          std::optional<double> album_peak, std::optional<double> album_gain_db, const SharedDatabase& library) {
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
  // A linked track is rewritten where the link leads: the link stays a link. Two tracks may link one
  // file: one writer per file at a time, and each looks at the file once its turn has come.
  std::error_code ec;
  const fs::path real = fs::canonical(audio, ec);
  if (ec) return ReplayGainWrite::Skipped;
  const auto hold = take_file_turn(real);
  const auto target = rewrite_target(real);
  if (!target) return ReplayGainWrite::Skipped;
  sweep_replaygain_leftovers(target->file);
  if (audio != target->file) sweep_replaygain_leftovers(audio);
  const fs::path temporary = replaygain_temporary_path(target->file, uuid_v4());
  const auto run = run_ffmpeg_long(lookup, replaygain_write_args(analysis_path_text(target->file), analysis_path_text(temporary),
                                                                 track, album_gain_db, album_peak));
  // The copy takes the file's place only when ffmpeg said it finished and every stream made it across.
  bool good = run && run->success && fs::is_regular_file(temporary, ec);
  if (good) {
    const auto source = stream_lines(target->file);
    good = !source.empty() && stream_lines(temporary) == source;
  }
  if (good && replace_with_rewritten_copy(temporary, *target)) return ReplayGainWrite::Written;
  fs::remove(temporary, ec);
  return ReplayGainWrite::Failed;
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

std::string format_replaygain_gain(double gain_db) {
  std::string text = fmt::format("{:+.2f} dB", gain_db);
  if (text.starts_with("-0.00")) text[0] = '+'; // a gain that rounds to zero is written +0.00
  return text;
}

std::string format_replaygain_peak(double peak) { return fmt::format("{:.6f}", peak); }

std::vector<std::string> replaygain_write_args(std::string_view audio_text, std::string_view output_text,
                                               const AlbumTrackGain& track, std::optional<double> album_gain_db,
                                               std::optional<double> album_peak) {
  // An empty value takes the tag away.
  const auto gain = [](std::optional<double> v) { return v ? format_replaygain_gain(*v) : std::string(); };
  const auto peak = [](std::optional<double> v) { return v ? format_replaygain_peak(*v) : std::string(); };
  return {"-hide_banner",
          "-y",
          "-nostdin",
          "-protocol_whitelist",
          "file",
          "-i",
          "file:" + std::string(audio_text),
          "-map",
          "0",
          "-c",
          "copy",
          "-metadata",
          "REPLAYGAIN_TRACK_GAIN=" + gain(track.gain_db),
          "-metadata",
          "REPLAYGAIN_TRACK_PEAK=" + peak(track.peak),
          "-metadata",
          "REPLAYGAIN_ALBUM_GAIN=" + gain(album_gain_db),
          "-metadata",
          "REPLAYGAIN_ALBUM_PEAK=" + peak(album_peak),
          "-metadata",
          "REPLAYGAIN_REFERENCE_LOUDNESS=-18.00 LUFS",
          "file:" + std::string(output_text)};
}

std::vector<ReplayGainWrite> write_replaygain_tags(const SidecarLookup& lookup, const fs::path& music_root,
                                                   const std::vector<AlbumTrackGain>& tracks,
                                                   std::optional<double> /*album_lufs*/, std::optional<double> album_peak,
                                                   std::optional<double> album_gain_db, const SharedDatabase& library) {
  std::vector<ReplayGainWrite> out;
  out.reserve(tracks.size());
  for (const auto& t : tracks) out.push_back(write_one(lookup, music_root, t, album_peak, album_gain_db, library));
  return out;
}

} // namespace vornix
