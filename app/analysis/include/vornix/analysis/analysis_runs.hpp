#pragma once

// What every ffmpeg analysis run shares. The file is handed to ffmpeg by its exact bytes (a name
// that is not UTF-8 is measured like any other), only local files may be read, nothing is written ("-f null -"), and
// only the standard-error report is read, whatever the exit code. A runner error (no ffmpeg, no
// start, past the limit) is no error to the caller: that run's results are simply absent.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

struct SidecarLookup;

// The runner's limit for one run: 120 s, 4 s or 3600 s.
enum class AnalysisLimit { Normal, Short, Long };

// The path as ffmpeg's argument: its exact bytes, UTF-8 or not (a Latin-1 file name is measured too).
[[nodiscard]] std::string analysis_path_text(const std::filesystem::path& path);

// "-hide_banner", "-protocol_whitelist", "file", "-i", "file:<path>", then `rest`. The whitelist keeps
// a playlist-like file from making ffmpeg open anything but local files; "file:" keeps a name with a
// colon or a leading dash from reading as a protocol or an option.
[[nodiscard]] std::vector<std::string> analysis_args(std::string_view path_text, std::initializer_list<std::string_view> rest);

// Blocks while ffmpeg runs. Its standard error as text (ill-formed UTF-8 replaced), or nothing on a
// runner error.
[[nodiscard]] std::optional<std::string> ffmpeg_report(const SidecarLookup& lookup, std::span<const std::string> args,
                                                       AnalysisLimit limit);

// Where a track's stored `file_path` lies: a relative path is taken inside the music root.
[[nodiscard]] std::filesystem::path resolve_track_file(const std::filesystem::path& music_root, std::string_view file_path);

} // namespace vornix
