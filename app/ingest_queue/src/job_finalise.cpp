/*
 * Turns a freshly downloaded track into a finished library entry and closes its ingest job. The
 * audio is analysed, or a matching earlier analysis is reused, and the figures are stored; then
 * the file is organised into the music folder, its feature vector is saved and the user's script
 * is started. The track is read again from the library after several of these writes, so later
 * steps work on stored values. The job is marked complete only after all of this and a check that
 * the file exists; a failure on the way marks it as an error and notifies the user.
 */
#include <filesystem>

#include <fmt/format.h>

#include "vornix/analysis/audio_pass.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/analysis/high_band.hpp"
#include "vornix/analysis/loudness.hpp"
#include "vornix/analysis/replaygain.hpp"
#include "vornix/analysis/stream_info.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/ingest_queue/job_finalise.hpp"
#include "vornix/ingest_queue/job_notices.hpp"
#include "vornix/ingest_queue/job_progress.hpp"
#include "vornix/ingest_queue/job_writes.hpp"
#include "vornix/library/import.hpp"
#include "vornix/library/organize.hpp"
#include "vornix/library/precompute.hpp"
#include "vornix/library/track_source.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/pipeline/feature_vector.hpp"
#include "vornix/pipeline/silence_trims.hpp"
#include "vornix/precompute/precompute.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

namespace {

namespace fs = std::filesystem;

// Holds the library lock until the body returns. Decoding and other slow work therefore stays
// outside these bodies, and other threads may use the library between two of them.
Status locked(AppState& state, const std::function<Status(Database&)>& body) {
  auto db = TRY(lock_db(state.db));
  return body(*db);
}

} // namespace

// The silence and high-band measurements are left out for TikTok tracks, and the high band is also
// left out for a lossy file. An early analysis is reused only if its request equals this one, so
// both must be built by the same rules.
AudioPassRequest ingest_analysis_request(const std::optional<std::string>& format, const fs::path& file, bool tiktok) {
  return AudioPassRequest{.levels = true,
                          .silence = !tiktok,
                          .high_band = !tiktok && is_lossless_source(format, file),
                          .fingerprint_secs = kLibraryFingerprintSecs};
}

// The digest must be present as well as equal: two empty optionals compare equal, so without that
// test a missing digest on both sides would pass for a match.
bool early_analysis_stands(const EarlyAnalysis& early, const AudioPassRequest& needed, std::optional<std::uint64_t> installed) {
  return early.request == needed && early.pass.complete && early.pass.audio_digest && early.pass.audio_digest == installed;
}

