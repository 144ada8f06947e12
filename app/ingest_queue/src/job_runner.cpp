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
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/tags_store.hpp"
#include "vornix/db/track_import.hpp"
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
struct IngestRunOptions {
  bool normalize = true;
  bool analyze = true;
  IngestQuality quality{};
};

// ---- the steps of one job ----

// The metadata a checkpoint past the metadata stage stands for.
IngestMetadata checkpoint_metadata(const IngestCheckpoint& checkpoint, const LinkPlatform& platform) {
  return {.title = *checkpoint.title,
          .artist = checkpoint.artist.value_or("Artista desconocido"),
          .thumbnail_url = checkpoint.thumbnail_url,
          .album = checkpoint.album.value_or(platform.default_album),
          .duration = checkpoint.duration.value_or(0)};
}

// What the transcoding stage tells the user: TikTok audio that is kept or copied says so.
std::string conversion_message(const AudioOutputPlan& plan, bool tiktok) {
  if (tiktok && plan.mode == AudioExtractMode::keep_native) return "Guardando audio TikTok (sin recodificar)";
  if (tiktok && plan.mode == AudioExtractMode::aac_copy) return "Extrayendo audio TikTok (sin recodificar)";
  return output_plan_message(plan);
}

// Where the output goes: new media for a track stays with the track's own file (another track may carry the same
// title); a new track is filed under its artist, album and title.
struct IngestDestination {
  fs::path folder;
  std::string stem;
  fs::path own_file; // the existing track's file; empty for a new track
};
IngestDestination plan_destination(const fs::path& music, const std::optional<Track>& existing, const IngestMetadata& meta) {
  const fs::path own_file = existing ? fs::path(existing->file_path) : fs::path();
  if (own_file.has_filename() && own_file.has_parent_path())
    return {.folder = own_file.parent_path(), .stem = own_file.stem().string(), .own_file = own_file};
  return {.folder = music / sanitize_path_component(meta.artist) / sanitize_path_component(meta.album),
          .stem = sanitize_path_component(meta.title),
          .own_file = own_file};
}

// The row to store for the output (its file path is set once it is installed).
Track track_for_output(const std::optional<Track>& existing, const IngestMetadata& meta, double duration,
                       const AudioOutputPlan& plan, const std::optional<fs::path>& placed_cover, std::string_view link,
                       const std::vector<std::string>& semantic_tags) {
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
  track.source_url = std::string(link);
  if (!semantic_tags.empty()) track.semantic_tags = semantic_tags;
  return track;
}

// What the steps of one job share. The side runs come last, so they stop and join before anything they read goes.
struct JobRun {
  JobRun(const std::shared_ptr<Application>& app_handle, AppState& app_state, IngestJob& claimed)
      : app_ptr(app_handle), app(*app_handle), state(app_state), job(claimed) {}
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  const std::shared_ptr<Application>& app_ptr;
  Application& app;
  AppState& state;
  IngestJob& job;
  fs::path music;
  fs::path work;
  std::optional<IngestCheckpoint> checkpoint;
  LinkPlatform platform;
  bool tiktok = false;
  TikTokExtractSettings tiktok_settings;
  IngestResumePlan resume;
  YtdlpJobRun run;
  InfoHandoff handoff;
  ProgressGate download_progress;
  bool folded = false;               // one yt-dlp run reads the metadata and downloads the audio
  std::optional<Status> folded_done; // the folded run's end, when the job had to wait for it
  SideRuns side;

  [[nodiscard]] const std::string& link() const { return job.url; }
  [[nodiscard]] const SidecarLookup& lookup() const { return run.env.lookup; }
  [[nodiscard]] ShortVideoSteps short_video() const {
    auto native_metadata = [this](std::string_view l) { return fetch_tiktok_oembed(tiktok_settings, l); };
    auto native_download = [this](std::string_view l, const fs::path& folder) {
      return download_tiktok_media(tiktok_settings, l, folder);
    };
    return short_video_steps(run, platform, lookup(), native_metadata, native_download);
  }
};

