/*
 * Builds the yt-dlp command lines for a job, runs them through run_ytdlp_with_recovery, and turns
 * the JSON that yt-dlp prints into titles, artists, albums and thumbnails. Metadata comes from a
 * separate info run or from the first document printed during the download itself.
 * resolve_ingest_metadata then fills the gaps with fallbacks, and apply_platform_metadata_rules
 * corrects the result for the platform. The download entry points meet in download_with_args,
 * which decides whether a failed run still left usable audio. Jobs share state through the work
 * folder: partial files or a checkpoint there make the next run continue.
 */
#include "vornix/pipeline/ytdlp_media.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/pipeline/checkpoint.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/pipeline/preflight.hpp"
#include "vornix/pipeline/work_folder.hpp"

namespace vornix {

template <>
struct json::Record<YtDlpInfo> {
  static constexpr std::string_view name = "YtDlpInfo";
  static constexpr auto fields =
      std::tuple{json::member("title", &YtDlpInfo::title),         json::member("artist", &YtDlpInfo::artist),
                 json::member("album", &YtDlpInfo::album),         json::member("duration", &YtDlpInfo::duration),
                 json::member("thumbnail", &YtDlpInfo::thumbnail), json::member("uploader", &YtDlpInfo::uploader),
                 json::member("creator", &YtDlpInfo::creator),     json::member("description", &YtDlpInfo::description)};
};

namespace fs = std::filesystem;
namespace {

// yt-dlp takes the first alternative that matches, so the order between slashes is the order of
// preference. Here whole videos come before audio-only formats, and the last choice insists on one
// format holding both sound and picture.
constexpr std::string_view kTiktokFormat =
    "download/best[format_id^=h264_]/best[format_id^=h264]/h264_*+*/bestaudio[ext=m4a]/bestaudio[acodec!=none]/"
    "best[acodec!=none][vcodec!=none]";
constexpr std::string_view kSocialFormat = "bestaudio[ext=m4a]/bestaudio/best";
// Lossless flac and wav come first, then opus and webm, then AAC; the closing "best" may bring
// video along, so a source without a separate audio stream still yields something.
constexpr std::string_view kAudioLadder = "bestaudio[ext=flac]/bestaudio[ext=wav]/bestaudio[acodec=opus]/bestaudio[ext=webm]/"
                                          "bestaudio[acodec=mp4a.40.2]/bestaudio[ext=m4a]/bestaudio/best";

// Trims before it strips, so "  @@name " gives "name". A lone "@" gives an empty string, which the
// TikTok rule below replaces with a fixed name.
std::string strip_leading_ats(std::string_view s) {
  s = trim_white_space(s);
  while (s.starts_with('@')) s.remove_prefix(1);
  return std::string(s);
}

} // namespace

Result<YtDlpInfo> parse_ytdlp_info(std::string_view stdout_bytes) {
  return with_context(json::from_text<YtDlpInfo>(stdout_bytes), "parsear metadatos yt-dlp");
}

// The platform's own arguments follow the general ones and the address goes last, the same order
// as in the download command.
std::vector<std::string> build_ytdlp_info_args(const LinkPlatform& platform, std::string_view url) {
  std::vector<std::string> args{"--dump-single-json", "--no-playlist"};
  args.insert(args.end(), platform.extra_args.begin(), platform.extra_args.end());
  args.emplace_back(url);
  return args;
}

Result<YtDlpInfo> fetch_ytdlp_info(const YtdlpJobRun& run, const LinkPlatform& platform, std::string_view url,
                                   const fs::path& work_dir) {
  auto out = TRY(run_ytdlp_with_recovery(build_ytdlp_info_args(platform, url), run, platform, work_dir));
  return parse_ytdlp_info(out.stdout_bytes);
}

// Fills each gap from the next best source, so title, artist and album are set whatever yt-dlp
// left out. The link is needed only to derive a thumbnail.
IngestMetadata resolve_ingest_metadata(const YtDlpInfo& info, const LinkPlatform& platform, std::string_view link,
                                       std::string_view youtube_image_host) {
  IngestMetadata m;
  m.title = info.title.value_or("Sin título");
  // Presence decides, not content: the first optional that holds a value wins, in the order
  // artist, creator, uploader.
  if (info.artist) m.artist = *info.artist;
  else if (info.creator) m.artist = *info.creator;
  else if (info.uploader) m.artist = *info.uploader;
  else m.artist = "Artista desconocido";
  m.thumbnail_url = normalize_thumbnail_url(info.thumbnail ? std::optional<std::string_view>(*info.thumbnail) : std::nullopt);
  // Reached when the thumbnail is missing or blank. A link with no YouTube video id leaves the
  // address unset.
  if (!m.thumbnail_url) {
    if (auto id = extract_youtube_video_id(link))
      m.thumbnail_url = fmt::format("https://{}/vi/{}/hqdefault.jpg", youtube_image_host, *id);
  }
  m.album = info.album.value_or(platform.default_album);
  // Zero stands for an unknown duration.
  m.duration = info.duration.value_or(0);
  return m;
}

// Takes the strings by value and moves them into the answer, so a platform without a rule hands
// them back unchanged.
PlatformCorrected apply_platform_metadata_rules(IngestPlatform platform, std::string title, std::string artist, std::string album,
                                                const std::optional<std::string>& uploader,
                                                const std::optional<std::string>& creator) {
  switch (platform) {
  case IngestPlatform::TikTok: {
    // The artist and album passed in are dropped here: the account name, without its "@", becomes
    // the artist, and the album is a fixed label.
    std::string name;
    if (creator) name = strip_leading_ats(*creator);
    else if (uploader) name = strip_leading_ats(*uploader);
    if (name.empty()) name = "TikTok";
    return {std::string(trim_white_space(title)), std::move(name), "TikTok"};
  }
  case IngestPlatform::SoundCloud: {
    // SoundCloud's uploader replaces the artist, but a blank one is ignored so that it can't erase
    // a name already found.
    if (uploader) {
      const auto u = trim_white_space(*uploader);
      if (!u.empty()) artist = std::string(u);
    }
    if (album == "Singles") album = "SoundCloud";
    return {std::move(title), std::move(artist), std::move(album)};
  }
  case IngestPlatform::Instagram: return {std::move(title), std::move(artist), "Instagram"};
  case IngestPlatform::Twitter: return {std::move(title), std::move(artist), "X"};
  case IngestPlatform::YouTube:
  case IngestPlatform::Bandcamp:
  case IngestPlatform::Generic: break;
  }
  return {std::move(title), std::move(artist), std::move(album)};
}

// Platforms without a case of their own get the audio ladder, so a new platform works here without
// a change.
std::string_view ytdlp_format_selector(IngestPlatform platform) {
  switch (platform) {
  case IngestPlatform::TikTok: return kTiktokFormat;
  case IngestPlatform::Instagram:
  case IngestPlatform::Twitter: return kSocialFormat;
  default: return kAudioLadder;
  }
}

// Order matters in this list: yt-dlp lets a later option override an earlier one, so general
// settings come first, then the platform's extras, then the TikTok limits, and the address last.
std::vector<std::string> build_ytdlp_download_args(const YtdlpJobRun& run, const LinkPlatform& platform, std::string_view url,
                                                   const fs::path& work_dir, std::string_view format_selector, bool print_info) {
  std::vector<std::string> a{"-f",
                             std::string(format_selector),
                             "--embed-metadata",
                             "--concurrent-fragments",
                             "8",
                             "--http-chunk-size",
                             "16777216",
                             "--retries",
                             "10",
                             "--fragment-retries",
                             "10",
                             "-o",
                             utf8_lossy((work_dir / "source.%(ext)s").native())};
  // The error_code overload keeps a file system failure from throwing; such a failure counts as no
  // checkpoint.
  std::error_code ec;
  const bool checkpoint = fs::is_regular_file(work_dir / kIngestCheckpointFileName, ec) && !ec;
  // Either sign of an earlier attempt is enough to resume: pieces of a download, or a checkpoint
  // file in the work folder.
  if (has_partial_download(work_dir) || checkpoint) a.emplace_back("--continue");
  // yt-dlp is given the folder, not the program: "/opt/tools/ffmpeg" is passed as "/opt/tools". A
  // bare "ffmpeg" has no parent path, so the option is left out and yt-dlp searches for itself.
  if (auto ffmpeg = resolve_sidecar_path(run.env.lookup, "ffmpeg"); ffmpeg && ffmpeg->has_parent_path()) {
    a.emplace_back("--ffmpeg-location");
    a.push_back(utf8_lossy(ffmpeg->parent_path().native()));
  }
  a.insert(a.end(), {"--write-thumbnail", "--convert-thumbnails", "jpg"});
  // Prints the metadata as one JSON line just before the download starts. --print makes yt-dlp
  // quiet, so --progress is needed to keep the progress output.
  if (print_info) a.insert(a.end(), {"--print", "before_dl:%()j", "--progress"});
  a.insert(a.end(), platform.extra_args.begin(), platform.extra_args.end());
  // Must stay after the general "--retries 10": the later value wins, so TikTok gets 5 attempts
  // instead of 10.
  if (platform.platform == IngestPlatform::TikTok) a.insert(a.end(), {"--retries", "5", "--fragment-retries", "5"});
  a.emplace_back(url);
  return a;
}

namespace {

// A failed run still counts as success when the job was not cancelled, no pieces remain and an
// audio file is there. That covers yt-dlp failing on a side task, such as the thumbnail, once the
// audio is complete.
Status download_with_args(const YtdlpJobRun& run, const LinkPlatform& platform, const fs::path& work_dir,
                          const std::vector<std::string>& args) {
  auto out = run_ytdlp_with_recovery(args, run, platform, work_dir);
  if (out) return {};
  // A cancelled job keeps no half-fetched file as its download, and a run that failed with pieces of a
  // download left did not finish it: the job's next run continues them.
  const bool cancelled = run.stop.stop_requested() || (run.cancelled && run.cancelled());
  if (cancelled || has_partial_download_pieces(work_dir) || !find_downloaded_audio(work_dir)) return fail(std::move(out.error()));
  write_log_line("yt-dlp: descarga con advertencias (p. ej. miniatura); audio presente — continuando");
  return {};
}

} // namespace

Status download_with_format(const YtdlpJobRun& run, const LinkPlatform& platform, std::string_view url, const fs::path& work_dir,
                            std::string_view format_selector) {
  return download_with_args(run, platform, work_dir, build_ytdlp_download_args(run, platform, url, work_dir, format_selector));
}

Status download_source_audio(const YtdlpJobRun& run, const LinkPlatform& platform, std::string_view url,
                             const fs::path& work_dir) {
  return download_with_format(run, platform, url, work_dir, ytdlp_format_selector(platform.platform));
}

// Takes the run by value because it installs its own on_document; the caller's copy keeps its
// handler.
Status download_source_audio_with_info(YtdlpJobRun run, const LinkPlatform& platform, std::string_view url,
                                       const fs::path& work_dir, std::function<void(Result<YtDlpInfo>)> on_info) {
  auto args = build_ytdlp_download_args(run, platform, url, work_dir, ytdlp_format_selector(platform.platform), true);
  // std::function needs a copyable target and an atomic can't be copied, so the flag sits behind a
  // shared_ptr and copies of the handler share it.
  run.on_document = [given = std::make_shared<std::atomic<bool>>(false), on_info = std::move(on_info)](std::string_view line) {
    // exchange returns the old value, so only the first document gets through, even if yt-dlp is
    // started again. One that doesn't parse uses up the single call too and reaches on_info as an
    // error; with no document, on_info is not called.
    if (!given->exchange(true)) on_info(parse_ytdlp_info(line));
  };
  return download_with_args(run, platform, work_dir, args);
}

} // namespace vornix
