#pragma once

// The lyrics subsystem's text operations: cleaning titles and artist credits before a search, the query
// built from a track, title similarity, plain text from timed text, SubRip to LRC, subtitle order, and
// text from a lyrics page's HTML. All pure; UTF-8 in and out.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

struct Track;

struct LyricsQuery {
  std::string title;
  std::string artist;
  std::string album;
  double duration_secs = 0;
};

[[nodiscard]] std::string clean_title_text(std::string_view text);
[[nodiscard]] std::string clean_video_title(std::string_view text);
[[nodiscard]] std::string clean_search_title(std::string_view text);
[[nodiscard]] std::string normalize_artist_credit(std::string_view text);
[[nodiscard]] std::string normalize_for_match(std::string_view text);
// 0 to 1: equal keys 1, one containing the other (length ratio ≥ 0.72) 0.88, else shared words.
[[nodiscard]] double title_similarity(std::string_view a, std::string_view b);

// False for an empty or placeholder artist ("unknown", "desconocido", …, any ASCII case).
[[nodiscard]] bool is_meaningful_artist(std::string_view artist);
// Empty, a placeholder, a "topic" channel, or one short handle-like token.
[[nodiscard]] bool is_weak_artist_name(std::string_view artist);
[[nodiscard]] bool has_channel_noise_word(std::string_view artist);
[[nodiscard]] LyricsQuery build_lyrics_query(const Track& track);

// The first stamp of each line removed; lines left empty dropped; nothing when no line is left.
[[nodiscard]] std::optional<std::string> strip_lrc_stamps(std::string_view text);
[[nodiscard]] std::optional<std::string> srt_to_lrc(std::string_view text);
// 0 Spanish (".es"), 1 "es-", 2 English (".en"), 3 the rest; by the file name, lower-cased.
[[nodiscard]] int subtitle_language_class(const std::filesystem::path& path);
[[nodiscard]] std::vector<std::filesystem::path> order_subtitle_candidates(std::vector<std::filesystem::path> paths);

// Line-break tags to line feeds, tags removed, the five common entities decoded, lines trimmed, empty ones dropped.
[[nodiscard]] std::string html_to_lyrics_text(std::string_view html);
// Group 1 of every lyrics container of a song page, as text, joined by line feeds.
[[nodiscard]] std::string genius_page_lyrics(std::string_view html);

// Absent, or empty once white space is trimmed from both ends.
[[nodiscard]] bool is_blank_text(const std::optional<std::string>& text);

// Lines split at line feeds, a carriage return ending a line removed.
[[nodiscard]] std::vector<std::string_view> lyrics_lines(std::string_view text);

} // namespace vornix