// The work folder made and its checkpoint read.
Status open_work_folder(JobRun& r) {
  r.music = TRY(music_root(r.state));
  r.work = TRY(ingest_work_folder(r.state.data_dir, r.job.id));
  std::error_code ec;
  make_private_directories(r.work, ec);
  if (ec) return fail(Error::from_code(ec, r.work.string()));
  r.checkpoint = read_ingest_checkpoint(r.work);
  return {};
}

// The link validated, classified and normalised; from here on the job's link is the normalised one.
Status classify_link(JobRun& r) {
  TRY(ensure_ingest_not_cancelled(r.app, r.job.id));
  TRY(step(r.app, r.job, {IngestStage::Verifying, 5}, "Validando URL"));
  TRY(validate_http_url(r.job.url));
  r.platform = TRY(detect_link_platform(r.job.url));
  r.tiktok = r.platform.platform == IngestPlatform::TikTok;
  if (r.tiktok) resolve_tiktok_link(r.tiktok_settings, r.job.url, r.platform);
  r.job.url = r.platform.normalized_url;
  return {};
}

// The resume decision taken, and the extracting stage entered.
Status plan_extraction(JobRun& r) {
  if (r.checkpoint && r.checkpoint->url == r.link()) {
    report_only(r.app, r.job, IngestStage::Downloading, 30, "Reanudando importación tras interrupción…");
  }
  TRY(check_cancel(r.state, r.job));
  TRY(step(r.app, r.job, {IngestStage::Extracting, 15}, fmt::format("Extrayendo metadatos ({})", r.platform.display_name)));
  const bool downloaded = r.checkpoint && r.checkpoint->url == r.link() &&
                          r.checkpoint->stage == IngestCheckpointStage::downloaded && find_downloaded_audio(r.work).has_value();
  r.resume = plan_ingest_resume(r.checkpoint, r.link(), downloaded);
  if (!r.resume.keep_checkpoint) r.checkpoint.reset();
  r.run = ytdlp_job_run_for(r.state.data_dir, r.job.id, r.state.cancelled_ingest_jobs, r.state.child_processes, {});
  r.run.stop = r.side.stop.get_token();
  return {};
}

// One yt-dlp run reads the metadata and downloads the audio: the job takes the metadata as soon as yt-dlp has read
// it, while the audio arrives. Its progress waits for the downloading stage. The analysis follows the download.
void start_folded_download(JobRun& r, const IngestRunOptions& options) {
  if (!r.resume.skip_metadata && !r.tiktok && !r.resume.audio_present) {
    YtdlpJobRun download_run = r.run;
    download_run.on_progress = [&gate = r.download_progress](const DownloadLineProgress& line) { gate.line(line); };
    (void)r.side.download.start("vornix-ingest-dl",
                                [&handoff = r.handoff, &over = r.side.download_over, download_run, platform = r.platform,
                                 link = r.job.url, work = r.work]() -> Status {
                                  auto done = download_source_audio_with_info(download_run, platform, link, work,
                                                                              [&handoff](Result<YtDlpInfo> info) {
                                                                                handoff.give(std::move(info));
                                                                              });
                                  handoff.finish();
                                  over = true;
                                  return done;
                                });
  }
  r.folded = r.side.download.started();
  if (r.folded && options.analyze) {
    (void)r.side.analysis.start("vornix-ingest-analysis",
                                [&side = r.side, work = r.work, quality = options.quality, normalize = options.normalize] {
                                  return analyse_download(work, quality, normalize, side.download_over, side.stop.get_token());
                                });
  }
}