// Returns the track as last read from the library. An error ends the work at that step, and what
// earlier steps stored is not undone here.
Result<Track> post_process_track(Application& app, Track track, const std::string& url, bool analyze,
                                 std::optional<EarlyAnalysis> early) {
  auto state_ptr = app.try_state();
  if (!state_ptr) return fail("estado de la aplicación no disponible");
  AppState& state = *state_ptr;
  const auto lookup = SidecarLookup::for_data_dir(state.data_dir);
  const fs::path file = track.file_path;

  if (analyze) {
    const bool tiktok = is_tiktok_source(track);
    std::optional<std::uint32_t> kbps;
    // A missing, zero or negative bitrate counts as unknown; cast to unsigned, a negative one
    // would become a huge rate.
    if (track.bitrate && *track.bitrate > 0) kbps = static_cast<std::uint32_t>(*track.bitrate);
    // One decode serves every figure: loudness and levels, the silent lead and tail, the high band of a lossless
    // file, the fingerprint, and the stream's facts from its open. The download's, made while yt-dlp finished, when
    // the file holds the same stream.
    const AudioPassRequest request = ingest_analysis_request(track.format, file, tiktok);
    // The installed file's identity is read only when there is an early analysis to compare with;
    // otherwise the full pass below runs anyway.
    const auto installed = early ? read_audio_stream_identity(file, kLoudnessLimit) : std::nullopt;
    AudioPass pass;
    if (early && installed && early_analysis_stands(*early, request, installed->digest)) {
      pass = std::move(early->pass);
      pass.stream = installed->stream; // the tags are the installed file's
    } else {
      pass = run_audio_pass(file, request, kLoudnessLimit);
    }
    const LoudnessAnalysis loudness = loudness_of(pass);
    TRY(locked(state, [&](Database& db) -> Status {
      TRY(store_track_analysis(db, track.id, track_analysis_of(loudness), level_pair_of(loudness)));
      if (pass.fingerprint) TRY(set_track_acoustic_fingerprint(db, track.id, format_chromaprint_text(*pass.fingerprint)));
      return {};
    }));
    SilenceTrims trims;
    bool suspicious = false;
    if (!tiktok) {
      // An incomplete pass may have stopped before the real end of the audio, so its silence spans
      // are not used and the trims keep their defaults.
      if (pass.complete) trims = silence_trims_from_spans(pass.first_silence_start, pass.last_silence_end, pass.duration_secs);
      suspicious = high_band_verdict(file, track.format, kbps, pass);
    }
    const StreamInfo facts = stream_info_of(pass.stream);
    // Artist and album are copied out because the next block replaces the track before it uses
    // them for the album gain.
    const std::string artist = track.artist.str();
    const std::string album = track.album.str();
    std::optional<AlbumReplayGain> album_gain;
    TRY(locked(state, [&](Database& db) -> Status {
      auto as_int = [](std::optional<std::uint32_t> v) {
        return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
      };
      TRY(update_track_audio_facts(db, track.id,
                                   TrackAudioFacts{.sample_rate = as_int(facts.sample_rate),
                                                   .channels = as_int(facts.channels),
                                                   .bitrate = as_int(facts.bitrate),
                                                   .musicbrainz_id = facts.musicbrainz_id}));
      // For a TikTok track only the source link is filled in; the trims and the suspicion flag
      // were not measured and stay unset.
      TrackIngestFacts ingest{.source_url = url};
      if (!tiktok) {
        ingest.lead_trim_secs = trims.lead_secs;
        ingest.tail_trim_secs = trims.tail_secs;
        ingest.audio_suspicious = suspicious;
      }
      TRY(update_track_ingest_facts(db, track.id, ingest));
      if (auto again = TRY(get_track_by_id(db, track.id))) track = std::move(*again);
      album_gain = TRY(update_album_replaygain(db, artist, album));
      return {};
    }));
    if (album_gain && !album_gain->tracks.empty() && !tiktok) {
      // The tags are written on a detached task that may outlive this call, so it owns what it
      // needs by copy or move and refers to no local.
      auto music = music_root(state);
      start_detached_ingest_task([root = music ? *music : fs::path{}, gain = std::move(*album_gain), library = state.db,
                                  events = app.shared_events(), ops = state.audio_file_ops] {
        // The rows say which files did not take their gains; the user hears it too.
        for (const auto& w : write_album_replaygain_tags(root, gain, library, ops))
          if (w.only_in_library())
            emit_user_notice(*events, fmt::format("ReplayGain de {}: {}", fs::path(w.file_path).filename().string(), w.note()));
      });
    }
    // The copy read in the block above predates the album gain update, so the row is read once
    // more. A failure here is tolerated and the earlier copy stays in use.
    if (auto db = lock_db(state.db)) {
      if (auto again = get_track_by_id(**db, track.id); again && *again) track = std::move(**again);
    }
  }

  // Here an unknown music folder ends the post-process with an error, unlike in the ReplayGain
  // step, which goes on with an empty path.
  const fs::path music = TRY(music_root(state));
  std::string organize = std::string(trim_white_space(load_config(state.data_dir).organize_template));
  if (organize.empty()) organize = std::string(kDefaultOrganizeTemplate);
  {
    // The track's turn before the library lock: the ReplayGain write started above finishes first.
    const TrackTurn turn = take_track_turn(track.id);
    TRY(locked(state, [&](Database& db) -> Status {
      auto moved = organize_ingested_track(db, turn, track, music, organize);
      // A failed move and no move are treated alike: the import goes on with the track as it
      // stands.
      if (!moved || !*moved) return {};
      auto beside = find_cover_beside_file(**moved);
      // A cover found beside the moved file wins over the stored one. When none is found the
      // stored value is compared with itself, so the update below is skipped.
      std::optional<std::string> cover = beside ? std::optional<std::string>(path_to_text(*beside)) : track.cover_path;
      if (cover != track.cover_path) TRY(update_track_file_path(db, track.id, **moved, cover));
      if (auto again = TRY(get_track_by_id(db, track.id))) track = std::move(*again);
      return {};
    }));
  }

  // Built after the last read of the row, so that it sees the stored analysis figures.
  const auto vector = build_track_feature_vector(track);
  TRY(locked(state, [&](Database& db) -> Status {
    TRY(set_track_feature_vector(db, track.id, std::vector<float>(vector.begin(), vector.end())));
    (void)checkpoint_wal(db);
    return {};
  }));
  // Started after the move and the last library write, so the script receives the file's final
  // path.
  run_post_ingest_script(state.data_dir, track.file_path);
  write_log_line(fmt::format("post-proceso completado: {} — {}", track.artist.str(), track.title));
  return track;
}

