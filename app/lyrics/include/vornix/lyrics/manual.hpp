#pragma once

// Lyrics the user gives or adjusts: typed lyrics, an LRC file of their own, the display offset set by
// hand or corrected from the timing itself. Each reads the track first ("pista no encontrada"), holds the
// library lock only around single statements and answers the stored record with its cues.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/lyrics/lyrics.hpp"

namespace vornix {

struct AppState;

inline constexpr std::string_view kUnreadableFilePrefix = "no se pudo leer el archivo: ";
inline constexpr std::uintmax_t kMaxLrcFileBytes = 1024 * 1024;

// Stored as source "manual"; plain text without usable timing gets estimated timing ("manual_estimated").
[[nodiscard]] Result<TrackLyrics> save_manual_lyrics(const LyricsServices& services, std::string_view track_id, std::string plain,
                                                     std::optional<std::string> synced);
[[nodiscard]] Result<TrackLyrics> set_lyrics_offset(const LyricsServices& services, std::string_view track_id,
                                                    std::int32_t offset_ms);
// The validator's suggested offset of the stored timed text, set as the track's offset.
[[nodiscard]] Result<TrackLyrics> auto_correct_lyrics_offset(const LyricsServices& services, std::string_view track_id);

// The text of an LRC file, copied beside the track's audio file and stored as source "import". The
// whole text is validated against the track's duration.
[[nodiscard]] Result<TrackLyrics> import_lrc_lyrics(const LyricsServices& services, std::string_view track_id,
                                                    const std::filesystem::path& file);

struct LrcFileStatus {
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::uintmax_t size = 0;
};
// What a file is and how large; the real one follows symbolic links.
using LrcFileStatusFn = std::function<Result<LrcFileStatus>(const std::filesystem::path&)>;

// The file the page names for an import, through the path guard: a handle the guard issued, a file the
// user picked in the open dialog, or a path inside the authorised folders; never a system folder. It
// must be a regular file of at most 1 MiB. Every refusal reads "no se pudo leer el archivo: " and the reason.
[[nodiscard]] Result<std::filesystem::path> resolve_lrc_import_file(AppState& state, std::string_view file_path,
                                                                    const LrcFileStatusFn& status = {});

} // namespace vornix