// The document yt-dlp printed (the folded run's, else one asked for on its own), or the short-video route's.
Result<YtDlpInfo> fetch_metadata_document(JobRun& r) {
  if (r.tiktok) {
    auto steps = r.short_video();
    return fetch_tiktok_metadata(steps, r.link(), r.work);
  }
  if (r.folded) {
    if (auto printed = r.handoff.wait()) return std::move(*printed);
    // A run that printed no document: its download stands, and the metadata is asked for on its own.
    r.folded_done = r.side.download.take();
    TRY(*r.folded_done);
  }
  return fetch_ytdlp_info(r.run, r.platform, r.link(), r.work);
}

struct ObtainedMetadata {
  IngestMetadata meta;
  std::optional<std::string> description;
};

// The metadata: from the checkpoint, else from the document, corrected by the platform's rules.
Result<ObtainedMetadata> obtain_metadata(JobRun& r) {
  if (r.resume.skip_metadata) return ObtainedMetadata{.meta = checkpoint_metadata(*r.checkpoint, r.platform), .description = {}};
  YtDlpInfo info = TRY(fetch_metadata_document(r));
  ObtainedMetadata out{.meta = resolve_ingest_metadata(info, r.platform, r.link()), .description = std::move(info.description)};
  auto corrected = apply_platform_metadata_rules(r.platform.platform, out.meta.title, out.meta.artist, out.meta.album,
                                                 info.uploader, info.creator);
  out.meta.title = std::move(corrected.title);
  out.meta.artist = std::move(corrected.artist);
  out.meta.album = std::move(corrected.album);
  return out;
}

// The job's title and artist written, the checkpoint moved to the metadata stage, and the subtitles started: they
// need only the link, so they come while the audio is still arriving.
Status record_metadata(JobRun& r, const IngestMetadata& meta) {
  r.job.title = meta.title;
  r.job.artist = meta.artist;
  TRY(update_ingest_job_with_retry(r.app, r.job));
  (void)write_ingest_checkpoint(r.work, checkpoint_of(r.job, IngestCheckpointStage::metadata, meta.album, meta.duration,
                                                      meta.thumbnail_url));
  if (r.platform.supports_subtitles) {
    (void)r.side.subtitles.start("vornix-ingest-sub", [&lookup = r.lookup(), link = r.job.url, stop = r.side.stop.get_token()] {
      return download_youtube_subtitles(lookup, link, stop);
    });
  }
  return {};
}

// The audio in the work folder: the folded run's, else a download of its own (none when it is already there).
Status download_audio(JobRun& r, const IngestMetadata& meta) {
  TRY(ensure_ingest_not_cancelled(r.app, r.job.id));
  TRY(step(r.app, r.job, {IngestStage::Downloading, 35}, fmt::format("Descargando audio ({})", r.platform.display_name)));
  if (!r.resume.audio_present && r.folded) {
    r.download_progress.open(make_download_progress_sink(r.app_ptr, r.job, meta.title).on_progress);
    TRY(r.folded_done ? *r.folded_done : r.side.download.take());
  } else if (!r.resume.audio_present) {
    auto sink = make_download_progress_sink(r.app_ptr, r.job, meta.title);
    r.run.on_progress = [callback = sink.on_progress](const DownloadLineProgress& line) { (*callback)(line); };
    if (r.tiktok) {
      auto steps = r.short_video();
      TRY(download_tiktok_audio(steps, r.link(), r.work));
    } else {
      TRY(download_source_audio(r.run, r.platform, r.link(), r.work));
    }
  }
  (void)write_ingest_checkpoint(r.work, checkpoint_of(r.job, IngestCheckpointStage::downloaded, meta.album, meta.duration,
                                                      meta.thumbnail_url));
  return {};
}

struct VerifiedDownload {
  fs::path file;
  double duration = 0;
};

// The downloaded file found, large enough, and of a duration that stands (the metadata's, else measured); a file
// too small or of no duration takes the work folder with it.
Result<VerifiedDownload> verify_download(JobRun& r, const IngestMetadata& meta) {
  VerifiedDownload out{.file = TRY(find_downloaded_audio(r.work)), .duration = meta.duration};
  if (auto size = check_downloaded_size(out.file); !size) {
    remove_work(r.work);
    return fail(size.error());
  }
  if (out.duration < 1.0) {
    auto probed = probe_download_duration(out.file);
    if (!probed || *probed < 0.5) {
      remove_work(r.work);
      return fail(std::string(kShortDurationError));
    }
    out.duration = *probed;
  }
  return out;
}

