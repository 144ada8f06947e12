// Reading the tag and duration lines of an ffmpeg-style input description.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/text.hpp"
#include "vornix/library/audio_probe.hpp"

namespace vornix {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unicode white space at the front of `s`, as the report's `\s*` reads it.
std::string_view skip_white_space(std::string_view s) {
  // Each pass decodes the new front of `s`, so white space of several bytes is removed whole. An
  // empty rest must decode to size 0 for the loop to end there.
  for (Utf8Char c = utf8_decode(s); c.size != 0 && is_white_space(c.code_point); c = utf8_decode(s)) s.remove_prefix(c.size);
  return s;
}

std::optional<unsigned> two_digits(std::string_view s, std::size_t at) {
  // The length test comes first and guards both reads, so callers may pass an `at` beyond the end
  // and get nullopt.
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return std::nullopt;
  return static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
}

// "Duration:" then hh:mm:ss.cc, wherever it first matches in the line.
std::optional<double> duration_in(std::string_view line) {
  constexpr std::string_view kLabel = "Duration:";
  // A label without a readable time, as in "Duration: N/A", does not end the search; the next
  // label in the line is tried.
  for (std::size_t at = line.find(kLabel); at != std::string_view::npos; at = line.find(kLabel, at + 1)) {
    const std::string_view rest = skip_white_space(line.substr(at + kLabel.size()));
    const auto h = two_digits(rest, 0), m = two_digits(rest, 3), s = two_digits(rest, 6), c = two_digits(rest, 9);
    // The four fields are tested before the separators: a present `c` proves that `rest` has at
    // least 11 characters, so indexes 2, 5 and 8 are in range. "00:03:25.50" gives 3 * 60 + 25 +
    // 50 / 100.0 = 205.5 seconds.
    if (h && m && s && c && rest[2] == ':' && rest[5] == ':' && rest[8] == '.') return *h * 3600.0 + *m * 60.0 + *s + *c / 100.0;
  }
  return std::nullopt;
}

// The first ":" followed by white space and a decimal number, anywhere in the line.
std::optional<double> number_after_colon(std::string_view line) {
  for (std::size_t at = line.find(':'); at != std::string_view::npos; at = line.find(':', at + 1)) {
    const std::string_view rest = skip_white_space(line.substr(at + 1));
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n == 0) continue;
    // The point is taken only when a digit follows it, so "128." reads as 128 and "128.5" as
    // 128.5.
    if (n + 1 < rest.size() && rest[n] == '.' && is_digit(rest[n + 1])) {
      ++n;
      while (n < rest.size() && is_digit(rest[n])) ++n;
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, v);
    // A number that cannot be converted ends the search with nullopt, whereas a colon with no
    // digits after it moves on to the next colon.
    if (ec == std::errc() && end == rest.data() + n) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

// The first four ASCII digits of the value, other characters skipped.
std::optional<std::int32_t> year_in(std::string_view value) {
  // "2021-03-04" stops at 2021, but "03/04/2021" collects 0304, which the range test refuses.
  // Stopping at four digits also keeps `year` from overflowing on long values.
  int digits = 0, year = 0;
  for (char c : value) {
    if (!is_digit(c)) continue;
    year = year * 10 + (c - '0');
    if (++digits == 4) break;
  }
  if (digits != 4 || year < 1900 || year > 2100) return std::nullopt;
  return year;
}

// The leading number of "3", "03" or "3/12": a track or disc number of a real release, 1 to 9999.
std::optional<std::int32_t> position_in(std::string_view value) {
  std::size_t n = 0;
  while (n < value.size() && n < 5 && is_digit(value[n])) ++n;
  // The scan goes up to five digits so that a number too long can be told from a valid one:
  // "12345" is refused rather than cut to 1234.
  if (n == 0 || n == 5 || (n < value.size() && is_digit(value[n]))) return std::nullopt;
  std::int32_t v = 0;
  (void)std::from_chars(value.data(), value.data() + n, v);
  if (v < 1) return std::nullopt;
  return v;
}

// Works in two passes: the first turns a written backslash-n into a line feed, the second drops
// each written backslash-r. A written "\r\n" therefore ends as one line feed. A lone backslash at
// the end is kept.
std::string unescape_lyrics(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += value[i];
    }
  }
  std::string kept;
  kept.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == 'r') ++i;
    else kept += out[i];
  }
  return kept;
}

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (key == n) return true;
  return false;
}

} // namespace

