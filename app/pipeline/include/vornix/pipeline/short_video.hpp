#pragma once

// The TikTok route of a job: the native extractor first for metadata and media, yt-dlp when it fails,
// and a check that the download really holds audio (a short video may come as HEVC without AAC),
// with the "download" format and the music address as the next tries. Nothing is converted here.
// Blocking (the job's worker thread); touches only the job's work folder.

#include <filesystem>
#include <functional>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/pipeline/preflight.hpp"
#include "vornix/pipeline/ytdlp_media.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

// The steps the route is made of; short_video_steps binds the real ones.
struct ShortVideoSteps {
  // fetch_tiktok_oembed and download_tiktok_media of the native extractor.
  std::function<Result<TikTokPreflightInfo>(std::string_view link)> native_metadata;
  std::function<Status(std::string_view link, const std::filesystem::path& work_folder)> native_download;
  std::function<Result<YtDlpInfo>(std::string_view link, const std::filesystem::path& work_folder)> ytdlp_metadata;
  // An empty selector is the platform's own.
  std::function<Status(std::string_view link, const std::filesystem::path& work_folder, std::string_view format_selector)>
      ytdlp_download;
  std::function<Result<bool>(const std::filesystem::path& file)> has_audio;
  std::function<void(std::string_view line)> log;
};

// The yt-dlp runs of the job's run (its progress, limit and cancellation), ffmpeg from `lookup`, the
// application log, and the given native extractor.
[[nodiscard]] ShortVideoSteps short_video_steps(
    const YtdlpJobRun& run, const LinkPlatform& platform, const SidecarLookup& lookup,
    std::function<Result<TikTokPreflightInfo>(std::string_view link)> native_metadata,
    std::function<Status(std::string_view link, const std::filesystem::path& work_folder)> native_download);

// The ingest record of native metadata: album "TikTok", uploader and creator the author, a duration
// only when above 0.
[[nodiscard]] YtDlpInfo tiktok_source_info(const TikTokPreflightInfo& native);

// Native metadata, else yt-dlp's; both failing: "TikTok: nativo (<native>); yt-dlp (<yt-dlp>)".
[[nodiscard]] Result<YtDlpInfo> fetch_tiktok_metadata(const ShortVideoSteps& steps, std::string_view link,
                                                      const std::filesystem::path& work_folder);

// Leaves a "source." file with an audio stream in the work folder, or fails with "TikTok: nativo (…);
// yt-dlp (…)", "TikTok: no se obtuvo audio tras reintentos (yt-dlp y CDN)" or "TikTok: el archivo
// descargado no contiene audio. Prueba otro enlace o reintenta más tarde."
[[nodiscard]] Status download_tiktok_audio(const ShortVideoSteps& steps, std::string_view link,
                                           const std::filesystem::path& work_folder);

} // namespace vornix
