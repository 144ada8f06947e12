/*
 * Finds the lyrics of one track, from what is stored or from outside sources, and makes cues of
 * them. A load first tries the stored row; when that does not stand for the track, or a search is
 * forced, the track's own file is read, then the online sources chosen by platform, then the
 * subtitles of its ingest link. What a search finds is stored, announced through the event sink
 * and given its cues last. Functions that lock the database for themselves are called with no lock
 * held, and locks are released before downloads start.
 */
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
#include "vornix/logging/log.hpp"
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

// Either text is enough, so plain lyrics without timing count as content.
bool has_content(const TrackLyrics& r) { return !is_blank_text(r.plain_lyrics) || !is_blank_text(r.synced_lyrics); }

fs::path track_file(const LyricsServices& s, const Track& track) { return resolve_track_file(s.music_root, track.file_path); }

// The track is handed out by value, so callers work on it with the lock already released. A
// missing row becomes an error here, and callers need no check for an empty track.
Result<Track> read_track(const LyricsServices& s, std::string_view track_id) {
  auto db = TRY(s.db->lock());
  auto track = TRY(get_track_by_id(*db, track_id));
  if (!track) return fail("pista no encontrada");
  return std::move(*track);
}

// Cues come from the record's texts, so this must run after the last change to them, estimated
// timing included. A track without a lead trim counts as 0.
void finish_cues(TrackLyrics& r, const Track& track) {
  build_lyric_cues(r, track.duration_secs, track.lead_trim_secs.value_or(0));
}

std::optional<std::string> video_id_of(const Track& track) {
  if (!track.source_url) return std::nullopt;
  return extract_youtube_video_id(*track.source_url);
}

// On unless the variable is exactly "0": unset, empty or "false" all leave the fallback on. An env
// function in the settings replaces the process environment.
bool network_fallback_allowed(const LyricsServices& s) {
  const auto v = s.settings.env ? s.settings.env(kLyricsNetworkFallbackEnv) : process_env(kLyricsNetworkFallbackEnv);
  return !(v && *v == "0");
}

// The LRCLIB record as the orchestrator stores it, or nothing when it holds no text.
std::optional<TrackLyrics> lrclib_record(const Track& track, const LrcLibRecord& rec) {
  // Blank texts become no text at all, so the tests below need to look just at presence.
  std::optional<std::string> synced;
  if (!is_blank_text(rec.synced_lyrics)) synced = rec.synced_lyrics;
  std::optional<std::string> plain;
  if (!is_blank_text(rec.plain_lyrics)) {
    plain = rec.plain_lyrics;
  } else if (synced) {
    // A record with timed text alone still gets a plain text, derived from it.
    plain = strip_lrc_stamps(*synced);
  }
  if (!plain && !synced) return std::nullopt;
  // Taken before synced is moved into the record. It tells what LRCLIB delivered, not what the
  // record builder kept, and decides whether timing is estimated.
  const bool had_synced = synced.has_value();
  auto r = build_lyrics_record(track.id, std::move(plain), std::move(synced), "lrclib", track.duration_secs);
  if (!had_synced) r = apply_estimated_sync(std::move(r), track);
  return r;
}

// Puts the composition's identity in the shape of a stored resolution, so that the YouTube
// resolver can take either as its hint. The "composition:" prefix in the source tells the two
// apart.
std::optional<ResolvedIdentity> composition_resolution_hint(const CompositionIdentity& c, std::string_view track_id) {
  return ResolvedIdentity{.track_id = std::string(track_id),
                          .canonical_title = c.title,
                          .canonical_artist = c.artist_credit,
                          .duration_secs = c.duration_secs,
                          .score = c.confidence,
                          .source = "composition:" + c.tier,
                          .video_id = std::nullopt};
}

// A forced search starts clean: the sidecars set aside, the stored lyrics and resolution forgotten.
void forget_stored_lyrics(const LyricsServices& s, const Track& track, const fs::path& audio) {
  // The sidecars are moved before anything reads the file again. The deletions are best effort:
  // when the lock fails the rows stay and the search goes on, since a forced search does not read
  // them.
  set_lyrics_sidecars_aside(audio);
  if (auto db = s.db->lock()) {
    (void)(*db)->writer.execute("DELETE FROM track_lyrics WHERE track_id = ?1", track.id);
    (void)(*db)->writer.execute("DELETE FROM track_resolved_identity WHERE track_id = ?1", track.id);
  }
}

