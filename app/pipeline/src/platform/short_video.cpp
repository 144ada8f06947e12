/*
 * Gets the metadata and audio of a TikTok link by trying several routes in a fixed order. Each
 * outside action goes through the functions held in ShortVideoSteps, so the fallback logic depends
 * on their results and on what lies in the work folder. Metadata needs one route to succeed; a
 * download also has to prove that its file has an audio stream, and a silent file is cleared away
 * before the next route writes. The routes hand files over through the folder, not through return
 * values.
 */
#include "vornix/pipeline/short_video.hpp"

#include <system_error>

#include <fmt/format.h>

#include "vornix/base/text.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/pipeline/output_install.hpp"
#include "vornix/pipeline/work_folder.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// The audio the folder holds now, or why there is none.
Result<bool> downloaded_has_audio(const ShortVideoSteps& steps, const fs::path& work_folder, fs::path& file) {
  // The path goes out through the parameter even when the answer is false, because
  // download_tiktok_audio needs it to delete the silent file.
  file = TRY(find_downloaded_audio(work_folder));
  return steps.has_audio(file);
}

// Every media "source." file goes before the next try; the cover images stay.
Status remove_source_media(const fs::path& work_folder) {
  std::error_code ec;
  fs::directory_iterator it(work_folder, ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(work_folder)));
  // A failed increment turns the iterator into the end iterator, so the loop stops by itself and
  // the error is picked up after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().native();
    std::error_code e;
    if (!it->is_regular_file(e) || !is_valid_utf8(name) || name.size() <= 6 || !name.starts_with("source.")) continue;
    if (name.ends_with(".jpg") || name.ends_with(".webp") || name.ends_with(".png")) continue;
    // A file that cannot be removed does not stop the sweep; only a failure to read the folder is
    // reported.
    fs::remove(it->path(), e);
  }
  if (ec) return fail(Error::from_code(ec, path_to_text(work_folder)));
  return {};
}

} // namespace

// A duration of zero or less means unknown and becomes an empty optional. The author fills both
// uploader and creator, while artist stays empty.
YtDlpInfo tiktok_source_info(const TikTokPreflightInfo& native) {
  return YtDlpInfo{.title = native.title,
                   .artist = std::nullopt,
                   .album = std::string("TikTok"),
                   .duration = native.duration_secs > 0 ? std::optional(native.duration_secs) : std::nullopt,
                   .thumbnail = native.cover_url,
                   .uploader = native.author_name,
                   .creator = native.author_name,
                   .description = std::nullopt};
}

// The returned steps hold references to run, platform and lookup, so all three must outlive them;
// a later change to platform is seen by the yt-dlp steps. The stop token is the exception and is
// copied.
ShortVideoSteps short_video_steps(const YtdlpJobRun& run, const LinkPlatform& platform, const SidecarLookup& lookup,
                                  std::function<Result<TikTokPreflightInfo>(std::string_view link)> native_metadata,
                                  std::function<Status(std::string_view link, const fs::path& work_folder)> native_download) {
  return ShortVideoSteps{
      .native_metadata = std::move(native_metadata),
      .native_download = std::move(native_download),
      .ytdlp_metadata = [&run, &platform](std::string_view link,
                                          const fs::path& work) { return fetch_ytdlp_info(run, platform, link, work); },
      .ytdlp_download =
          [&run, &platform](std::string_view link, const fs::path& work, std::string_view format) {
            // An empty format asks for the default download; download_tiktok_audio passes "" first
            // and "download" on its second yt-dlp try.
            return format.empty() ? download_source_audio(run, platform, link, work)
                                  : download_with_format(run, platform, link, work, format);
          },
      .has_audio = [&lookup, stop = run.stop](const fs::path& file) { return has_audio_stream(lookup, file, stop); },
      .log = [](std::string_view line) { write_log_line(line); },
  };
}

// The native error is kept until yt-dlp has answered, so that a double failure can report both
// causes.
Result<YtDlpInfo> fetch_tiktok_metadata(const ShortVideoSteps& steps, std::string_view link, const fs::path& work_folder) {
  auto native = steps.native_metadata(link);
  if (native) return tiktok_source_info(*native);
  steps.log(fmt::format("TikTok nativo (metadata) falló ({}), reintentando yt-dlp", native.error().to_string()));
  auto ytdlp = steps.ytdlp_metadata(link, work_folder);
  if (ytdlp) return std::move(*ytdlp);
  return fail(tiktok_routes_error(native.error(), std::move(ytdlp.error())));
}

// The order is native, plain yt-dlp if that failed, yt-dlp with the "download" format, then native
// once more. A native download that succeeds but is silent skips the plain yt-dlp try.
Status download_tiktok_audio(const ShortVideoSteps& steps, std::string_view link, const fs::path& work_folder) {
  if (auto native = steps.native_download(link, work_folder); !native) {
    steps.log(fmt::format("TikTok nativo (descarga) falló ({}), reintentando yt-dlp", native.error().to_string()));
    if (auto ytdlp = steps.ytdlp_download(link, work_folder, ""); !ytdlp)
      return fail(tiktok_routes_error(native.error(), std::move(ytdlp.error())));
  }
  fs::path file;
  // Only a clear "no audio" moves on to the next route. If no file is found or the probe itself
  // fails, TRY returns that error and ends the chain.
  if (TRY(downloaded_has_audio(steps, work_folder, file))) return {};

  steps.log("TikTok: descarga sin pista de audio (HEVC sin AAC), reintentando formato download");
  // Without this, the search for the downloaded file could pick up the silent one again.
  TRY(remove_source_media(work_folder));
  TRY(steps.ytdlp_download(link, work_folder, "download"));
  if (TRY(downloaded_has_audio(steps, work_folder, file))) return {};

  steps.log("TikTok: yt-dlp sin audio, intentando CDN music.playUrl");
  std::error_code ec;
  // The native download may arrive under another extension and so would not overwrite the silent
  // file. A failed removal is ignored, and the probe below still decides.
  fs::remove(file, ec);
  if (auto cdn = steps.native_download(link, work_folder); !cdn)
    return fail(cdn.error().context("TikTok: no se obtuvo audio tras reintentos (yt-dlp y CDN)"));
  if (TRY(downloaded_has_audio(steps, work_folder, file))) return {};
  return fail("TikTok: el archivo descargado no contiene audio. Prueba otro enlace o reintenta más tarde.");
}

} // namespace vornix
