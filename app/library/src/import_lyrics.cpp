// Lyrics found in a file's tags, as the track's stored record.

#include <string>

#include "vornix/base/text.hpp"
#include "vornix/library/import.hpp"

namespace vornix {
namespace {

// Tests the ASCII range directly, so the answer does not hang on the locale and a negative char
// from a UTF-8 byte is simply no digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Goes left to right and takes a matched pair whole, so the inserted text is not scanned again. A
// backslash at the very end, or before another letter, is copied as it is.
std::string replace_escape(std::string_view text, char letter, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == letter) {
      out += with;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Length of a line stamp "[m:ss]", "[mm:ss.f]" … "[mm:ss:fff]" at `at`, or 0.
std::size_t line_stamp_at(std::string_view s, std::size_t at) {
  std::size_t i = at;
  if (i >= s.size() || s[i] != '[') return 0;
  ++i;
  std::size_t minutes = 0;
  while (i < s.size() && is_digit(s[i]) && minutes < 3) ++i, ++minutes;
  if (minutes == 0 || minutes > 2 || i >= s.size() || s[i] != ':') return 0;
  ++i;
  if (i + 2 > s.size() || !is_digit(s[i]) || !is_digit(s[i + 1])) return 0;
  i += 2;
  if (i < s.size() && (s[i] == '.' || s[i] == ':')) {
    // Counting up to four digits is what tells a fraction that is too long: in "[01:23.4567]" the
    // count reaches 4, i stays on the dot, and the check for "]" below gives 0.
    std::size_t j = i + 1, fraction = 0;
    while (j < s.size() && is_digit(s[j]) && fraction < 4) ++j, ++fraction;
    if (fraction >= 1 && fraction <= 3) i = j;
  }
  // The length counts both brackets: "[1:05]" at 0 ends with i = 5 and gives 6.
  return i < s.size() && s[i] == ']' ? i + 1 - at : 0;
}

bool has_line_stamp(std::string_view s) {
  for (std::size_t at = s.find('['); at != std::string_view::npos; at = s.find('[', at + 1))
    if (line_stamp_at(s, at) != 0) return true;
  return false;
}

// The line without its first "[digits:.]" tag and the blanks after it.
std::string without_first_stamp(std::string_view line) {
  // Looser than line_stamp_at: any run of digits, colons and dots counts, so "[12]" goes too,
  // while "[Chorus]" is passed over. Only one tag is removed: "[00:10.00][00:20.00]Hi" becomes
  // "[00:20.00]Hi".
  for (std::size_t at = line.find('['); at != std::string_view::npos; at = line.find('[', at + 1)) {
    std::size_t i = at + 1;
    while (i < line.size() && (is_digit(line[i]) || line[i] == ':' || line[i] == '.')) ++i;
    if (i == at + 1 || i >= line.size() || line[i] != ']') continue;
    std::size_t end = i + 1;
    while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
    return std::string(line.substr(0, at)).append(line.substr(end));
  }
  return std::string(line);
}

} // namespace

// Lines left blank once their stamp is gone are dropped, and the rest are joined without a final
// newline. Text with nothing but stamps gives nullopt, not an empty string.
std::optional<std::string> synced_to_plain_lyrics(std::string_view lrc) {
  std::string out;
  while (!lrc.empty()) {
    const std::size_t nl = lrc.find('\n');
    const std::string_view line = lrc.substr(0, nl);
    lrc = nl == std::string_view::npos ? std::string_view() : lrc.substr(nl + 1);
    const std::string stripped = without_first_stamp(line);
    const std::string_view text = trim_white_space(stripped);
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

TrackLyrics normalize_lyrics_text(std::string_view track_id, std::string_view text) {
  // The escapes stand in the text as two characters each. Dropping the escaped carriage return
  // turns an escaped CR LF pair into one newline. Trimming follows, so blanks that came from
  // escapes at either end are seen by it too.
  const std::string unescaped = replace_escape(replace_escape(replace_escape(text, 'n', "\n"), 'r', ""), 't', "\t");
  const std::string result(trim_white_space(unescaped));
  TrackLyrics out;
  out.track_id = std::string(track_id);
  out.source = "embedded";
  out.sync_quality.clear();
  out.engine_version.clear();
  if (has_line_stamp(result)) {
    out.synced_lyrics = result;
    out.plain_lyrics = synced_to_plain_lyrics(result);
    out.synced = true;
  } else {
    // Without a stamp the text goes in as it is, so empty input gives an empty string here, not an
    // absent value.
    out.plain_lyrics = result;
  }
  return out;
}

} // namespace vornix
