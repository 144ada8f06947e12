#pragma once

// Lyrics that live in files: the subtitles of the video a track came from (yt-dlp, no media download),
// and the ".lrc" sidecar beside a track's audio file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

struct SidecarLookup;

inline constexpr std::chrono::milliseconds kSubtitleDownloadLimit{120'000};

// The subtitle files of a folder (regular files ending ".srt" or ".vtt", any case) in language order,
// Spanish first; nothing when the folder cannot be listed or holds a name that is not text.
[[nodiscard]] std::vector<std::filesystem::path> subtitle_candidates(const std::filesystem::path& folder);
[[nodiscard]] std::optional<std::filesystem::path> find_subtitle_file(const std::filesystem::path& folder);

struct SubtitleLyrics {
  std::string timed;
  std::optional<std::string> plain;
};

// Downloads the link's subtitles into a fresh private folder (removed afterwards) and converts the
// first candidate that gives cue text. Only an http(s) link is asked for; the run has a 120 s limit.
// Every failure gives nothing.
[[nodiscard]] std::optional<SubtitleLyrics> download_youtube_subtitles(const SidecarLookup& lookup, std::string_view link,
                                                                       std::stop_token stop = {});

// The largest LRC file read: a sidecar or a file the user imports.
inline constexpr std::uintmax_t kMaxLrcFileBytes = 1024 * 1024;

// ("local", text) of the first of "<stem>.lrc" and "<stem>.LRC" that holds non-blank text; an
// unreadable one gives nothing at once, and so do one that is no regular file (a FIFO is never waited
// on), a link to a file outside the track's folder, and one larger than kMaxLrcFileBytes.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> read_lyrics_sidecar(const std::filesystem::path& audio);
// Writes "<stem>.lrc" beside the audio file atomically ("track.lrc" for a path without a stem). The
// library's set_lyrics_sidecars_aside sets them aside for a fetch that starts anew.
[[nodiscard]] Status write_lyrics_sidecar(const std::filesystem::path& audio, std::string_view text);

} // namespace vornix
