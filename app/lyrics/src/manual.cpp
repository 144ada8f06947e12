/*
 * Carries out a user's own changes to a track's lyrics: saving typed text, importing an LRC file,
 * and setting or working out a timing offset. Save and import build a new record from the track's
 * id and duration, store it and return the finalized copy. The two offset calls change the stored
 * offset and return the row as read back. A failing TRY leaves at once, so the order of steps
 * decides what has been written by then.
 */
#include "vornix/lyrics/manual.hpp"

#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/lyrics/text.hpp"
#include "vornix/lyrics/validator.hpp"
#include "vornix/music_id/pipeline_metrics.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

Result<Track> read_lyrics_track(const LyricsServices& s, std::string_view track_id) {
  auto db = TRY(s.db->lock());
  auto track = TRY(get_track_by_id(*db, track_id));
  if (!track) return fail("pista no encontrada");
  return std::move(*track);
}

Result<TrackLyrics> reload_after_offset(const LyricsServices& s, std::string_view track_id) {
  auto row = TRY(load_stored_lyrics(s, track_id));
  if (!row) return fail("letra no encontrada");
  return std::move(*row);
}

Error unreadable(std::string_view reason) { return Error(std::string(kUnreadableFilePrefix) + std::string(reason)); }

} // namespace

Result<TrackLyrics> save_manual_lyrics(const LyricsServices& s, std::string_view track_id, std::string plain,
                                       std::optional<std::string> synced) {
  // An unknown track id ends the call here, before a record is built or anything is written.
  const Track track = TRY(read_lyrics_track(s, track_id));
  TrackLyrics r = build_lyrics_record(track.id, std::move(plain), std::move(synced), "manual", track.duration_secs);
  r = apply_estimated_sync(std::move(r), track);
  persist_lrc_sidecar(s, track, r);
  TRY(store_track_lyrics(s, r));
  return finalize_lyrics_for_track(std::move(r), track);
}

Result<TrackLyrics> set_lyrics_offset(const LyricsServices& s, std::string_view track_id, std::int32_t offset_ms) {
  {
    // The inner block gives up the database before the reload, which is passed the services rather
    // than this handle.
    auto db = TRY(s.db->lock());
    TRY(set_track_lyrics_offset(*db, track_id, offset_ms));
    record_pipeline_metric(std::string(track_id), offset_ms, "manual");
  }
  return reload_after_offset(s, track_id);
}

Result<TrackLyrics> auto_correct_lyrics_offset(const LyricsServices& s, std::string_view track_id) {
  {
    // One lock spans reading, checking and writing, so the suggested offset goes to the row it was
    // worked out from.
    auto db = TRY(s.db->lock());
    auto track = TRY(get_track_by_id(*db, track_id));
    if (!track) return fail("pista no encontrada");
    auto row = TRY(read_track_lyrics_row(*db, track_id));
    if (!row) return fail("letra no encontrada");
    if (!row->synced_lyrics) return fail("no hay LRC para auto-corregir");
    const bool estimated = is_heuristic_lyrics_source(row->source);
    const auto check = validate_synced_lyrics(*row->synced_lyrics, track->duration_secs, estimated);
    if (!check.suggested_offset_ms) return fail("no se detectó desfase corregible");
    TRY(set_track_lyrics_offset(*db, track_id, *check.suggested_offset_ms));
    record_pipeline_metric(std::string(track_id), *check.suggested_offset_ms, "auto_correct");
  }
  return reload_after_offset(s, track_id);
}

Result<TrackLyrics> import_lrc_lyrics(const LyricsServices& s, std::string_view track_id, const fs::path& file) {
  auto text = read_small_text_file(file, kMaxLrcFileBytes);
  if (!text) return fail(unreadable(text.error().to_string()));
  if (trim_white_space(*text).empty()) return fail("el archivo LRC está vacío");
  // When the helper yields nothing, the whole file text stands in as the plain text. This has to
  // come before text is moved into the record below.
  std::string plain = strip_lrc_stamps(*text).value_or(*text);
  const Track track = TRY(read_lyrics_track(s, track_id));
  // A sidecar that cannot be written ends the import before the new record is stored.
  TRY(write_lyrics_sidecar(resolve_track_file(s.music_root, track.file_path), *text));
  TrackLyrics r = build_lyrics_record(track.id, std::move(plain), std::move(*text), "import", track.duration_secs);
  TRY(store_track_lyrics(s, r));
  return finalize_lyrics_for_track(std::move(r), track);
}

} // namespace vornix
