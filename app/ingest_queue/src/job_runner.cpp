#include "vornix/ingest_queue/job_runner.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "vornix/analysis/audio_pass.hpp"
#include "vornix/analysis/loudness.hpp"
#include "vornix/analysis/semantic_tags.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/tags_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/ingest_queue/dispatch.hpp"
#include "vornix/ingest_queue/job_finalise.hpp"
#include "vornix/ingest_queue/job_progress.hpp"
#include "vornix/ingest_queue/job_writes.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/library/organize.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/lyrics/prefetch.hpp"
#include "vornix/pipeline/checkpoint.hpp"
#include "vornix/pipeline/convert.hpp"
#include "vornix/pipeline/ingest_cover.hpp"
#include "vornix/pipeline/link_platform.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/pipeline/output_install.hpp"
#include "vornix/pipeline/output_plan.hpp"
#include "vornix/pipeline/preflight.hpp"
#include "vornix/pipeline/short_video.hpp"
#include "vornix/pipeline/tiktok_extract.hpp"
#include "vornix/pipeline/work_folder.hpp"
#include "vornix/pipeline/ytdlp_media.hpp"
#include "vornix/pipeline/ytdlp_recovery.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMinCoverSourceBytes = 256;

struct Stage {
  IngestStage stage;
  double progress;
};

// Writes the row (its failure ends the job) and reports the step.
Status step(Application& app, IngestJob& job, Stage s, std::string message) {
  job.status = IngestJobStatus::Running;
  job.stage = s.stage;
  job.progress = s.progress;
  TRY(update_ingest_job_with_retry(app, job));
  report_ingest_progress(app, {.job_id = job.id,
                               .stage = std::string(ingest_stage_name(s.stage)),
                               .progress = s.progress,
                               .message = std::move(message)});
  return {};
}

void report_only(Application& app, const IngestJob& job, IngestStage stage, double progress, std::string message) {
  report_ingest_progress(app, {.job_id = job.id,
                               .stage = std::string(ingest_stage_name(stage)),
                               .progress = progress,
                               .message = std::move(message)});
}

Status check_cancel(AppState& state, const IngestJob& job) {
  if (is_ingest_cancelled(state, job.id)) return fail(std::string(kIngestCancelled));
  return {};
}

void remove_work(const fs::path& work) {
  remove_ingest_checkpoint(work);
  std::error_code ec;
  fs::remove_all(work, ec);
}

IngestCheckpoint checkpoint_of(const IngestJob& job, IngestCheckpointStage stage, const std::string& album, double duration,
                               const std::optional<std::string>& thumbnail) {
  return {.job_id = job.id,
          .url = job.url,
          .stage = stage,
          .title = job.title,
          .artist = job.artist,
          .album = album,
          .duration = duration,
          .thumbnail_url = thumbnail,
          .updated_at = utc_now_rfc3339()};
}

std::string lower_extension(const fs::path& file) {
  auto ext = file.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (!is_valid_utf8(ext)) return {};
  return unicode_lower(ext);
}

struct RunnerHooks {
  IngestAffinitySeeder seed_affinity;
  IdentityChangeMarker mark_identity;
};

Guarded<RunnerHooks>& runner_hooks() {
  static Guarded<RunnerHooks> hooks;
  return hooks;
}

RunnerHooks current_hooks() {
  auto hooks = runner_hooks().lock();
  return hooks ? **hooks : RunnerHooks{};
}

bool file_larger_than(const fs::path& p, std::uintmax_t n) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return !ec && size > n;
}

// The duration line of the download's header, read in-process in the form the ffmpeg program prints:
// no program starts for it. Nothing for a path that is not text, a header without a duration or a read
// past the limit.
std::optional<double> probe_download_duration(const fs::path& file) {
  if (!is_valid_utf8(file.native())) return std::nullopt;
  const ProbeListing listing = describe_audio_input(file, {.time_limit = kDurationProbeLimit});
  if (listing.timed_out) return std::nullopt;
  return parse_ffmpeg_duration(listing.text);
}

// A result made on a thread of its own beside the job's steps; taken (joined) where the job needs it.
template <class T>
class Beside {
public:
  Beside() = default;
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() { join(); }

