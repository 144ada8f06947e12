#include <filesystem>

#include <fmt/format.h>

#include "vornix/analysis/high_band.hpp"
#include "vornix/analysis/loudness.hpp"
#include "vornix/analysis/replaygain.hpp"
#include "vornix/analysis/stream_info.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/fs_util/fs_util.hpp"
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
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

namespace {

namespace fs = std::filesystem;

// The number right after `key` (blanks skipped), digits and dots only.
std::optional<double> number_after(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  std::size_t end = at;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  if (end == at) return std::nullopt;
  try {
    return std::stod(std::string(text.substr(at, end - at)));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> report_duration(std::string_view report) {
  auto at = report.find("Duration:");
  if (at == std::string_view::npos) return std::nullopt;
  at += 9;
  while (at < report.size() && report[at] == ' ') ++at;
  double parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::size_t end = at;
    while (end < report.size() && ((report[end] >= '0' && report[end] <= '9') || (i == 2 && report[end] == '.'))) ++end;
    if (end == at) return std::nullopt;
    try {
      parts[i] = std::stod(std::string(report.substr(at, end - at)));
    } catch (...) {
      parts[i] = 0;
    }
    at = end;
    if (i < 2) {
      if (at >= report.size() || report[at] != ':') return std::nullopt;
      ++at;
    }
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

SilenceTrims measure_silence(const SidecarLookup& lookup, const Track& track) {
  if (!is_valid_utf8(track.file_path)) return {};
  std::vector<std::string> args = {"-hide_banner",
                                   "-protocol_whitelist",
                                   "file",
                                   "-i",
                                   track.file_path,
                                   "-af",
                                   "silencedetect=noise=-40dB:d=0.35",
                                   "-f",
                                   "null",
                                   "-"};
  auto out = run_ffmpeg(lookup, args);
  if (!out || !out->success) return {};
  return silence_trims(utf8_lossy(out->stderr_bytes));
}

Status locked(AppState& state, const std::function<Status(Database&)>& body) {
  auto db = TRY(lock_db(state.db));
  return body(*db);
}

} // namespace

SilenceTrims silence_trims(std::string_view report) {
  SilenceTrims trims;
  const double duration = report_duration(report).value_or(0);
  constexpr std::string_view kStart = "silence_start:";
  constexpr std::string_view kEnd = "silence_end:";
  if (auto at = report.find(kStart); at != std::string_view::npos) {
    if (auto first = number_after(report, at + kStart.size()); first && *first < 3.0) trims.lead = std::min(*first, 2.5);
  }
  if (duration > 1.0) {
    std::optional<double> last;
    bool seen = false;
    for (auto at = report.find(kEnd); at != std::string_view::npos; at = report.find(kEnd, at + 1)) {
      seen = true;
      last = number_after(report, at + kEnd.size());
    }
    if (seen && last) {
      double w = duration - *last;
      // A silence that ends past the stated duration would give a negative tail: nothing to trim.
      if (w < 4.0) trims.tail = std::max(0.0, std::min(w, 3.0));
    }
  }
  return trims;
}

Result<Track> post_process_track(Application& app, Track track, const std::string& url, bool analyze) {
  auto state_ptr = app.try_state();
  if (!state_ptr) return fail("estado de la aplicación no disponible");
  AppState& state = *state_ptr;
  const auto lookup = SidecarLookup::for_data_dir(state.data_dir);
  const fs::path file = track.file_path;

  if (analyze) {
    const bool tiktok = is_tiktok_source(track);
    auto loudness = measure_loudness(lookup, file);
    TRY(locked(state, [&](Database& db) {
      std::optional<LevelPair> levels;
      if (loudness.levels) levels = LevelPair{.peak_db = loudness.levels->peak_db, .rms_db = loudness.levels->rms_db};
      return store_track_analysis(db, track.id,
                                  TrackAnalysis{.lufs = loudness.integrated_lufs,
                                                .peak = loudness.peak_linear,
                                                .bpm = loudness.bpm,
                                                .musical_key = loudness.musical_key},
                                  levels);
    }));
    SilenceTrims trims;
    bool suspicious = false;
    if (!tiktok) {
      trims = measure_silence(lookup, track);
      std::optional<std::uint32_t> kbps;
      if (track.bitrate && *track.bitrate > 0) kbps = static_cast<std::uint32_t>(*track.bitrate);
      suspicious = measure_high_band_energy(lookup, file, track.format, kbps);
    }
    auto facts = probe_stream_info(lookup, file);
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
      TrackIngestFacts ingest{.source_url = url};
      if (!tiktok) {
        ingest.lead_trim_secs = trims.lead;
        ingest.tail_trim_secs = trims.tail;
        ingest.audio_suspicious = suspicious;
      }
      TRY(update_track_ingest_facts(db, track.id, ingest));
      if (auto again = TRY(get_track_by_id(db, track.id))) track = std::move(*again);
      album_gain = TRY(update_album_replaygain(db, artist, album));
      return {};
    }));
    if (album_gain && !album_gain->tracks.empty() && !tiktok) {
      auto music = music_root(state);
      start_detached_ingest_task([lookup, root = music ? *music : fs::path{}, gain = std::move(*album_gain)] {
        (void)write_replaygain_tags(lookup, root, gain.tracks, gain.album_lufs, gain.album_peak, gain.album_gain_db);
      });
    }
    if (auto db = lock_db(state.db)) {
      if (auto again = get_track_by_id(**db, track.id); again && *again) track = std::move(**again);
    }
  }

  const fs::path music = TRY(music_root(state));
  std::string organize = std::string(trim_white_space(load_config(state.data_dir).organize_template));
  if (organize.empty()) organize = std::string(kDefaultOrganizeTemplate);
  TRY(locked(state, [&](Database& db) -> Status {
    auto moved = organize_ingested_track(db, track, music, organize);
    if (!moved || !*moved) return {};
    auto beside = find_cover_beside_file(**moved);
    std::optional<std::string> cover = beside ? std::optional<std::string>(path_to_text(*beside)) : track.cover_path;
    if (cover != track.cover_path) (void)update_track_file_path(db, track.id, **moved, cover);
    if (auto again = TRY(get_track_by_id(db, track.id))) track = std::move(*again);
    return {};
  }));

  const auto vector = build_track_feature_vector(track);
  TRY(locked(state, [&](Database& db) -> Status {
    TRY(set_track_feature_vector(db, track.id, std::vector<float>(vector.begin(), vector.end())));
    (void)checkpoint_wal(db);
    return {};
  }));
  run_post_ingest_script(state.data_dir, track.file_path);
  write_log_line(fmt::format("post-proceso completado: {} — {}", track.artist.str(), track.title));
  return track;
}

Status mark_ingest_job_failed(Application& app, std::string_view job_id, const std::string& text) {
  auto state = app.try_state();
  if (!state) return fail("estado de la aplicación no disponible");
  std::optional<IngestJob> job;
  {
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

void ingest_post_playable(const std::shared_ptr<Application>& app, Track track, std::string url, std::string job_id,
                          bool analyze) {
  auto processed = post_process_track(*app, std::move(track), url, analyze);
  if (!processed) {
    const std::string text = processed.error().message();
    record_breadcrumb("ingest_post_playable", text);
    (void)mark_ingest_job_failed(*app, job_id, text);
    emit_user_notice(*app, fmt::format("Importación incompleta: {}", text));
    return;
  }
  auto close = [&]() -> Status {
    std::error_code ec;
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
    TRY(update_ingest_job_with_retry(*app, *job));
    return {};
  };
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