// The thumbnail yt-dlp wrote, when it is more than a stub; else the cover fetched for the link.
std::optional<fs::path> choose_cover_source(const JobRun& r, const IngestMetadata& meta) {
  if (auto picked = pick_thumbnail_source(r.work); picked && file_larger_than(*picked, kMinCoverSourceBytes)) return *picked;
  auto thumb = meta.thumbnail_url;
  if (!thumb) {
    if (auto vid = extract_youtube_video_id(r.link())) thumb = fmt::format("https://i.ytimg.com/vi/{}/hqdefault.jpg", *vid);
  }
  return fetch_ingest_cover(CoverFetchSettings{}, r.link(), thumb, r.platform.platform, r.work);
}

// The subtitles started beside the download, else fetched now (nothing for a platform without them).
std::optional<SubtitleLyrics> take_subtitles(JobRun& r) {
  r.job.progress = 48;
  report_only(r.app, r.job, IngestStage::Downloading, 48, "Extrayendo subtítulos");
  if (r.side.subtitles.started()) return r.side.subtitles.take();
  if (r.platform.supports_subtitles) return download_youtube_subtitles(r.lookup(), r.link(), r.side.stop.get_token());
  return std::nullopt;
}

// The track whose media the job replaces, when it names one that is still there.
std::optional<Track> existing_track(const JobRun& r) {
  if (!r.job.track_id) return std::nullopt;
  if (auto db = lock_db(r.state.db)) {
    if (auto found = get_track_by_id(**db, *r.job.track_id); found && *found) return std::move(**found);
  }
  return std::nullopt;
}

// The output made whole in the work folder, its loudness normalised when asked; only the install puts it into the
// music folder. The destination folder is made here.
Result<fs::path> convert_output(JobRun& r, const AudioOutputPlan& plan, const fs::path& downloaded,
                                const IngestDestination& destination, bool normalize) {
  {
    std::error_code ec;
    fs::create_directories(destination.folder, ec);
    if (ec) return fail(Error::from_code(ec, destination.folder.string()));
  }
  const fs::path staged = r.work / ("output." + plan.extension);
  {
    std::error_code ec;
    fs::remove(staged, ec);
  }
  TRY(convert_output_audio(r.lookup(), plan, downloaded, staged));

  TRY(ensure_ingest_not_cancelled(r.app, r.job.id));
  if (normalize && !r.tiktok) {
    TRY(step(r.app, r.job, {IngestStage::Normalizing, 72}, "Normalizando volumen (ReplayGain pipeline)"));
    auto pass = normalize_output_loudness(r.lookup(), plan, staged, r.work);
    if (pass) write_log_line(loudness_pass_message(*pass));
  }
  return staged;
}

// The cover copied beside the output under a free name; nothing when there is none or the copy is a stub.
std::optional<fs::path> place_cover(const std::optional<fs::path>& cover_source, const IngestDestination& destination) {
  if (!cover_source) return std::nullopt;
  const fs::path cover_target = unique_file_path(destination.folder, destination.stem, "jpg");
  std::error_code ec;
  if (fs::copy_file(*cover_source, cover_target, fs::copy_options::none, ec) &&
      file_larger_than(cover_target, kMinCoverSourceBytes))
    return cover_target;
  return std::nullopt;
}

