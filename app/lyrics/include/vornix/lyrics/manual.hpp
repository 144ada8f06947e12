#pragma once

// Lyrics the user gives or adjusts: typed lyrics, an LRC file of their own, the display offset set by
// hand or corrected from the timing itself. Each reads the track first ("pista no encontrada"), holds the
// library lock only around single statements and answers the stored record with its cues.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/lyrics/lyrics.hpp"

namespace vornix {

inline constexpr std::string_view kUnreadableFilePrefix = "no se pudo leer el archivo: ";

// Stored as source "manual"; plain text without usable timing gets estimated timing ("manual_estimated").
[[nodiscard]] Result<TrackLyrics> save_manual_lyrics(const LyricsServices& services, std::string_view track_id, std::string plain,
                                                     std::optional<std::string> synced);
[[nodiscard]] Result<TrackLyrics> set_lyrics_offset(const LyricsServices& services, std::string_view track_id,
                                                    std::int32_t offset_ms);
// The validator's suggested offset of the stored timed text, set as the track's offset.
[[nodiscard]] Result<TrackLyrics> auto_correct_lyrics_offset(const LyricsServices& services, std::string_view track_id);

// The text of an LRC file, copied beside the track's audio file and stored as source "import". The
// whole text is validated against the track's duration. The file is one the page's file rule admitted; it is
// read only when it is a regular file of at most kMaxLrcFileBytes (never waited on: a FIFO is refused), and
// every refusal reads "no se pudo leer el archivo: " and the reason.
[[nodiscard]] Result<TrackLyrics> import_lrc_lyrics(const LyricsServices& services, std::string_view track_id,
                                                    const std::filesystem::path& file);

} // namespace vornix