// Loads the job's current row and changes only status, stage and error, so the progress reached
// before the failure is kept and reported.
Status mark_ingest_job_failed(Application& app, std::string_view job_id, const std::string& text) {
  auto state = app.try_state();
  if (!state) return fail("estado de la aplicación no disponible");
  std::optional<IngestJob> job;
  {
    // The lock is released at the end of this block, because the retrying write below takes it
    // itself.
    auto db = TRY(lock_db(state->db));
    job = TRY(get_ingest_job(*db, job_id));
  }
  if (!job) return fail("job de ingesta no encontrado");
  job->status = IngestJobStatus::Error;
  job->stage = IngestStage::Error;
  job->error = text;
  TRY(update_ingest_job_with_retry(app, *job));
  report_ingest_progress(app, {.job_id = job->id, .stage = "error", .progress = job->progress, .message = text});
  return {};
}

// Reports "ready" only when both the post-process and the closing step succeed. The track, link
// and job id are taken by value, so nothing depends on the caller's copies.
void ingest_post_playable(const std::shared_ptr<Application>& app, Track track, std::string url, std::string job_id, bool analyze,
                          std::optional<EarlyAnalysis> early) {
  auto processed = post_process_track(*app, std::move(track), url, analyze, std::move(early));
  if (!processed) {
    const std::string text = processed.error().message();
    record_breadcrumb("ingest_post_playable", text);
    (void)mark_ingest_job_failed(*app, job_id, text);
    emit_user_notice(*app, fmt::format("Importación incompleta: {}", text));
    return;
  }
  auto close = [&]() -> Status {
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as missing instead of
    // throwing.
    if (!std::filesystem::is_regular_file(processed->file_path, ec)) {
      return fail(fmt::format("archivo de audio no encontrado: {}", processed->file_path));
    }
    auto state = app->try_state();
    if (!state) return fail("estado de la aplicación no disponible");
    std::optional<IngestJob> job;
    {
      auto db = state->db->lock();
      if (!db) return fail(std::string(kPoisonedLock));
      job = TRY(get_ingest_job(**db, job_id));
    }
    if (!job) return fail("job de ingesta no encontrado");
    job->status = IngestJobStatus::Complete;
    job->stage = IngestStage::Ready;
    job->progress = 100.0;
    job->track_id = processed->id;
    // Written before the "ready" report below, so whoever reads the job on that event finds it
    // already complete.
    TRY(update_ingest_job_with_retry(*app, *job));
    return {};
  };
  // The track is already in the library at this point; a failure to close changes the job's
  // outcome and does not remove the track.
  if (auto closed = close(); !closed) {
    const std::string text = closed.error().message();
    record_breadcrumb("ingest_finalize", text);
    (void)mark_ingest_job_failed(*app, job_id, text);
    emit_user_notice(*app, fmt::format("Importación incompleta al finalizar: {}", text));
    return;
  }
  report_ingest_progress(
      *app, {.job_id = job_id, .stage = "ready", .progress = 100.0, .message = std::string("Añadida a tu biblioteca")});
  write_log_line(
      fmt::format("lista en biblioteca: {} — {} ({})", processed->artist.str(), processed->title, processed->file_path));
}

} // namespace vornix
