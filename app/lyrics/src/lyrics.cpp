#include "vornix/lyrics/lyrics.hpp"

#include <fmt/format.h>

#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/metadata_links_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/library/import.hpp"
#include "vornix/library/track_source.hpp"
#include "vornix/lyrics/autosync.hpp"
#include "vornix/lyrics/kro.hpp"
#include "vornix/lyrics/validator.hpp"
#include "vornix/lyrics/youtube_resolve.hpp"
#include "vornix/music_id/pipeline_metrics.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

bool has_content(const TrackLyrics& r) { return !is_blank_text(r.plain_lyrics) || !is_blank_text(r.synced_lyrics); }

fs::path track_file(const LyricsServices& s, const Track& track) { return resolve_track_file(s.music_root, track.file_path); }

Result<Track> read_track(const LyricsServices& s, std::string_view track_id) {
  auto db = TRY(s.db->lock());
  auto track = TRY(get_track_by_id(*db, track_id));
  if (!track) return fail("pista no encontrada");
  return std::move(*track);
}

void finish_cues(TrackLyrics& r, const Track& track) {
  build_lyric_cues(r, track.duration_secs, track.lead_trim_secs.value_or(0));
}

std::optional<std::string> video_id_of(const Track& track) {
  if (!track.source_url) return std::nullopt;
  return extract_youtube_video_id(*track.source_url);
}

bool network_fallback_allowed(const LyricsServices& s) {
  const auto v = s.settings.env ? s.settings.env(kLyricsNetworkFallbackEnv) : process_env(kLyricsNetworkFallbackEnv);
  return !(v && *v == "0");
}

// The LRCLIB record as the orchestrator stores it, or nothing when it holds no text.
std::optional<TrackLyrics> lrclib_record(const Track& track, const LrcLibRecord& rec) {
  std::optional<std::string> synced;
  if (!is_blank_text(rec.synced_lyrics)) synced = rec.synced_lyrics;
  std::optional<std::string> plain;
  if (!is_blank_text(rec.plain_lyrics)) {
    plain = rec.plain_lyrics;
  } else if (synced) {
    plain = strip_lrc_stamps(*synced);
  }
  if (!plain && !synced) return std::nullopt;
  const bool had_synced = synced.has_value();
  auto r = build_lyrics_record(track.id, std::move(plain), std::move(synced), "lrclib", track.duration_secs);
  if (!had_synced) r = apply_estimated_sync(std::move(r), track);
  return r;
}

std::optional<ResolvedIdentity> composition_resolution_hint(const CompositionIdentity& c, std::string_view track_id) {
  return ResolvedIdentity{.track_id = std::string(track_id),
                          .canonical_title = c.title,
                          .canonical_artist = c.artist_credit,
                          .duration_secs = c.duration_secs,
                          .score = c.confidence,
                          .source = "composition:" + c.tier,
                          .video_id = std::nullopt};
}