// The embedded tag, read only when no sidecar stands beside the file (or when forced).
std::optional<std::string> embedded_lyrics(const LyricsServices& s, const fs::path& audio, bool force) {
  fs::path sidecar = audio;
  sidecar.replace_extension("lrc");
  std::error_code ec;
  // Links are not followed: a .lrc that is a symbolic link does not count as a sidecar here, and
  // the tag is still read. With the error code, a missing file gives false instead of throwing.
  const bool sidecar_file = fs::is_regular_file(fs::symlink_status(sidecar, ec));
  if (!force && sidecar_file) return std::nullopt;
  // A probe set in the services takes the place of the real one.
  const EmbeddedTags tags = s.probe ? s.probe(audio) : probe_audio_decodes(audio);
  return tags.lyrics;
}

// The lyrics the track's file carries: its sidecar (unless forced), else its embedded tag, which then gets a sidecar.
std::optional<TrackLyrics> file_lyrics(const LyricsServices& s, const Track& track, const fs::path& audio,
                                       const std::optional<std::string>& embedded, bool force) {
  if (!force) {
    // The sidecar's text serves twice: as it stands for the timed text, and stripped of its stamps
    // for the plain one. It is not written back, being the source itself.
    if (auto local = read_lyrics_sidecar(audio))
      return build_lyrics_record(track.id, strip_lrc_stamps(local->second), local->second, "local", track.duration_secs);
  }
  if (is_blank_text(embedded)) return std::nullopt;
  auto r = normalize_lyrics_text(track.id, *embedded);
  // Timing is estimated before the sidecar step, because persist_lrc_sidecar writes nothing for a
  // record without timed text.
  if (!r.synced_lyrics) r = apply_estimated_sync(std::move(r), track);
  persist_lrc_sidecar(s, track, r);
  return r;
}

// What the online sources are asked: the composition's identity, else the stored resolution, else the track's tags.
LyricsQuery lyrics_query_for(const Track& track, const std::optional<CompositionIdentity>& identity,
                             const std::optional<ResolvedIdentity>& resolved) {
  // A blank artist credit falls back to the track's cleaned artist tag. A duration of 1 second or
  // less counts as unknown: an identity with 0 on a track of 215 seconds asks for 215.
  if (identity)
    return {.title = identity->title,
            .artist = !trim_white_space(identity->artist_credit).empty() ? identity->artist_credit
                                                                         : clean_title_text(track.artist.str()),
            .album = clean_title_text(track.album.str()),
            .duration_secs = identity->duration_secs > 1 ? identity->duration_secs : track.duration_secs};
  if (resolved)
    return {.title = resolved->canonical_title,
            .artist = resolved->canonical_artist,
            .album = clean_title_text(track.album.str()),
            .duration_secs = resolved->duration_secs > 1 ? resolved->duration_secs : track.duration_secs};
  return build_lyrics_query(track);
}

// The online sources by the platform the track came from: LRCLIB for TikTok, the video's resolution for YouTube
// (which may resolve the track anew), else the network sources. A YouTube or TikTok search that finds nothing
// answers the "none" record.
TrackLyrics online_lyrics(const LyricsServices& s, const Track& track, TrackSourcePlatform platform,
                          const std::optional<CompositionIdentity>& identity, std::optional<ResolvedIdentity>& resolved) {
  // Built from the resolution as it came in; the YouTube case below may replace that resolution,
  // but not this query.
  const LyricsQuery query = lyrics_query_for(track, identity, resolved);
  // The composition outranks the stored resolution here too, in the same order as in the query.
  const std::optional<ResolvedIdentity> hint = identity ? composition_resolution_hint(*identity, track.id) : resolved;
  switch (platform) {
  case TrackSourcePlatform::TikTok: {
    auto rec = fetch_lrclib_lyrics(s.settings, query);
    // A failed request and an answer without a record both leave this empty and end in the "none"
    // record, not in an error. TikTok tracks do not go on to the other network sources.
    std::optional<TrackLyrics> r;
    if (rec && *rec) r = lrclib_record(track, **rec);
    if (!r) return none_lyrics_record(track.id);
    persist_lrc_sidecar(s, track, *r);
    return std::move(*r);
  }
  case TrackSourcePlatform::YouTube: {
    if (auto found = resolve_youtube_lyrics(s.settings, hint, track)) {
      persist_lrc_sidecar(s, track, found->first);
      // resolved is also an output: the caller stores the new resolution together with the lyrics.
      resolved = std::move(found->second);
      return std::move(found->first);
    }
    // The video gave nothing, so the general sources are asked. resolved keeps the value it came
    // in with.
    auto r = fetch_network_lyrics(s, track, query);
    return has_content(r) ? std::move(r) : none_lyrics_record(track.id);
  }
  case TrackSourcePlatform::Other: break;
  }
  return fetch_network_lyrics(s, track, query);
}

