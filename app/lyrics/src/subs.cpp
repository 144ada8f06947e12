/*
 * Fetches subtitles for a link through yt-dlp and turns them into timed and plain lyrics, and
 * reads or writes the lyrics file beside an audio track. A download runs in a staging folder made
 * for that one call; the folder is then listed, its files are ordered by language, and the first
 * one that converts is returned. Reader and writer share just the naming rule, audio stem plus
 * extension, and no state is kept between calls.
 */
#include "vornix/lyrics/subs.hpp"

#include <cstdlib>
#include <system_error>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"
#include "vornix/fs_util/staging.hpp"
#include "vornix/lyrics/text.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Far above an hour's subtitles.
constexpr std::uintmax_t kMaxSubtitleFileBytes = 8 * 1024 * 1024;

std::optional<std::string> text_name(const fs::path& p) {
  std::string s = p.string();
  // An empty or non-UTF-8 name gives nothing, so callers can refuse a path they could not pass on
  // as text.
  if (s.empty() || !is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Where this run's subtitles go: a folder of our own, never a predictable name in a shared place; one a killed
// run left there goes first.
std::optional<StagingFolder> private_work_folder() {
  fs::path base;
  // Only absolute values are accepted: an unset, empty or relative variable falls through to the
  // next choice, and with none left there is no work folder and so no download.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && fs::path(runtime).is_absolute()) {
    base = fs::path(runtime) / "vornix";
  } else if (const char* state = std::getenv("XDG_STATE_HOME"); state && fs::path(state).is_absolute()) {
    base = fs::path(state) / "vornix";
  } else if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
    base = fs::path(home) / ".local" / "state" / "vornix";
  } else {
    return std::nullopt;
  }
  if (!create_private_directories(base)) return std::nullopt;
  (void)sweep_stale_staging(base, "vornix-subs-");
  // The prefix matches the sweep's, so a later run can recognise this folder. The sweep's own
  // result is ignored: a failed clean-up does not stop the download.
  auto folder = StagingFolder::create(base, "vornix-subs-");
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// Stem and folder of an audio path, when both read as text.
std::optional<std::pair<fs::path, std::string>> stem_and_folder(const fs::path& audio) {
  // "/a/song.flac" gives "/a" and "song"; a bare "song.flac" has no parent path and gives nothing.
  if (!audio.has_filename() || !audio.has_parent_path()) return std::nullopt;
  auto stem = text_name(audio.stem());
  if (!stem) return std::nullopt;
  return std::pair{audio.parent_path(), *stem};
}

} // namespace

// A listing error, or one regular file whose name is not UTF-8, voids the whole result, while an
// entry whose own status cannot be read is merely skipped.
std::vector<fs::path> subtitle_candidates(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return {};
    // symlink_status does not follow links, so a link is not taken for a regular file, whatever it
    // points to.
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const auto name = text_name(it->path().filename());
    if (!name) return {};
    const std::string lower = unicode_lower(*name);
    if (lower.ends_with(".srt") || lower.ends_with(".vtt")) found.push_back(it->path());
  }
  // A directory iterator that reports an error becomes the end iterator, so a failed increment
  // leaves the loop without reaching the check inside it.
  if (ec) return {};
  return order_subtitle_candidates(std::move(found));
}

std::optional<fs::path> find_subtitle_file(const fs::path& folder) {
  auto all = subtitle_candidates(folder);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<SubtitleLyrics> download_youtube_subtitles(const SidecarLookup& lookup, std::string_view link,
                                                         std::stop_token stop) {
  if (!is_http_url(link)) return std::nullopt;
  const auto work = private_work_folder();
  if (!work) return std::nullopt;
  const fs::path& folder = work->path();
  // yt-dlp fills in the extension together with the language, as in "subs.es.srt", and the
  // ordering by language reads it from there.
  const auto output = text_name(folder / "subs.%(ext)s");
  if (!output) return std::nullopt;
  // What follows "--" is positional for yt-dlp, so the link cannot be read as an option.
  const std::vector<std::string> args{"--write-subs",
                                      "--write-auto-subs",
                                      "--sub-langs",
                                      "es,en,es-419,en-US,en-orig,es-ES",
                                      "--convert-subs",
                                      "srt",
                                      "--skip-download",
                                      "-o",
                                      *output,
                                      "--",
                                      std::string(trim_white_space(link))};
  auto run = run_sidecar_blocking(lookup, "yt-dlp", args, kSubtitleDownloadLimit, stop);
  // A run that did not succeed gives nothing, even if it left a subtitle file behind.
  if (!run || !run->success) return std::nullopt;
  // A file that does not convert (a WebVTT left unconverted) gives way to the next one.
  for (const auto& file : subtitle_candidates(folder)) {
    auto text = read_small_text_file(file, kMaxSubtitleFileBytes);
    if (!text) continue;
    auto timed = srt_to_lrc(*text);
    // Lyrics from the network are held to the import's limit, as a file the user picks is.
    if (!timed || trim_white_space(*timed).empty() || timed->size() > kMaxLrcFileBytes) continue;
    return SubtitleLyrics{.timed = *timed, .plain = strip_lrc_stamps(*timed)};
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> read_lyrics_sidecar(const fs::path& audio) {
  const auto where = stem_and_folder(audio);
  if (!where) return std::nullopt;
  // A missing or blank ".lrc" moves on to ".LRC", whereas a link out of the folder or a file that
  // cannot be read ends the search.
  for (const char* ext : {".lrc", ".LRC"}) {
    const fs::path candidate = where->first / (where->second + ext);
    std::error_code ec;
    const auto kind = fs::symlink_status(candidate, ec);
    if (ec || !fs::exists(kind)) continue;
    // A link may only name a file of the track's own folder.
    if (fs::is_symlink(kind)) {
      const fs::path target = fs::canonical(candidate, ec);
      std::error_code folder_ec;
      // Both sides are made canonical, so a track folder that is itself reached through a link
      // still matches its real path.
      if (ec || target.parent_path() != fs::canonical(where->first, folder_ec) || folder_ec) return std::nullopt;
    }
    // Never waited on (a FIFO) nor read past the import's limit.
    auto text = read_small_text_file(candidate, kMaxLrcFileBytes);
    if (!text) return std::nullopt;
    if (trim_white_space(*text).empty()) continue;
    return std::pair{std::string("local"), std::move(*text)};
  }
  return std::nullopt;
}

Status write_lyrics_sidecar(const fs::path& audio, std::string_view text) {
  // The fallback for a stem that does not read as text: "/a/song.flac" writes "/a/song.lrc", an
  // unreadable stem writes "/a/track.lrc".
  std::string stem = "track";
  if (audio.has_filename()) {
    if (auto s = text_name(audio.stem())) stem = *s;
  }
  const fs::path folder = audio.has_parent_path() ? audio.parent_path() : fs::path(".");
  return write_json_atomic(folder / (stem + ".lrc"), text);
}

} // namespace vornix
