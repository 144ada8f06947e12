#pragma once

// Running yt-dlp for the pipeline: "--" before every link, a limit on every run, the cookies of the
// data folder on a first attempt, and the fallback argument sets (rungs) that a recoverable failure
// tries next. Runs block the calling thread (a worker); any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/pipeline/link_platform.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

inline constexpr std::chrono::milliseconds kYtdlpMetadataLimit{45'000};
inline constexpr std::chrono::milliseconds kYtdlpDownloadLimit{3'600'000};
inline constexpr std::chrono::milliseconds kYtdlpRungPause{400};

// What the yt-dlp steps reach through the application.
struct YtdlpEnv {
  SidecarLookup lookup;
  std::filesystem::path data_dir; // cookies.txt, ytdlp-health.json, binaries/; empty: none
  // The listing ladder's program refresh: true when a new program is in place. Empty: no refresh.
  std::function<Result<bool>()> refresh_program;
};

// One progress line of a download.
struct DownloadLineProgress {
  double percent = 0; // 0..100
  std::optional<double> speed_bps;
  std::optional<double> eta_secs;
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> bytes_total; // absent when zero or unknown
};

// A job's yt-dlp run: its limit, cancellation (checked per output line and between rungs), the
// registry of its children and where progress goes.
struct YtdlpJobRun {
  YtdlpEnv env;
  std::string job_id;
  std::chrono::milliseconds limit = kYtdlpDownloadLimit;
  std::function<void(const DownloadLineProgress&)> on_progress;
  // Each line of standard output that holds a JSON object (a document yt-dlp prints while it runs).
  std::function<void(std::string_view)> on_document;
  std::function<bool()> cancelled;
  std::function<void(int)> on_child; // pid once started, 0 once reaped
  std::stop_token stop;
};

// The environment of the running application (its base data folder): its own programs in
// <data>/binaries first, and the listing ladder's refresh through update_ytdlp_binary.
[[nodiscard]] YtdlpEnv ytdlp_env_for(const std::filesystem::path& data_dir);
// A job's run that checks the job's cancel mark and registers its child under the job id (the
// application state's cancelled_ingest_jobs and child_processes). Both must outlive the run.
[[nodiscard]] YtdlpJobRun ytdlp_job_run_for(const std::filesystem::path& data_dir, std::string job_id,
                                            Guarded<std::set<std::string>>& cancelled_jobs,
                                            Guarded<std::map<std::string, std::uint32_t>>& children,
                                            std::function<void(const DownloadLineProgress&)> on_progress);

// The one progress line that runs ask yt-dlp for ("--newline --progress-template download:<this>"),
// and its reading: bytes done, total (or estimate), speed, ETA; yt-dlp writes "NA" for an unknown.
inline constexpr std::string_view kYtdlpProgressTemplate =
    "vornix-progress %(progress.downloaded_bytes)s %(progress.total_bytes)s %(progress.total_bytes_estimate)s "
    "%(progress.speed)s %(progress.eta)s";
[[nodiscard]] std::optional<DownloadLineProgress> parse_ytdlp_progress_line(std::string_view line);

// ["--cookies", "<data>/cookies.txt"] when that names an existing file (links followed), else none.
[[nodiscard]] std::vector<std::string> ytdlp_cookies_file(const std::filesystem::path& data_dir);
// Whether another attempt may cure the failure that this error output tells of, by platform.
[[nodiscard]] bool classify_ytdlp_error(IngestPlatform platform, std::string_view stderr_bytes);
[[nodiscard]] std::vector<std::vector<std::string>> youtube_fallback_args();
[[nodiscard]] std::vector<std::vector<std::string>> tiktok_fallback_args();
// yt-dlp's error output as a message: UTF-8 with replacement, trimmed.
[[nodiscard]] std::string ytdlp_error_text(std::string_view stderr_bytes);

// yt-dlp with base, extra, "--", link under `limit`. A non-zero exit is an output, not an error;
// errors are the runner's (not found, "yt-dlp excedió el tiempo límite (45s)", cancelled).
[[nodiscard]] Result<SidecarOutput> run_ytdlp(const SidecarLookup& lookup, std::span<const std::string> base,
                                              std::span<const std::string> extra, std::string_view link,
                                              std::chrono::milliseconds limit = kYtdlpMetadataLimit, std::stop_token stop = {});

// A job's run: `args` ends with the link. First attempt with cookies; a recoverable failure tries
// the platform's rungs 400 ms apart (cancellation checked between them), each with "--continue" once
// the work folder holds pieces of the download. No program refresh here.
// Errors: "falta URL en args yt-dlp", the runner's error at once, "yt-dlp: <first error output>".
[[nodiscard]] Result<SidecarOutput> run_ytdlp_with_recovery(std::span<const std::string> args, const YtdlpJobRun& run,
                                                            const LinkPlatform& platform, const std::filesystem::path& work_dir);

// The preflight listing's ladder: rungs, a program refresh, one more try and the rungs again.
// Errors: "falta URL en args yt-dlp", the runner's error at once, "yt-dlp: <error output>" for an
// unrecoverable failure, "<display name>: no se pudieron leer metadatos. <first error output>".
[[nodiscard]] Result<SidecarOutput> run_ytdlp_listing_with_recovery(const YtdlpEnv& env, std::span<const std::string> args,
                                                                    const LinkPlatform& platform);

} // namespace vornix