// The subtitles of the link the track came from; nothing when there is no such link or no subtitles.
Result<std::optional<TrackLyrics>> ingest_subtitle_lyrics(const LyricsServices& s, const Track& track) {
  std::optional<std::string> link;
  // The link is copied out so that the lock is released before the download. A failed lock or
  // lookup counts as no link.
  if (auto db = s.db->lock()) {
    if (auto found = find_completed_ingest_url_for_track(**db, track.id)) link = *found;
  }
  if (!link) return std::nullopt;
  auto subs = download_youtube_subtitles(s.programs, *link);
  if (!subs) return std::nullopt;
  // A failed download above counts as no subtitles, but an error in building the record from them,
  // such as a sidecar that can't be written, is passed on and ends the fetch.
  return TRY(lyrics_from_youtube_subtitles(s, track, *subs));
}

// The record stored with the track's resolution, its links and its composition link; nothing is stored for a
// record without text from no source.
Status store_found_lyrics(const LyricsServices& s, const Track& track, const TrackLyrics& r,
                          const std::optional<ResolvedIdentity>& resolved, const std::optional<CompositionIdentity>& identity) {
  // Both conditions are needed: a record from a named source is stored even when it holds no text.
  if (!has_content(r) && r.source == "none") return {};
  auto db = TRY(s.db->lock());
  // The lyrics row must be written or the whole store fails. The resolution and the links after it
  // are extras whose results are ignored, so they can't turn found lyrics into an error.
  TRY(upsert_track_lyrics(*db, r));
  const auto video = video_id_of(track);
  if (resolved) (void)upsert_resolved_identity((*db).writer, resolved_identity_row(track.id, *resolved, video));
  record_lyrics_links(*db, track, r.source, video, s.musicbrainz_site);
  // stored_lyrics_match_composition looks for this link later. Without it, a track with a
  // composition identity would have its stored lyrics turned down and fetched again on the next
  // load.
  if (identity) {
    (void)upsert_track_metadata_link((*db).writer, TrackMetadataLink{.track_id = track.id,
                                                                     .provider = "lyrics_composition",
                                                                     .external_id = identity->composition_id,
                                                                     .url = std::nullopt,
                                                                     .confidence = identity->confidence});
  }
  return {};
}

// The order of the steps is the order of preference: the file, the online sources, the subtitles.
// Each is tried when those before it gave nothing.
Result<TrackLyrics> fetch_lyrics_from_sources(const LyricsServices& s, const Track& track,
                                              const std::optional<CompositionIdentity>& identity, bool force) {
  const fs::path audio = track_file(s, track);
  // Must come before the reads below, so that a forced search does not meet its own old results.
  if (force) forget_stored_lyrics(s, track, audio);
  const auto platform = detect_track_platform(track);
  std::optional<ResolvedIdentity> resolved;
  // The stored resolution matters just for YouTube, and a composition identity would take its
  // place in both query and hint, so it is not read when one is known.
  if (!force && platform == TrackSourcePlatform::YouTube && !identity) {
    auto db = TRY(s.db->lock());
    resolved = TRY(get_resolved_identity((*db).writer, track.id));
  }
  const std::optional<std::string> embedded = embedded_lyrics(s, audio, force);

  std::optional<TrackLyrics> candidate = file_lyrics(s, track, audio, embedded, force);
  // From here on candidate holds a record, as online_lyrics answers "none" rather than nothing.
  if (!candidate) candidate = online_lyrics(s, track, platform, identity, resolved);
  // The subtitles of the link the track came from, when nothing else gave text.
  if (!candidate->plain_lyrics && !candidate->synced_lyrics) {
    if (auto subtitled = TRY(ingest_subtitle_lyrics(s, track))) candidate = std::move(*subtitled);
  }

  TrackLyrics r = apply_estimated_sync(std::move(*candidate), track);
  // Records with no version or "1" are raised to "2", the version stored_lyrics_match_composition
  // demands of a track with an identity.
  if (r.engine_version.empty() || r.engine_version == "1") r.engine_version = "2";
  // Stored before the event goes out, so a listener that reads the lyrics on that event finds the
  // new row. A failed store returns here and sends no event.
  TRY(store_found_lyrics(s, track, r, resolved, identity));
  emit_lyrics_ready(s.events, r);
  finish_cues(r, track);
  return r;
}

} // namespace

