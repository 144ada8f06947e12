#pragma once

// kro: LRC text (with per-word stamps, an offset tag and metadata tags) to the timed lines the player
// shows. Cues are rebuilt from the stored texts on every read and never stored. Pure; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

struct LyricCue;
struct TrackLyrics;

// At most this many cues, carrying at most this much text between them (the import takes 1 MiB files): lines past
// either cap are not shown.
inline constexpr std::size_t kMaxLyricCues = 10000;
inline constexpr std::size_t kMaxLyricCueTextBytes = 4 * 1024 * 1024;

[[nodiscard]] std::vector<LyricCue> parse_kro_lyrics(std::string_view text);
// minutes × 60 + seconds + fraction (one digit tenths, two hundredths, three or more: first three as thousandths).
[[nodiscard]] double parse_lrc_time(std::optional<std::string_view> minutes, std::optional<std::string_view> seconds,
                                    std::optional<std::string_view> fraction);
// Sets the record's cues and `enhanced` from its texts; nothing else changes.
void build_lyric_cues(TrackLyrics& lyrics, double duration_secs, double lead_trim_secs);
[[nodiscard]] std::vector<LyricCue> cues_from_plain_lyrics(std::string_view text, double duration_secs, double lead_trim_secs);

} // namespace vornix