// The tagging and indexing stages: the cover embedded (not for TikTok) and the output checked.
Status tag_and_check(JobRun& r, const AudioOutputPlan& plan, const fs::path& staged,
                     const std::optional<fs::path>& placed_cover) {
  TRY(check_cancel(r.state, r.job));
  TRY(step(r.app, r.job, {IngestStage::Tagging, 85}, "Embebiendo etiquetas"));
  // A cover the file cannot take is said in the log; the track keeps the picture beside it and the job goes on.
  if (placed_cover && !r.tiktok)
    if (auto embedded = embed_cover_art(r.lookup(), staged, *placed_cover, plan.extension, r.work); !embedded)
      write_log_line(fmt::format("portada no embebida en {}: {}", staged.filename().string(), embedded.error().to_string()));

  TRY(check_cancel(r.state, r.job));
  report_indexing_step(r.app, r.job, 95, "Indexando en biblioteca");
  return validate_output_audio(staged, plan.format);
}

// The track's own file, else a name that neither a file nor a track's row has: a new file never takes over the row
// of a track whose file went missing.
fs::path install_target(const JobRun& r, const IngestDestination& destination, const AudioOutputPlan& plan) {
  const fs::path target = destination.folder / (destination.stem + "." + plan.extension);
  if (target == destination.own_file) return target;
  return unique_file_path(destination.folder, destination.stem, plan.extension, [&](const fs::path& p) {
    auto db = lock_db(r.state.db);
    auto named = db ? library_names_file(**db, path_to_text(p)) : Result<bool>(true);
    return !named || *named;
  });
}

// The existing track's media replaced by the output: the row points at the new file, and what the track held
// before goes, unless a track still names it (a cover beside several files).
Status replace_track_media(JobRun& r, Track& track, const Track& existing, const fs::path& staged, const fs::path& own_file,
                           const fs::path& target, const std::vector<std::string>& semantic_tags) {
  const fs::path installed = TRY(install_replacement_audio(staged, own_file, target));
  track.file_path = path_to_text(installed);
  std::vector<std::string> old_files;
  {
    auto db = TRY(lock_db(r.state.db));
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
    (void)stamp_track_file(*db, track.file_path);
    if (existing.file_path != track.file_path) old_files.push_back(existing.file_path);
    if (existing.cover_path && track.cover_path && existing.cover_path != track.cover_path)
      old_files.push_back(*existing.cover_path);
    std::erase_if(old_files, [&](const std::string& f) {
      auto named = track_ids_naming_file(*db, f);
      return !named || !named->empty();
    });
  }
  for (const auto& f : old_files) (void)real_file_ops().remove_file(f);
  write_log_line(fmt::format("reemplazo in-place: {} — {} ({})", track.artist.str(), track.title, track.file_path));
  (void)emit_app_event(r.app.events(), kTrackMediaReplacedEvent,
                       json::Value::object({{"trackId", track.id}, {"filePath", track.file_path}}));
  return {};
}

// The output installed into the music folder as a new track, or as the existing track's new media.
Status install_track(JobRun& r, Track& track, const std::optional<Track>& existing, const fs::path& staged,
                     const IngestDestination& destination, const AudioOutputPlan& plan,
                     const std::vector<std::string>& semantic_tags) {
  const fs::path target = install_target(r, destination, plan);
  if (existing) return replace_track_media(r, track, *existing, staged, destination.own_file, target, semantic_tags);
  const fs::path installed = TRY(install_new_audio(staged, target));
  track.file_path = path_to_text(installed);
  return insert_track_with_retry(r.app, track);
}

// The other modules told of the new track, the row read back as stored, its lyrics and ingest facts recorded.
Result<Track> register_track(JobRun& r, const Track& track, bool replaced, const std::vector<std::string>& semantic_tags,
                             const std::optional<SubtitleLyrics>& subtitles) {
  const RunnerHooks hooks = current_hooks();
  const fs::path profile_dir = active_data_dir(r.state);
  if (!semantic_tags.empty() && hooks.seed_affinity) (void)hooks.seed_affinity(profile_dir, track, semantic_tags);
  if (hooks.mark_identity) (void)hooks.mark_identity(r.state.data_dir, kTrackImportedReason);
  report_indexing_step(r.app, r.job, 96, "Registrando pista");

  Track stored = track;
  {
    auto db = TRY(lock_db(r.state.db));
    auto read = TRY(replaced ? get_track_by_id(*db, track.id) : get_track_by_file_path(*db, track.file_path));
    if (read) stored = std::move(*read);
    TRY(update_track_ingest_facts(*db, stored.id, TrackIngestFacts{.source_url = r.link()}));
  }
  lyrics_after_ingest(r.app_ptr, stored, subtitles);
  return stored;
}