// The services keep a pointer to the application's event sink, so the application must outlive
// them.
Result<LyricsServices> lyrics_services_for(Application& app) {
  auto state = app.try_state();
  if (!state) return fail("estado de la aplicación no disponible");
  return lyrics_services_for(*state, &app.events());
}

// events may be null, in which case emit_lyrics_ready does nothing. A music root that can't be
// found fails the whole call.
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

// Both texts stay unset, and the source "none" is what store_found_lyrics tests to leave such a
// record out of the database.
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
  // One known tier is enough to go on; the identity is dropped when both are "unknown".
  if (id.confidence_tier == "unknown" && id.composition_tier == "unknown") return std::nullopt;
  if (!id.composition_id) return std::nullopt;
  // A positive composition confidence wins outright, even when it is the lower one: 0.3 beside an
  // identity confidence of 0.9 stays 0.3 and is turned down below, while 0 beside 0.6 gives 0.6
  // and passes.
  const double confidence = id.composition_confidence > 0 ? id.composition_confidence : id.confidence;
  if (confidence < 0.45) return std::nullopt;
  auto comp = get_composition(db.writer, *id.composition_id);
  // The title leads the search, so a composition without one is no use here. Failed reads also
  // count as no identity.
  if (!comp || !*comp || trim_white_space((*comp)->title).empty()) return std::nullopt;
  // The tier can't be "unknown" here: when the composition's tier is, the check above has made
  // sure that the other is not. The duration is the track's own.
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
  // With no composition to compare, a row with text is good enough, whatever its version.
  if (!identity) return true;
  if (row.engine_version != "2") return false;
  auto link = get_track_metadata_link(db.writer, track.id, "lyrics_composition");
  if (!link || !*link) return false;
  // A link with an empty id matches whichever composition the track has now.
  return (*link)->external_id.empty() || (*link)->external_id == identity->composition_id;
}

Result<std::optional<TrackLyrics>> load_stored_lyrics(const LyricsServices& s, std::string_view track_id) {
  auto db = TRY(s.db->lock());
  auto row = TRY(read_track_lyrics_row(*db, track_id));
  if (!row) return std::optional<TrackLyrics>();
  auto track = TRY(get_track_by_id(*db, track_id));
  // Without its track the duration is 0, too short for estimated timing, so lyrics that are plain
  // text alone come out as untimed cues at time -1.
  build_lyric_cues(*row, track ? (*track).duration_secs : 0, track ? (*track).lead_trim_secs.value_or(0) : 0);
  return row;
}

namespace {

// The stored lyrics when they stand for the track as it is now (retimed when they need it); nothing when a fetch
// is needed.
Result<std::optional<TrackLyrics>> standing_lyrics(const LyricsServices& s, const Track& track,
                                                   const std::optional<CompositionIdentity>& identity) {
  // This takes the lock itself, so it runs before the scope below takes it again.
  auto stored = TRY(load_stored_lyrics(s, track.id));
  if (!stored) return std::optional<TrackLyrics>{};
  {
    auto db = TRY(s.db->lock());
    if (!stored_lyrics_match_composition(*db, *stored, track, identity)) return std::optional<TrackLyrics>{};
  }
  // Started once the row is accepted, so a row turned down is not timed as a stored lookup. The
  // flag is true here and false on the fetching path.
  LookupTimer timer(LookupKind::lyrics, true);
  // Asked before the record is moved and changed. It decides whether the result is new and must be
  // written back and announced; otherwise the row is left as it is.
  const bool retime = needs_estimated_sync(*stored);
  TrackLyrics r = apply_estimated_sync(std::move(*stored), track);
  if (retime) {
    auto db = TRY(s.db->lock());
    TRY(upsert_track_lyrics(*db, r));
    emit_lyrics_ready(s.events, r);
  }
  // The cues made on loading may predate the estimated timing, so they are built again.
  finish_cues(r, track);
  return std::optional<TrackLyrics>(std::move(r));
}

Result<std::optional<CompositionIdentity>> identity_for(const LyricsServices& s, const Track& track) {
  auto db = TRY(s.db->lock());
  return composition_identity_for_lyrics(*db, track);
}

} // namespace

// Does not search: an empty answer means a fetch is needed. It can still write to the database,
// when the stored lyrics had to be retimed.
Result<std::optional<TrackLyrics>> load_standing_lyrics(const LyricsServices& s, std::string_view track_id) {
  const Track track = TRY(read_track(s, track_id));
  return standing_lyrics(s, track, TRY(identity_for(s, track)));
}