Result<TrackLyrics> fetch_lyrics_from_sources(const LyricsServices& s, const Track& track,
                                              const std::optional<CompositionIdentity>& identity, bool force) {
  const fs::path audio = track_file(s, track);
  if (force) {
    set_lyrics_sidecars_aside(audio);
    if (auto db = s.db->lock()) {
      (void)(*db)->writer.execute("DELETE FROM track_lyrics WHERE track_id = ?1", track.id);
      (void)(*db)->writer.execute("DELETE FROM track_resolved_identity WHERE track_id = ?1", track.id);
    }
  }
  const auto platform = detect_track_platform(track);

  std::optional<ResolvedIdentity> resolved;
  if (!force && platform == TrackSourcePlatform::YouTube && !identity) {
    auto db = TRY(s.db->lock());
    resolved = TRY(get_resolved_identity((*db).writer, track.id));
  }

  // The embedded tag is read only when no sidecar stands beside the file (or when forced).
  std::optional<std::string> embedded;
  {
    fs::path sidecar = audio;
    sidecar.replace_extension("lrc");
    std::error_code ec;
    const bool sidecar_file = fs::is_regular_file(fs::symlink_status(sidecar, ec));
    if (force || !sidecar_file) {
      const EmbeddedTags tags = s.probe ? s.probe(audio) : probe_audio_decodes(audio);
      embedded = tags.lyrics;
    }
  }

  std::optional<TrackLyrics> candidate;
  if (!force) {
    if (auto local = read_lyrics_sidecar(audio)) {
      candidate = build_lyrics_record(track.id, strip_lrc_stamps(local->second), local->second, "local", track.duration_secs);
    }
  }
  if (!candidate && !is_blank_text(embedded)) {
    auto r = normalize_lyrics_text(track.id, *embedded);
    if (!r.synced_lyrics) r = apply_estimated_sync(std::move(r), track);
    persist_lrc_sidecar(s, track, r);
    candidate = std::move(r);
  }
  if (!candidate) {
    LyricsQuery query;
    if (identity) {
      query = {.title = identity->title,
               .artist = !trim_white_space(identity->artist_credit).empty() ? identity->artist_credit
                                                                            : clean_title_text(track.artist.str()),
               .album = clean_title_text(track.album.str()),
               .duration_secs = identity->duration_secs > 1 ? identity->duration_secs : track.duration_secs};
    } else if (resolved) {
      query = {.title = resolved->canonical_title,
               .artist = resolved->canonical_artist,
               .album = clean_title_text(track.album.str()),
               .duration_secs = resolved->duration_secs > 1 ? resolved->duration_secs : track.duration_secs};
    } else {
      query = build_lyrics_query(track);
    }
    const std::optional<ResolvedIdentity> hint = identity ? composition_resolution_hint(*identity, track.id) : resolved;

    switch (platform) {
    case TrackSourcePlatform::TikTok: {
      auto rec = fetch_lrclib_lyrics(s.settings, query);
      std::optional<TrackLyrics> r;
      if (rec && *rec) r = lrclib_record(track, **rec);
      if (r) persist_lrc_sidecar(s, track, *r);
      candidate = r ? std::move(*r) : none_lyrics_record(track.id);
      break;
    }
    case TrackSourcePlatform::YouTube:
      if (auto found = resolve_youtube_lyrics(s.settings, hint, track)) {
        persist_lrc_sidecar(s, track, found->first);
        candidate = std::move(found->first);
        resolved = std::move(found->second);
      } else {
        auto r = fetch_network_lyrics(s, track, query);
        candidate = has_content(r) ? std::move(r) : none_lyrics_record(track.id);
      }
      break;
    case TrackSourcePlatform::Other: candidate = fetch_network_lyrics(s, track, query); break;
    }
  }

  // The subtitles of the link the track came from, when nothing else gave text.
  if (!candidate->plain_lyrics && !candidate->synced_lyrics) {
    std::optional<std::string> link;
    if (auto db = s.db->lock()) {
      if (auto found = find_completed_ingest_url_for_track(**db, track.id)) link = *found;
    }
    if (link) {
      if (auto subs = download_youtube_subtitles(s.programs, *link))
        candidate = TRY(lyrics_from_youtube_subtitles(s, track, *subs));
    }
  }

  TrackLyrics r = apply_estimated_sync(std::move(*candidate), track);
  if (r.engine_version.empty() || r.engine_version == "1") r.engine_version = "2";
  if (has_content(r) || r.source != "none") {
    auto db = TRY(s.db->lock());
    TRY(upsert_track_lyrics(*db, r));
    const auto video = video_id_of(track);
    if (resolved) (void)upsert_resolved_identity((*db).writer, resolved_identity_row(track.id, *resolved, video));
    record_lyrics_links(*db, track, r.source, video, s.musicbrainz_site);
    if (identity) {
      (void)upsert_track_metadata_link((*db).writer, TrackMetadataLink{.track_id = track.id,
                                                                       .provider = "lyrics_composition",
                                                                       .external_id = identity->composition_id,
                                                                       .url = std::nullopt,
                                                                       .confidence = identity->confidence});
    }
  }
  emit_lyrics_ready(s.events, r);
  finish_cues(r, track);
  return r;
}

} // namespace

Result<LyricsServices> lyrics_services_for(Application& app) {
  auto state = app.try_state();
  if (!state) return fail("estado de la aplicación no disponible");
  return lyrics_services_for(*state, &app.events());
}

Result<LyricsServices> lyrics_services_for(AppState& state, EventSink* events) {
  LyricsServices s;
  s.db = state.db;
  s.music_root = TRY(music_root(state));
  s.events = events;
  s.settings = read_lyrics_settings();
  s.programs = SidecarLookup::for_this_process();
  s.musicbrainz_site = read_music_id_settings().musicbrainz_site;
  return s;
}