// Takes the report line by line, splitting each at its first colon, so "title : One: Two" keeps
// "One: Two" as its value. Most fields keep the first value accepted; a value that a helper or
// limit refuses leaves the field unset, and a later line can still fill it.
EmbeddedTags parse_ffmpeg_tag_listing(std::string_view report) {
  EmbeddedTags out;
  while (!report.empty()) {
    const std::size_t nl = report.find('\n');
    std::string_view raw = report.substr(0, nl);
    report = nl == std::string_view::npos ? std::string_view() : report.substr(nl + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);

    const std::string_view line = trim_white_space(raw);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = unicode_lower(trim_white_space(line.substr(0, colon)));
    const std::string_view value = trim_white_space(line.substr(colon + 1));

    // Runs before the empty-value test and takes the whole line, because duration_in looks for the
    // label itself. That search is case-sensitive: "DURATION : 00:03:25.50" passes the key test
    // but sets nothing.
    if (!out.duration_secs && key.size() >= 8 && key.starts_with("duration")) out.duration_secs = duration_in(line);
    if (value.empty()) continue;

    if (is_one_of(key, {"title", "tit2"}) && !out.title) {
      out.title = std::string(value);
      continue;
    }
    if (is_one_of(key, {"artist", "tpe1"}) && !out.artist) {
      out.artist = std::string(value);
      continue;
    }
    // Unlike title or artist, this has no check for an earlier value, so the last non-empty line
    // wins.
    if (is_one_of(key, {"album_artist", "albumartist", "album artist", "tpe2"})) {
      out.album_artist = std::string(value);
      continue;
    }
    if (is_one_of(key, {"compilation", "tcmp", "cpil"})) {
      // The first non-empty value decides, and anything except "0" or "false" in any letter case
      // counts as true.
      if (!out.compilation) out.compilation = value != "0" && ascii_lower(value) != "false";
      continue;
    }
    if (is_one_of(key, {"album", "talb"}) && !out.album) {
      out.album = std::string(value);
      continue;
    }
    if (is_one_of(key, {"date", "year", "tdrc", "tyer"}) && !out.year) {
      out.year = year_in(value);
      continue;
    }
    if (is_one_of(key, {"genre", "tcon"}) && !out.genre) {
      if (value.size() <= 64) out.genre = std::string(value);
      continue;
    }
    // The suffix test accepts "tbpm" as well as "bpm". Both bounds are exclusive, so 40 and 250
    // themselves are refused.
    if (!out.bpm && key.ends_with("bpm")) {
      const auto bpm = number_after_colon(line);
      if (bpm && *bpm > 40 && *bpm < 250) out.bpm = bpm;
    }
    if (is_one_of(key, {"track", "tracknumber", "trck"}) && !out.track_number) {
      out.track_number = position_in(value);
      continue;
    }
    if (is_one_of(key, {"disc", "discnumber", "tpos"}) && !out.disc_number) {
      out.disc_number = position_in(value);
      continue;
    }
    if (!out.musical_key && is_one_of(key, {"key", "tkey", "initialkey"}) && value.size() <= 12)
      out.musical_key = std::string(value);
    if (!out.lyrics && (key.find("lyric") != std::string::npos || is_one_of(key, {"uslt", "sylt"})))
      out.lyrics = unescape_lyrics(value);
  }
  // Must wait until all lines are read, since an artist line may come after the album artist.
  if (!out.artist) out.artist = out.album_artist;
  return out;
}

} // namespace vornix