// With force the stored lyrics are not even looked at. The track and its identity are read once
// and serve both paths.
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
  // The switch governs the sources below; LRCLIB has been asked by now either way.
  if (!network_fallback_allowed(s)) return none_lyrics_record(track.id);
  struct Source {
    const char* name;
    Result<std::optional<std::string>> (*fetch)(const LyricsSettings&, const LyricsQuery&, std::stop_token);
  };
  static constexpr Source kSources[] = {{"musixmatch", fetch_musixmatch_lyrics},
                                        {"genius", fetch_genius_lyrics},
                                        {"lyrics_ovh", fetch_lyrics_ovh}};
  // Asked in the order of the table, and the first to give a text ends the search, even when no
  // timing can be estimated for it. A source that fails is passed over like one that found
  // nothing.
  for (const auto& src : kSources) {
    auto text = src.fetch(s.settings, query, {});
    if (!text || !*text) continue;
    // Estimated timing is validated against the track's own duration (a duration of 0 would drop it).
    if (auto timed = auto_sync_plain_lyrics(**text, track.duration_secs, track.lead_trim_secs.value_or(0));
        timed && !timed->empty())
      return build_lyrics_record(track.id, **text, std::move(*timed), std::string(src.name) + "_estimated", track.duration_secs);
    // Without timing the source keeps its bare name, such as "genius"; with an estimate it is
    // "genius_estimated".
    return build_lyrics_record(track.id, **text, std::nullopt, src.name, track.duration_secs);
  }
  return none_lyrics_record(track.id);
}

Result<TrackLyrics> lyrics_from_youtube_subtitles(const LyricsServices& s, const Track& track, const SubtitleLyrics& subtitles) {
  // The sidecar is written directly, and failure is an error, whereas persist_lrc_sidecar logs a
  // failure and goes on.
  TRY(write_lyrics_sidecar(track_file(s, track), subtitles.timed));
  return build_lyrics_record(track.id, subtitles.plain, subtitles.timed, "youtube", track.duration_secs);
}

TrackLyrics auto_sync_lyrics_record(std::string_view track_id, std::optional<std::string> plain,
                                    std::optional<std::string> synced, double duration_secs) {
  return build_lyrics_record(track_id, std::move(plain), std::move(synced), "auto_sync", duration_secs);
}

void persist_lrc_sidecar(const LyricsServices& s, const Track& track, const TrackLyrics& lyrics) {
  // file_lyrics reads a sidecar back under the source "local", so lyrics written here lose their
  // origin on the next read; those from a heuristic source are kept out.
  if (is_heuristic_lyrics_source(lyrics.source) || is_blank_text(lyrics.synced_lyrics)) return;
  // The library keeps the lyrics either way; the .lrc beside the file is a copy for other players.
  if (auto written = write_lyrics_sidecar(track_file(s, track), *lyrics.synced_lyrics); !written)
    log_error("lyrics", "no se pudo escribir el .lrc junto a la pista " + track.id + ": " + written.error().to_string());
}

void emit_lyrics_ready(EventSink* events, const TrackLyrics& lyrics) {
  if (!events) return;
  // Doubled braces are literal ones to fmt. json::quote supplies the quotes around the strings, so
  // the format has none of its own, and hasContent goes in as a bare JSON boolean.
  const std::string payload = fmt::format(R"({{"trackId":{},"hasContent":{},"source":{}}})", json::quote(lyrics.track_id),
                                          has_content(lyrics) ? "true" : "false", json::quote(lyrics.source));
  (void)events->deliver(kLyricsReadyEvent, payload);
}

void record_lyrics_links(Database& db, const Track& track, std::string_view source, const std::optional<std::string>& video_id,
                         std::string_view musicbrainz_site) {
  // Results are ignored, so a link that can't be written does not stop the others.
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
  // Cuts the source at its first underscore, so "genius_estimated" links as "genius". "lyrics_ovh"
  // becomes "lyrics", which gets no link. A source without an underscore is kept whole.
  const std::string provider(source.substr(0, source.find('_')));
  if (provider == "lrclib" || provider == "genius" || provider == "musixmatch") {
    // No id from the provider is at hand here, so the link records just that it resolved, with
    // less confidence than the track's own ids above.
    upsert(provider, "resolved", std::nullopt, 0.85);
  } else if (provider == "youtube") {
    upsert("youtube", has_video ? *video_id : "resolved", std::nullopt, 0.85);
  }
}

// Stores the record as given, with no estimated timing, links or event; a caller that wants those
// must see to them itself.
Status store_track_lyrics(const LyricsServices& s, const TrackLyrics& lyrics) {
  auto db = TRY(s.db->lock());
  return upsert_track_lyrics(*db, lyrics);
}

} // namespace vornix
