#pragma once

// The one writer of "blackbox.log": the player's autopsies and the ingest pipeline's yt-dlp lines go
// through it, so one process-wide lock covers the rotation and every append and no line is lost or
// torn when they overlap.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vornix {

inline constexpr std::string_view kBlackboxLogFileName = "blackbox.log";
inline constexpr std::uint64_t kBlackboxRotateBytes = 262'144;
inline constexpr std::size_t kBlackboxKeptLines = 120;

// Any thread. A file over kBlackboxRotateBytes is first cut to its last kBlackboxKeptLines lines;
// then the line and a line feed are appended to folder/blackbox.log. The cut reads only the tail it keeps
// and writes it with the line into a new file renamed over the old one: a process that dies midway leaves
// either file whole. A cut that fails leaves the file as it was and the line is appended. Failures are
// ignored.
void append_blackbox_file_line(const std::filesystem::path& folder, std::string_view line);

} // namespace vornix