TrackLyrics none_lyrics_record(std::string_view track_id) {
  TrackLyrics r;
  r.track_id = std::string(track_id);
  r.source = "none";
  r.sync_quality.clear();
  r.engine_version = "2";
  return r;
}

std::optional<CompositionIdentity> composition_identity_for_lyrics(Database& db, const Track& track) {
  auto ident = get_track_identity(db.writer, track.id);
  if (!ident || !*ident) return std::nullopt;
  const auto& id = **ident;
  if (id.confidence_tier == "unknown" && id.composition_tier == "unknown") return std::nullopt;
  if (!id.composition_id) return std::nullopt;
  const double confidence = id.composition_confidence > 0 ? id.composition_confidence : id.confidence;
  if (confidence < 0.45) return std::nullopt;
  auto comp = get_composition(db.writer, *id.composition_id);
  if (!comp || !*comp || trim_white_space((*comp)->title).empty()) return std::nullopt;
  return CompositionIdentity{.composition_id = *id.composition_id,
                             .title = (*comp)->title,
                             .artist_credit = (*comp)->artist_credit,
                             .tier = id.composition_tier != "unknown" ? id.composition_tier : id.confidence_tier,
                             .duration_secs = track.duration_secs,
                             .confidence = confidence};
}

bool stored_lyrics_match_composition(Database& db, const TrackLyrics& row, const Track& track,
                                     const std::optional<CompositionIdentity>& identity) {
  if (!has_content(row)) return false;
  if (!identity) return true;
  if (row.engine_version != "2") return false;
  auto link = get_track_metadata_link(db.writer, track.id, "lyrics_composition");
  if (!link || !*link) return false;
  return (*link)->external_id.empty() || (*link)->external_id == identity->composition_id;
}

Result<std::optional<TrackLyrics>> load_stored_lyrics(const LyricsServices& s, std::string_view track_id) {
  auto db = TRY(s.db->lock());
  auto row = TRY(read_track_lyrics_row(*db, track_id));
  if (!row) return std::optional<TrackLyrics>();
  auto track = TRY(get_track_by_id(*db, track_id));
  build_lyric_cues(*row, track ? (*track).duration_secs : 0, track ? (*track).lead_trim_secs.value_or(0) : 0);
  return row;
}

namespace {

// The stored lyrics when they stand for the track as it is now (retimed when they need it); nothing when a fetch
// is needed.
Result<std::optional<TrackLyrics>> standing_lyrics(const LyricsServices& s, const Track& track,
                                                   const std::optional<CompositionIdentity>& identity) {
  auto stored = TRY(load_stored_lyrics(s, track.id));
  if (!stored) return std::optional<TrackLyrics>{};
  {
    auto db = TRY(s.db->lock());
    if (!stored_lyrics_match_composition(*db, *stored, track, identity)) return std::optional<TrackLyrics>{};
  }
  LookupTimer timer(LookupKind::lyrics, true);
  const bool retime = needs_estimated_sync(*stored);
  TrackLyrics r = apply_estimated_sync(std::move(*stored), track);
  if (retime) {
    auto db = TRY(s.db->lock());
    TRY(upsert_track_lyrics(*db, r));
    emit_lyrics_ready(s.events, r);
  }
  finish_cues(r, track);
  return std::optional<TrackLyrics>(std::move(r));
}

Result<std::optional<CompositionIdentity>> identity_for(const LyricsServices& s, const Track& track) {
  auto db = TRY(s.db->lock());
  return composition_identity_for_lyrics(*db, track);
}

} // namespace

Result<std::optional<TrackLyrics>> load_standing_lyrics(const LyricsServices& s, std::string_view track_id) {
  const Track track = TRY(read_track(s, track_id));
  return standing_lyrics(s, track, TRY(identity_for(s, track)));
}

Result<TrackLyrics> load_or_fetch_track_lyrics(const LyricsServices& s, std::string_view track_id, bool force) {
  const Track track = TRY(read_track(s, track_id));
  const std::optional<CompositionIdentity> identity = TRY(identity_for(s, track));
  if (!force) {
    if (auto standing = TRY(standing_lyrics(s, track, identity))) return std::move(*standing);
  }
  LookupTimer timer(LookupKind::lyrics, false);
  return fetch_lyrics_from_sources(s, track, identity, force);
}