// The last stage written, post-processing handed the track as a detached task, the work folder removed.
Status hand_to_post_processing(JobRun& r, const Track& stored, bool analyze) {
  r.job.track_id = stored.id;
  TRY(step(r.app, r.job, {IngestStage::Indexing, 98}, "Finalizando importación…"));
  std::optional<EarlyAnalysis> early;
  if (r.side.analysis.started()) early = r.side.analysis.take();
  start_detached_ingest_task([app_ptr = r.app_ptr, stored, link = r.link(), id = r.job.id, analyze, early = std::move(early)] {
    ingest_post_playable(app_ptr, stored, link, id, analyze, early);
    // The job held a slot until now: the next one may start.
    ingest_dispatch(*app_ptr);
  });
  remove_work(r.work);
  return {};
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
  const IngestRunOptions options{.normalize = normalize_on_ingest, .analyze = analyze_on_ingest, .quality = quality};
  enter_idle_class();
  write_log_line(fmt::format("inicio job {} → {}", job.id, job.url));
  auto state_ptr = app_ptr->try_state();
  if (!state_ptr) return fail("estado de la aplicación no disponible");
  JobRun r(app_ptr, *state_ptr, job);
  TRY(open_work_folder(r));
  TRY(classify_link(r));
  TRY(plan_extraction(r));
  start_folded_download(r, options);

  const auto [meta, description] = TRY(obtain_metadata(r));
  const std::vector<std::string> semantic_tags = infer_ingest_semantic_tags(r.state, meta.title, description);
  TRY(record_metadata(r, meta));
  TRY(download_audio(r, meta));
  const auto downloaded = TRY(verify_download(r, meta));

  const std::string ext = lower_extension(downloaded.file);
  const AudioOutputPlan plan = r.tiktok ? audio_extension_for_codec(ext) : plan_output_audio(quality, ext);
  const std::optional<fs::path> cover_source = choose_cover_source(r, meta);
  const std::optional<SubtitleLyrics> subtitles = take_subtitles(r);

  TRY(check_cancel(r.state, r.job));
  TRY(step(r.app, r.job, {IngestStage::Transcoding, 55}, conversion_message(plan, r.tiktok)));
  const std::optional<Track> existing = existing_track(r);
  const IngestDestination destination = plan_destination(r.music, existing, meta);
  const fs::path staged = TRY(convert_output(r, plan, downloaded.file, destination, options.normalize));
  const std::optional<fs::path> placed_cover = place_cover(cover_source, destination);
  TRY(tag_and_check(r, plan, staged, placed_cover));

  Track track = track_for_output(existing, meta, downloaded.duration, plan, placed_cover, r.link(), semantic_tags);
  TRY(install_track(r, track, existing, staged, destination, plan, semantic_tags));
  const Track stored = TRY(register_track(r, track, existing.has_value(), semantic_tags, subtitles));
  TRY(hand_to_post_processing(r, stored, options.analyze));
  return stored;
}

Status run_claimed_ingest_job(const std::shared_ptr<Application>& app, const IngestJob& job) {
  auto quality = ingest_quality_from_text(job.ingest_quality ? std::optional<std::string_view>(*job.ingest_quality)
                                                             : std::nullopt);
  TRY(run_ingest_job(app, job, job.normalize_on_ingest.value_or(true), job.analyze_on_ingest.value_or(true), quality));
  return {};
}

} // namespace vornix