  // False when the system gives no thread: the job then does the work itself, in its turn.
  bool start(std::string name, std::function<T()> body) {
    auto thread = spawn_named(std::move(name), [this, body = std::move(body)](std::stop_token) { result_ = body(); });
    if (!thread) return false;
    thread_ = std::move(*thread);
    started_ = true;
    return true;
  }
  [[nodiscard]] bool started() const { return started_; }
  T take() {
    join();
    started_ = false;
    return std::move(*result_);
  }

private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool started_ = false;
  std::optional<T> result_;
  std::jthread thread_;
};

// The runs beside the job's steps: the download, which reads the metadata too, the subtitles, and the analysis of the
// download. One stop ends every run of the job; leaving the job stops and joins them.
struct SideRuns {
  std::stop_source stop;
  std::atomic<bool> download_over{false};
  Beside<Status> download;
  Beside<std::optional<SubtitleLyrics>> subtitles;
  Beside<std::optional<EarlyAnalysis>> analysis;
  SideRuns() = default;
  SideRuns(const SideRuns&) = delete;
  SideRuns& operator=(const SideRuns&) = delete;
  ~SideRuns() { stop.request_stop(); } // before the members join
};

// Download progress that waits for the downloading stage: until the job reports it only the latest
// line is kept, and handed on first. Any thread.
class ProgressGate {
public:
  void line(const DownloadLineProgress& p) {
    auto held = state_.lock();
    if (!held) return;
    if ((*held)->sink) (*(*held)->sink)(p);
    else (*held)->latest = p;
  }
  void open(std::shared_ptr<const DownloadProgressCallback> sink) {
    auto held = state_.lock();
    if (!held || !sink) return;
    (*held)->sink = std::move(sink);
    if ((*held)->latest) (*(*held)->sink)(*std::exchange((*held)->latest, std::nullopt));
  }

private:
  struct Held {
    std::shared_ptr<const DownloadProgressCallback> sink;
    std::optional<DownloadLineProgress> latest;
  };
  Guarded<Held> state_;
};

// The metadata document of a download that prints it, handed from the run's output thread to the job.
class InfoHandoff {
public:
  void give(Result<YtDlpInfo> info) {
    {
      std::lock_guard lock(mutex_);
      if (!info_) info_ = std::move(info);
    }
    changed_.notify_all();
  }
  // The run has ended: a job still waiting learns that no document is coming.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  // The document, once printed; nothing when the run ended without one.
  std::optional<Result<YtDlpInfo>> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return info_.has_value() || ended_; });
    return std::move(info_);
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Result<YtDlpInfo>> info_;
  bool ended_ = false;
};

// How often the analysis beside a download looks for the finished file: a directory listing, next to nothing.
constexpr std::chrono::milliseconds kDownloadWatch{25};

// The analysis of the download, made as soon as yt-dlp has the file whole (under its own name, no longer a part) and
// beside what it still does with it (its metadata remux copies the stream as it is), rather than after the install.
// Nothing when the install will not keep the download's stream as it is, or the run ends without a file.
std::optional<EarlyAnalysis> analyse_download(const fs::path& work, IngestQuality quality, bool normalize,
                                              const std::atomic<bool>& download_over, std::stop_token stop) {
  for (;;) {
    const bool over = download_over.load();
    if (auto file = find_downloaded_audio(work)) {
      const AudioOutputPlan plan = plan_output_audio(quality, lower_extension(*file));
      if (!output_keeps_source_audio(plan, normalize)) return std::nullopt;
      const AudioPassRequest request = ingest_analysis_request(plan.format, *file, false);
      // One core for the pass while yt-dlp still works on the other: the job waits for yt-dlp's end, not the pass's.
      const AudioPassPace pace{.stop = stop, .one_core = [&download_over] { return !download_over.load(); }};
      return EarlyAnalysis{.request = request, .pass = run_audio_pass(*file, request, kLoudnessLimit, pace)};
    }
    if (over || !pause_unless_stopped(kDownloadWatch, stop)) return std::nullopt;
  }
}

} // namespace

void set_ingest_affinity_seeder(IngestAffinitySeeder seeder) {
  if (auto hooks = runner_hooks().lock()) (*hooks)->seed_affinity = std::move(seeder);
}

void set_ingest_identity_marker(IdentityChangeMarker marker) {
  if (auto hooks = runner_hooks().lock()) (*hooks)->mark_identity = std::move(marker);
}

