#include "vornix/lyrics/manual.hpp"

#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/base/text.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/lyrics/text.hpp"
#include "vornix/lyrics/validator.hpp"
#include "vornix/music_id/pipeline_metrics.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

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

Result<LrcFileStatus> real_file_status(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec) return fail(Error::from_code(ec, path.string()));
  LrcFileStatus out{.type = st.type()};
  if (st.type() == fs::file_type::regular) {
    out.size = fs::file_size(path, ec);
    if (ec) return fail(Error::from_code(ec, path.string()));
  }
  return out;
}

} // namespace

Result<TrackLyrics> save_manual_lyrics(const LyricsServices& s, std::string_view track_id, std::string plain,
                                       std::optional<std::string> synced) {
  const Track track = TRY(read_lyrics_track(s, track_id));
  TrackLyrics r = build_lyrics_record(track.id, std::move(plain), std::move(synced), "manual", track.duration_secs);
  r = apply_estimated_sync(std::move(r), track);
  persist_lrc_sidecar(s, track, r);
  TRY(store_track_lyrics(s, r));
  return finalize_lyrics_for_track(std::move(r), track);
}

Result<TrackLyrics> set_lyrics_offset(const LyricsServices& s, std::string_view track_id, std::int32_t offset_ms) {
  {
    auto db = TRY(s.db->lock());
    TRY(set_track_lyrics_offset(*db, track_id, offset_ms));
    record_pipeline_metric(std::string(track_id), offset_ms, "manual");
  }
  return reload_after_offset(s, track_id);
}

Result<TrackLyrics> auto_correct_lyrics_offset(const LyricsServices& s, std::string_view track_id) {
  {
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
  auto text = read_to_string_with_retry(file);
  if (!text) return fail(unreadable(text.error().to_string()));
  if (trim_white_space(*text).empty()) return fail("el archivo LRC está vacío");
  std::string plain = strip_lrc_stamps(*text).value_or(*text);
  const Track track = TRY(read_lyrics_track(s, track_id));
  TRY(write_lyrics_sidecar(resolve_track_file(s.music_root, track.file_path), *text));
  TrackLyrics r = build_lyrics_record(track.id, std::move(plain), std::move(*text), "import", track.duration_secs);
  TRY(store_track_lyrics(s, r));
  return finalize_lyrics_for_track(std::move(r), track);
}

Result<fs::path> resolve_lrc_import_file(AppState& state, std::string_view file_path, const LrcFileStatusFn& status) {
  const std::string_view text = trim_ascii_space(file_path);
  fs::path path;
  if (is_physical_path(text)) {
    // A physical path is taken only when the user picked exactly this file in the open dialog.
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(text), ec);
    if (ec) return fail(unreadable(Error::from_code(ec, std::string(text)).to_string()));
    bool picked = false;
    {
      auto guard = state.path_guard.lock();
      if (!guard) return fail(unreadable(guard.error().to_string()));
      picked = (**guard).holds_path(canonical);
    }
    if (!picked || is_system_path(canonical))
      return fail(unreadable(PathGuardError(PathGuardError::Kind::UnauthorizedPathAccess,
                                            "el frontend no puede enviar rutas fisicas (" + std::string(text) + ")")
                                 .text()));
    path = canonical;
  } else {
    auto resolved = resolve_file_reference(state, text);
    if (!resolved) return fail(unreadable(resolved.error().to_string()));
    path = fs::path(*resolved);
  }
  const auto facts = status ? status(path) : real_file_status(path);
  if (!facts) return fail(unreadable(facts.error().to_string()));
  if (facts->type != fs::file_type::regular) return fail(unreadable("no es un archivo normal"));
  if (facts->size > kMaxLrcFileBytes) return fail(unreadable("el archivo supera 1 MiB"));
  return path;
}

} // namespace vornix
