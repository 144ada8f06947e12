#pragma once

// What a TikTok video page says about its video: caption, author, duration and the addresses of its
// music track, video file and cover, read from the JSON the page embeds in a script element (under
// the ids and paths its page versions have used). Text already in memory; pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct TikTokPageItem {
  std::string title;  // the caption, at most 120 characters plus "…", or "TikTok"
  std::string artist; // the handle (or nickname) without leading "@", or "TikTok"
  std::optional<std::string> music_url;
  std::optional<std::string> video_url; // at least one of music_url and video_url is present
  std::optional<std::string> cover_url;
  double duration_secs = 0; // 0 when the page gives none
};

// Errors, checked in this order: "TikTok: JSON embebido no encontrado en la página", "estructura de
// vídeo TikTok no encontrada", "TikTok: el vídeo no expuso URLs de descarga".
[[nodiscard]] Result<TikTokPageItem> extract_tiktok_item(std::string_view page);

// The JSON of the first element whose id attribute is `id` in double quotes (any quotes for the
// second), up to the next "</script>"; nothing when absent or not JSON (no later element is tried).
[[nodiscard]] std::optional<json::Value> find_script_json(std::string_view page, std::string_view id);
[[nodiscard]] std::optional<json::Value> find_script_json_any_quote(std::string_view page, std::string_view id);

// The first `"key": "value"` in raw page text with "\u002F", "\n" and "\"" decoded (no other escape);
// nothing for an absent, empty or blank value.
[[nodiscard]] std::optional<std::string> unescape_embedded_url(std::string_view page, std::string_view key);

// The address a JSON value holds: a non-empty string; an array's first element that gives one; an
// object's non-empty string "url", or "Url" only when there is no "url" member at all.
[[nodiscard]] std::optional<std::string> find_json_url(const json::Value* value);
// The first n characters and "…" when the text has more than n; else the whole text.
[[nodiscard]] std::string truncate_to_chars(std::string_view text, std::size_t n);
// The first object under an "itemStruct" key, searched depth first with object members in ascending
// key order.
[[nodiscard]] const json::Value* find_item_struct(const json::Value& value);
// RFC 6901; nothing when the pointer leads nowhere.
[[nodiscard]] const json::Value* json_pointer(const json::Value& root, std::string_view pointer);

} // namespace vornix