std::vector<std::string> infer_ingest_semantic_tags(AppState& state, std::string_view title,
                                                    const std::optional<std::string>& description) {
  const std::string text = join_tag_texts(title, "", "", std::nullopt, description);
  if (trim_white_space(text).empty()) return {};
  std::vector<std::pair<std::string, std::string>> dictionary;
  {
    auto db = lock_db(state.db);
    if (!db) return {};
    auto read = load_tag_dictionary((*db)->reader);
    if (!read) return {};
    dictionary = std::move(*read);
  }
  return infer_semantic_tags(text, dictionary);
}

Result<Track> run_ingest_job(const std::shared_ptr<Application>& app_ptr, IngestJob job, bool normalize_on_ingest,
                             bool analyze_on_ingest, IngestQuality quality) {
  Application& app = *app_ptr;
  enter_idle_class();
  write_log_line(fmt::format("inicio job {} → {}", job.id, job.url));
  auto state_ptr = app.try_state();
  if (!state_ptr) return fail("estado de la aplicación no disponible");
  AppState& state = *state_ptr;
  const fs::path music = TRY(music_root(state));
  const fs::path work = TRY(ingest_work_folder(state.data_dir, job.id));
  {
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return fail(Error::from_code(ec, work.string()));
  }
  auto checkpoint = read_ingest_checkpoint(work);

  TRY(ensure_ingest_not_cancelled(app, job.id));
  TRY(step(app, job, {IngestStage::Verifying, 5}, "Validando URL"));
  TRY(validate_http_url(job.url));
  LinkPlatform platform = TRY(detect_link_platform(job.url));
  const bool tiktok = platform.platform == IngestPlatform::TikTok;
  TikTokExtractSettings tiktok_settings;
  if (tiktok) resolve_tiktok_link(tiktok_settings, job.url, platform);
  job.url = platform.normalized_url;
  const std::string& link = job.url;

  if (checkpoint && checkpoint->url == link) {
    report_only(app, job, IngestStage::Downloading, 30, "Reanudando importación tras interrupción…");
  }
  TRY(check_cancel(state, job));
  TRY(step(app, job, {IngestStage::Extracting, 15}, fmt::format("Extrayendo metadatos ({})", platform.display_name)));

  if (checkpoint && checkpoint->url != link) checkpoint.reset();
  const bool skip_metadata = checkpoint && checkpoint->title && checkpoint->stage != IngestCheckpointStage::metadata;
  bool audio_present = checkpoint && checkpoint->stage == IngestCheckpointStage::downloaded &&
                       find_downloaded_audio(work).has_value();

  YtdlpJobRun run = ytdlp_job_run_for(state.data_dir, job.id, state.cancelled_ingest_jobs, state.child_processes, {});
  const SidecarLookup& lookup = run.env.lookup;
  auto native_metadata = [&tiktok_settings](std::string_view l) { return fetch_tiktok_oembed(tiktok_settings, l); };
  auto native_download = [&tiktok_settings](std::string_view l, const fs::path& folder) {
    return download_tiktok_media(tiktok_settings, l, folder);
  };

  // One yt-dlp run reads the metadata and downloads the audio: the job takes the metadata as soon as
  // yt-dlp has read it, while the audio arrives. Its progress waits for the downloading stage.
  InfoHandoff handoff; // both outlive the run that feeds them
  ProgressGate download_progress;
  SideRuns side;
  run.stop = side.stop.get_token();
  if (!skip_metadata && !tiktok && !audio_present) {
    YtdlpJobRun download_run = run;
    download_run.on_progress = [&download_progress](const DownloadLineProgress& line) { download_progress.line(line); };
    (void)side.download.start("vornix-ingest-dl",
                              [&handoff, &over = side.download_over, download_run, platform, link = job.url, work]() -> Status {
                                auto done = download_source_audio_with_info(download_run, platform, link, work,
                                                                            [&handoff](Result<YtDlpInfo> info) {
                                                                              handoff.give(std::move(info));
                                                                            });
                                handoff.finish();
                                over = true;
                                return done;
                              });
  }
  const bool folded = side.download.started();
  if (folded && analyze_on_ingest) {
    (void)side.analysis.start("vornix-ingest-analysis", [&side, work, quality, normalize = normalize_on_ingest] {
      return analyse_download(work, quality, normalize, side.download_over, side.stop.get_token());
    });
  }
  std::optional<Status> folded_done; // the folded run's end, when the job had to wait for it

  IngestMetadata meta;
  std::optional<std::string> description;
  if (skip_metadata) {
    meta.title = *checkpoint->title;
    meta.artist = checkpoint->artist.value_or("Artista desconocido");
    meta.album = checkpoint->album.value_or(platform.default_album);
    meta.duration = checkpoint->duration.value_or(0);
    meta.thumbnail_url = checkpoint->thumbnail_url;
  } else {
    YtDlpInfo info;
    if (tiktok) {
      auto steps = short_video_steps(run, platform, lookup, native_metadata, native_download);
      info = TRY(fetch_tiktok_metadata(steps, link, work));
    } else if (folded) {
      if (auto printed = handoff.wait()) {
        info = TRY(std::move(*printed));
      } else {
        // A run that printed no document: its download stands, and the metadata is asked for on its own.
        folded_done = side.download.take();
        TRY(*folded_done);
        info = TRY(fetch_ytdlp_info(run, platform, link, work));
      }
    } else {
      info = TRY(fetch_ytdlp_info(run, platform, link, work));
    }
    meta = resolve_ingest_metadata(info, platform, link);
    auto corrected = apply_platform_metadata_rules(platform.platform, meta.title, meta.artist, meta.album, info.uploader,
                                                   info.creator);
    meta.title = std::move(corrected.title);
    meta.artist = std::move(corrected.artist);
    meta.album = std::move(corrected.album);
    description = std::move(info.description);
  }
  const std::vector<std::string> semantic_tags = infer_ingest_semantic_tags(state, meta.title, description);
  job.title = meta.title;
  job.artist = meta.artist;
  TRY(update_ingest_job_with_retry(app, job));
  (void)write_ingest_checkpoint(work, checkpoint_of(job, IngestCheckpointStage::metadata, meta.album, meta.duration,
                                                    meta.thumbnail_url));
  // The subtitles need only the link too: they come while the audio is still arriving.
  if (platform.supports_subtitles) {
    (void)side.subtitles.start("vornix-ingest-sub", [&lookup, link = job.url, stop = side.stop.get_token()] {
      return download_youtube_subtitles(lookup, link, stop);
    });
  }

  TRY(ensure_ingest_not_cancelled(app, job.id));
  TRY(step(app, job, {IngestStage::Downloading, 35}, fmt::format("Descargando audio ({})", platform.display_name)));
  if (!audio_present && folded) {
    download_progress.open(make_download_progress_sink(app_ptr, job, meta.title).on_progress);
    TRY(folded_done ? *folded_done : side.download.take());
  } else if (!audio_present) {
    auto sink = make_download_progress_sink(app_ptr, job, meta.title);
    run.on_progress = [callback = sink.on_progress](const DownloadLineProgress& line) { (*callback)(line); };
    if (tiktok) {
      auto steps = short_video_steps(run, platform, lookup, native_metadata, native_download);
      TRY(download_tiktok_audio(steps, link, work));
    } else {
      TRY(download_source_audio(run, platform, link, work));
    }
  }
  (void)write_ingest_checkpoint(work, checkpoint_of(job, IngestCheckpointStage::downloaded, meta.album, meta.duration,
                                                    meta.thumbnail_url));
  const fs::path downloaded = TRY(find_downloaded_audio(work));
  if (auto size = check_downloaded_size(downloaded); !size) {
    remove_work(work);
    return fail(size.error());
  }

  double duration = meta.duration;
  if (duration < 1.0) {
    auto probed = probe_download_duration(downloaded);
    if (!probed || *probed < 0.5) {
      remove_work(work);
      return fail(std::string(kShortDurationError));
    }
    duration = *probed;
  }

  const std::string ext = lower_extension(downloaded);
  const AudioOutputPlan plan = tiktok ? audio_extension_for_codec(ext) : plan_output_audio(quality, ext);

  std::optional<fs::path> cover_source;
  if (auto picked = pick_thumbnail_source(work); picked && file_larger_than(*picked, kMinCoverSourceBytes)) {
    cover_source = *picked;
  } else {
    auto thumb = meta.thumbnail_url;
    if (!thumb) {
      if (auto vid = extract_youtube_video_id(link)) thumb = fmt::format("https://i.ytimg.com/vi/{}/hqdefault.jpg", *vid);
    }
    cover_source = fetch_ingest_cover(CoverFetchSettings{}, link, thumb, platform.platform, work);
  }

  job.progress = 48;
  report_only(app, job, IngestStage::Downloading, 48, "Extrayendo subtítulos");
  std::optional<SubtitleLyrics> subtitles;
  if (side.subtitles.started()) subtitles = side.subtitles.take();
  else if (platform.supports_subtitles) subtitles = download_youtube_subtitles(lookup, link, side.stop.get_token());

  TRY(check_cancel(state, job));
  std::string conversion_message = output_plan_message(plan);
  if (tiktok) {
    if (plan.mode == AudioExtractMode::keep_native) conversion_message = "Guardando audio TikTok (sin recodificar)";
    if (plan.mode == AudioExtractMode::aac_copy) conversion_message = "Extrayendo audio TikTok (sin recodificar)";
  }
  TRY(step(app, job, {IngestStage::Transcoding, 55}, conversion_message));

  std::optional<Track> existing;
  if (job.track_id) {
    if (auto db = lock_db(state.db)) {
      if (auto found = get_track_by_id(**db, *job.track_id); found && *found) existing = std::move(**found);
    }
  }
  // New media for a track stays with the track's own file (another track may carry the same title);
  // a new track is filed under its artist, album and title.
  const fs::path own_file = existing ? fs::path(existing->file_path) : fs::path();
  const bool beside_own = own_file.has_filename() && own_file.has_parent_path();
  const fs::path destination = beside_own ? own_file.parent_path()
                                          : music / sanitize_path_component(meta.artist) / sanitize_path_component(meta.album);
  const std::string stem = beside_own ? own_file.stem().string() : sanitize_path_component(meta.title);
  {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail(Error::from_code(ec, destination.string()));
  }
  // Made whole in the work folder; only the install below puts it into the music folder.
  const fs::path staged = work / ("output." + plan.extension);
  {
    std::error_code ec;
    fs::remove(staged, ec);
  }
  TRY(convert_output_audio(lookup, plan, downloaded, staged));

  TRY(ensure_ingest_not_cancelled(app, job.id));
  if (normalize_on_ingest && !tiktok) {
    TRY(step(app, job, {IngestStage::Normalizing, 72}, "Normalizando volumen (ReplayGain pipeline)"));
    auto pass = normalize_output_loudness(lookup, plan, staged, work);
    if (pass) write_log_line(loudness_pass_message(*pass));
  }

  std::optional<fs::path> placed_cover;
  if (cover_source) {
    fs::path cover_target = unique_file_path(destination, stem, "jpg");
    std::error_code ec;
    if (fs::copy_file(*cover_source, cover_target, fs::copy_options::none, ec) &&
        file_larger_than(cover_target, kMinCoverSourceBytes)) {
      placed_cover = cover_target;
    }
  }

  TRY(check_cancel(state, job));
  TRY(step(app, job, {IngestStage::Tagging, 85}, "Embebiendo etiquetas"));
  if (placed_cover && !tiktok) (void)embed_cover_art(lookup, staged, *placed_cover, plan.extension, work);

  TRY(check_cancel(state, job));
  report_indexing_step(app, job, 95, "Indexando en biblioteca");
  TRY(validate_output_audio(staged, plan.format));

  Track track;
  track.id = existing ? existing->id : uuid_v4();
  track.title = meta.title;
  track.artist = meta.artist;
  track.album = meta.album;
  track.duration_secs = duration;
  track.cover_path = placed_cover ? std::optional<std::string>(path_to_text(*placed_cover)) : std::nullopt;
  if (plan.bitrate_kbps) track.bitrate = static_cast<std::int32_t>(*plan.bitrate_kbps);
  track.format = plan.format;
  track.created_at = existing && !existing->created_at.empty() ? existing->created_at : rfc3339(std::chrono::system_clock::now());
  track.source_url = link;
  if (!semantic_tags.empty()) track.semantic_tags = semantic_tags;

  // The track's own file, else a name that neither a file nor a track's row has: a new file never takes
  // over the row of a track whose file went missing.
  fs::path target = destination / (stem + "." + plan.extension);
  if (target != own_file) {
    target = unique_file_path(destination, stem, plan.extension, [&](const fs::path& p) {
      auto db = lock_db(state.db);
      auto named = db ? library_names_file(**db, path_to_text(p)) : Result<bool>(true);
      return !named || *named;
    });
  }
  if (!existing) {
    const fs::path installed = TRY(install_new_audio(staged, target));
    track.file_path = path_to_text(installed);
    TRY(insert_track_with_retry(app, track));
  } else {
    const fs::path installed = TRY(install_replacement_audio(staged, own_file, target));
    track.file_path = path_to_text(installed);
    std::vector<std::string> old_files;
    {
      auto db = TRY(lock_db(state.db));
      auto replaced = replace_track_file(*db, ReplaceTrackFile{.track_id = track.id,
                                                               .file_path = track.file_path,
                                                               .cover_path = track.cover_path,
                                                               .title = track.title,
                                                               .artist = track.artist.str(),
                                                               .album = track.album.str(),
                                                               .duration_secs = track.duration_secs,
                                                               .bitrate = track.bitrate,
                                                               .format = track.format,
                                                               .source_url = track.source_url});
      if (!replaced) {
        // The new file took a name of its own: no row names it.
        if (installed != own_file) (void)real_file_ops().remove_file(installed);
        return fail(replaced.error());
      }
      if (!semantic_tags.empty()) TRY(set_track_semantic_tags(db->writer, track.id, semantic_tags));
      // What the track held before goes, unless a track still names it (a cover beside several files).
      if (existing->file_path != track.file_path) old_files.push_back(existing->file_path);
      if (existing->cover_path && track.cover_path && existing->cover_path != track.cover_path)
        old_files.push_back(*existing->cover_path);
      std::erase_if(old_files, [&](const std::string& f) {
        auto named = track_ids_naming_file(*db, f);
        return !named || !named->empty();
      });
    }
    for (const auto& f : old_files) (void)real_file_ops().remove_file(f);
    write_log_line(fmt::format("reemplazo in-place: {} — {} ({})", meta.artist, meta.title, track.file_path));
    (void)emit_app_event(app.events(), kTrackMediaReplacedEvent,
                         json::Value::object({{"trackId", track.id}, {"filePath", track.file_path}}));
  }
  const RunnerHooks hooks = current_hooks();
  const fs::path profile_dir = active_data_dir(state);
  if (!semantic_tags.empty() && hooks.seed_affinity) (void)hooks.seed_affinity(profile_dir, track, semantic_tags);
  if (hooks.mark_identity) (void)hooks.mark_identity(state.data_dir, kTrackImportedReason);
  report_indexing_step(app, job, 96, "Registrando pista");

  Track stored = track;
  {
    auto db = TRY(lock_db(state.db));
    auto read = existing ? get_track_by_id(*db, track.id) : get_track_by_file_path(*db, track.file_path);
    if (!read) return fail(read.error());
    if (*read) stored = std::move(**read);
    (void)update_track_ingest_facts(*db, stored.id, TrackIngestFacts{.source_url = link});
  }

  lyrics_after_ingest(app_ptr, stored, subtitles);
  job.track_id = stored.id;
  TRY(step(app, job, {IngestStage::Indexing, 98}, "Finalizando importación…"));
  std::optional<EarlyAnalysis> early;
  if (side.analysis.started()) early = side.analysis.take();
  start_detached_ingest_task([app_ptr, stored, link, id = job.id, analyze_on_ingest, early = std::move(early)] {
    ingest_post_playable(app_ptr, stored, link, id, analyze_on_ingest, early);
    // The job held a slot until now: the next one may start.
    ingest_dispatch(*app_ptr);
  });
  remove_work(work);
  return stored;
}

Status run_claimed_ingest_job(const std::shared_ptr<Application>& app, const IngestJob& job) {
  auto quality = ingest_quality_from_text(job.ingest_quality ? std::optional<std::string_view>(*job.ingest_quality)
                                                             : std::nullopt);
  TRY(run_ingest_job(app, job, job.normalize_on_ingest.value_or(true), job.analyze_on_ingest.value_or(true), quality));
  return {};
}

} // namespace vornix
