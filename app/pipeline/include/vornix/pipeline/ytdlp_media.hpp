#pragma once

// A job's metadata and audio through yt-dlp: the JSON document of a link, the track fields picked
// from it with the per-platform corrections, and the download of the audio into the job's work
// folder ("source.%(ext)s" with "source.jpg" beside it). Blocking (the job's worker thread).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/pipeline/link_platform.hpp"
#include "vornix/pipeline/ytdlp_recovery.hpp"

namespace vornix {

struct YtDlpInfo {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<double> duration;
  std::optional<std::string> thumbnail;
  std::optional<std::string> uploader;
  std::optional<std::string> creator;
  std::optional<std::string> description;
};
// Errors: "parsear metadatos yt-dlp: <reader's description>".
[[nodiscard]] Result<YtDlpInfo> parse_ytdlp_info(std::string_view stdout_bytes);
// ["--dump-single-json", "--no-playlist", extra args…, url]
[[nodiscard]] std::vector<std::string> build_ytdlp_info_args(const LinkPlatform& platform, std::string_view url);
[[nodiscard]] Result<YtDlpInfo> fetch_ytdlp_info(const YtdlpJobRun& run, const LinkPlatform& platform, std::string_view url,
                                                 const std::filesystem::path& work_dir);

struct IngestMetadata {
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail_url;
  std::string album;
  double duration = 0;
};
// "Sin título", "Artista desconocido", the link's YouTube image, the platform's default album, 0.
[[nodiscard]] IngestMetadata resolve_ingest_metadata(const YtDlpInfo& info, const LinkPlatform& platform, std::string_view link,
                                                     std::string_view youtube_image_host = "i.ytimg.com");

struct PlatformCorrected {
  std::string title;
  std::string artist;
  std::string album;
};
[[nodiscard]] PlatformCorrected apply_platform_metadata_rules(IngestPlatform platform, std::string title, std::string artist,
                                                              std::string album, const std::optional<std::string>& uploader,
                                                              const std::optional<std::string>& creator);

// The format selector of a platform: TikTok's, Instagram/Twitter's, else the audio ladder.
[[nodiscard]] std::string_view ytdlp_format_selector(IngestPlatform platform);
// With `print_info`, yt-dlp also prints the link's metadata document (one line) once it has read it,
// before the audio arrives ("--print before_dl:%()j", "--progress": printing would hide the progress).
[[nodiscard]] std::vector<std::string> build_ytdlp_download_args(const YtdlpJobRun& run, const LinkPlatform& platform,
                                                                 std::string_view url, const std::filesystem::path& work_dir,
                                                                 std::string_view format_selector, bool print_info = false);
// Success when yt-dlp finished, or failed but left the whole source audio (logged as a warning). A
// failed run that left pieces of a download (".part" and the like) is the run's error.
[[nodiscard]] Status download_with_format(const YtdlpJobRun& run, const LinkPlatform& platform, std::string_view url,
                                          const std::filesystem::path& work_dir, std::string_view format_selector);
[[nodiscard]] Status download_source_audio(const YtdlpJobRun& run, const LinkPlatform& platform, std::string_view url,
                                           const std::filesystem::path& work_dir);
// The metadata and the audio in one yt-dlp run: the document is read from the line yt-dlp prints
// before the download and handed to `on_info` then, on the run's output thread, once (a later attempt
// prints it again). A run that prints none never calls it. Otherwise as download_source_audio.
[[nodiscard]] Status download_source_audio_with_info(YtdlpJobRun run, const LinkPlatform& platform, std::string_view url,
                                                     const std::filesystem::path& work_dir,
                                                     std::function<void(Result<YtDlpInfo>)> on_info);

} // namespace vornix
