#pragma once

// The black box: "blackbox.log" of the base data folder, one JSON line per playback failure (an
// autopsy), written by the front-end's player, the engine and the ingest pipeline, read back by the
// support bundle. One process-wide lock covers the rotation and the append, so no line is lost when
// they overlap.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/logging/blackbox_file.hpp" // the file, its limits and its one writer

namespace vornix {

struct PlaybackAutopsyEntry {
  std::string at;
  std::string engine;
  std::string message;
  std::optional<std::string> last_buffer_state;
  std::optional<std::string> last_codec_error;
  std::optional<std::string> device_status;
  std::optional<std::string> track_hint;
  std::optional<std::uint16_t> media_error_code;
  friend bool operator==(const PlaybackAutopsyEntry&, const PlaybackAutopsyEntry&) = default;
};

// Compact, all eight keys in order, absent values null.
[[nodiscard]] std::string autopsy_line(const PlaybackAutopsyEntry& entry);
// The same record with its keys in alphabetical order (the support bundle's form).
[[nodiscard]] std::string autopsy_sorted_json(const PlaybackAutopsyEntry& entry);
// One line as an object (other keys skipped) or an eight-element array.
[[nodiscard]] std::optional<PlaybackAutopsyEntry> parse_autopsy_line(std::string_view line);
// The entries of the last `max_lines` lines, newest first; a line that fails still counts.
[[nodiscard]] std::vector<PlaybackAutopsyEntry> read_playback_autopsies(std::string_view text, std::size_t max_lines);

// Peripheral records go to the peripheral log; otherwise a file over 256 KiB is cut to its last 120
// lines, the line is appended, and a "playback" breadcrumb ("autopsy/<engine>/<120 chars>") follows.
// Failures are ignored.
void write_blackbox_log_line(const std::filesystem::path& folder, const PlaybackAutopsyEntry& entry);

// The folder every writer uses: the base data folder, set once by set-up; none before.
void set_blackbox_dir(const std::filesystem::path& data_dir);
[[nodiscard]] std::optional<std::filesystem::path> blackbox_dir();

// The engine's failure (engine "oxe", the track's file name as hint).
void append_blackbox_entry(std::string_view message, std::optional<std::string> last_codec_error,
                           std::optional<std::string> last_buffer_state, std::optional<std::string> device_status,
                           std::optional<std::filesystem::path> track_path);
// The front-end's report: "html" keeps its fields but the codec error; any other engine is the engine's.
void record_playback_autopsy(std::string_view engine, std::string_view message, std::optional<std::string> last_buffer_state,
                             std::optional<std::string> last_codec_error, std::optional<std::string> device_status,
                             std::optional<std::string> track_hint, std::optional<std::uint16_t> media_error_code);

} // namespace vornix