TrackLyrics fetch_network_lyrics(const LyricsServices& s, const Track& track, const LyricsQuery& query) {
  if (auto rec = fetch_lrclib_lyrics(s.settings, query); rec && *rec) {
    if (auto r = lrclib_record(track, **rec)) {
      persist_lrc_sidecar(s, track, *r);
      return std::move(*r);
    }
  }
  if (!network_fallback_allowed(s)) return none_lyrics_record(track.id);
  struct Source {
    const char* name;
    Result<std::optional<std::string>> (*fetch)(const LyricsSettings&, const LyricsQuery&, std::stop_token);
  };
  static constexpr Source kSources[] = {{"musixmatch", fetch_musixmatch_lyrics},
                                        {"genius", fetch_genius_lyrics},
                                        {"lyrics_ovh", fetch_lyrics_ovh}};
  for (const auto& src : kSources) {
    auto text = src.fetch(s.settings, query, {});
    if (!text || !*text) continue;
    // Estimated timing is validated against the track's own duration (a duration of 0 would drop it).
    if (auto timed = auto_sync_plain_lyrics(**text, track.duration_secs, track.lead_trim_secs.value_or(0));
        timed && !timed->empty())
      return build_lyrics_record(track.id, **text, std::move(*timed), std::string(src.name) + "_estimated", track.duration_secs);
    return build_lyrics_record(track.id, **text, std::nullopt, src.name, track.duration_secs);
  }
  return none_lyrics_record(track.id);
}

Result<TrackLyrics> lyrics_from_youtube_subtitles(const LyricsServices& s, const Track& track, const SubtitleLyrics& subtitles) {
  TRY(write_lyrics_sidecar(track_file(s, track), subtitles.timed));
  return build_lyrics_record(track.id, subtitles.plain, subtitles.timed, "youtube", track.duration_secs);
}

TrackLyrics auto_sync_lyrics_record(std::string_view track_id, std::optional<std::string> plain,
                                    std::optional<std::string> synced, double duration_secs) {
  return build_lyrics_record(track_id, std::move(plain), std::move(synced), "auto_sync", duration_secs);
}

void persist_lrc_sidecar(const LyricsServices& s, const Track& track, const TrackLyrics& lyrics) {
  if (is_heuristic_lyrics_source(lyrics.source) || is_blank_text(lyrics.synced_lyrics)) return;
  (void)write_lyrics_sidecar(track_file(s, track), *lyrics.synced_lyrics);
}

void emit_lyrics_ready(EventSink* events, const TrackLyrics& lyrics) {
  if (!events) return;
  const std::string payload = fmt::format(R"({{"trackId":{},"hasContent":{},"source":{}}})", json::quote(lyrics.track_id),
                                          has_content(lyrics) ? "true" : "false", json::quote(lyrics.source));
  (void)events->deliver(kLyricsReadyEvent, payload);
}

void record_lyrics_links(Database& db, const Track& track, std::string_view source, const std::optional<std::string>& video_id,
                         std::string_view musicbrainz_site) {
  auto upsert = [&](std::string provider, std::string external_id, std::optional<std::string> url, double confidence) {
    (void)upsert_track_metadata_link(db.writer, TrackMetadataLink{.track_id = track.id,
                                                                  .provider = std::move(provider),
                                                                  .external_id = std::move(external_id),
                                                                  .url = std::move(url),
                                                                  .confidence = confidence});
  };
  const bool has_video = video_id && !video_id->empty();
  if (has_video) upsert("youtube", *video_id, track.source_url, 1.0);
  if (track.musicbrainz_id && !track.musicbrainz_id->empty())
    upsert("musicbrainz", *track.musicbrainz_id, fmt::format("{}/recording/{}", musicbrainz_site, *track.musicbrainz_id), 1.0);
  const std::string provider(source.substr(0, source.find('_')));
  if (provider == "lrclib" || provider == "genius" || provider == "musixmatch") {
    upsert(provider, "resolved", std::nullopt, 0.85);
  } else if (provider == "youtube") {
    upsert("youtube", has_video ? *video_id : "resolved", std::nullopt, 0.85);
  }
}

Status store_track_lyrics(const LyricsServices& s, const TrackLyrics& lyrics) {
  auto db = TRY(s.db->lock());
  return upsert_track_lyrics(*db, lyrics);
}

} // namespace vornix
