/*
 * Turns a map of tag keys and their text values into typed FileTags, and supplies the conversions
 * between gains, peaks and their written forms. interpret_texts picks trimmed values with the
 * lookup helpers and hands them to the parse functions, which answer nullopt for text they reject,
 * so a bad value leaves its field unset instead of failing the read. The functions keep no state
 * between calls. The last part formats gains and peaks, converts to and from R128 and recognises
 * picture types by their leading bytes.
 */
#include "tag_keys.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>

#include <fmt/format.h>

#include "vornix/base/text.hpp"

namespace vornix::tags_detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first value of the first key present, trimmed; nothing when every one is blank.
std::optional<std::string> first_of(const Texts& texts, std::initializer_list<std::string_view> keys) {
  // The order of keys is their priority, but a key with only blank values does not end the search:
  // a blank ALBUMARTIST gives way to a filled "ALBUM ARTIST".
  for (std::string_view key : keys) {
    const auto it = texts.find(std::string(key));
    if (it == texts.end()) continue;
    for (const std::string& v : it->second) {
      const std::string_view t = trim_white_space(v);
      if (!t.empty()) return std::string(t);
    }
  }
  return std::nullopt;
}

// Keeps the order and any duplicates of the values, drops blank ones, and returns an empty list
// for an absent key.
std::vector<std::string> all_of(const Texts& texts, std::string_view key) {
  std::vector<std::string> out;
  const auto it = texts.find(std::string(key));
  if (it == texts.end()) return out;
  for (const std::string& v : it->second) {
    const std::string_view t = trim_white_space(v);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Keys with a description after a colon ("LYRICS:eng"), after the plain one.
std::optional<std::string> first_with_prefix(const Texts& texts, std::string_view key) {
  if (auto plain = first_of(texts, {key})) return plain;
  const std::string prefix = std::string(key) + ":";
  // Sorted keys put all those sharing the prefix side by side, so the walk can stop at the first
  // that lacks it. The colon in the prefix keeps out longer names such as "LYRICSX".
  for (auto it = texts.lower_bound(prefix); it != texts.end() && it->first.starts_with(prefix); ++it)
    for (const std::string& v : it->second)
      if (!trim_white_space(v).empty()) return std::string(trim_white_space(v));
  return std::nullopt;
}

// Reads a leading number and ignores what follows it, so "120 bpm" gives 120. from_chars refuses a
// leading plus sign, which is why it is stripped first, and accepts "inf" and "nan", which the
// isfinite test turns away.
std::optional<double> parse_number(std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Accepts one to four leading digits with a value of at least 1. "3/12" gives 3, while "0",
// "12345" and "A1" give nothing.
std::optional<std::int32_t> whole_number(std::string_view text) {
  text = trim_white_space(text);
  std::size_t n = 0;
  while (n < text.size() && n < 5 && is_digit(text[n])) ++n;
  if (n == 0 || n == 5 || (n < text.size() && is_digit(text[n]))) return std::nullopt;
  std::int32_t v = 0;
  (void)std::from_chars(text.data(), text.data() + n, v);
  if (v < 1) return std::nullopt;
  return v;
}

std::optional<bool> parse_flag(std::string_view text) {
  const std::string t = ascii_lower(trim_white_space(text));
  if (t == "1" || t == "true" || t == "yes") return true;
  if (t == "0" || t == "false" || t == "no") return false;
  // Unrecognised text is left unknown rather than read as false.
  return std::nullopt;
}

} // namespace

std::optional<double> parse_gain_db(std::string_view text) {
  std::string t = ascii_lower(trim_white_space(text));
  // "-6,50 dB" becomes "-6,50 " here and "-6.50 " after the replacement; parse_number trims the
  // space left behind and returns -6.5.
  if (t.ends_with("db")) t.resize(t.size() - 2);
  // A decimal comma is what some taggers in comma locales wrote.
  std::replace(t.begin(), t.end(), ',', '.');
  const auto v = parse_number(t);
  if (!v || std::fabs(*v) > 100) return std::nullopt;
  return v;
}

std::optional<double> parse_peak(std::string_view text) {
  std::string t(trim_white_space(text));
  std::replace(t.begin(), t.end(), ',', '.');
  const auto v = parse_number(t);
  if (!v || *v < 0 || *v > 100) return std::nullopt;
  return v;
}

std::optional<std::int32_t> parse_q78(std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Unlike parse_number, this needs the whole text to be one integer, so "-3072 dB" and "1.5" are
  // rejected. The bounds are those of a signed 16-bit value.
  if (ec != std::errc() || end != text.data() + text.size() || v < -32768 || v > 32767) return std::nullopt;
  return v;
}

Position parse_position(std::string_view text) {
  Position out;
  text = trim_white_space(text);
  out.number = whole_number(text);
  // The two halves are independent: "3/12" gives 3 and 12, "3" gives no total, and "/12" gives a
  // total without a number.
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) out.total = whole_number(text.substr(slash + 1));
  return out;
}

std::optional<std::int32_t> parse_year(std::string_view text) {
  int digits = 0, year = 0;
  for (char c : text) {
    if (!is_digit(c)) {
      if (digits > 0) break; // "1970-05-01": the digits of the first field only
      continue;
    }
    year = year * 10 + (c - '0');
    // Stopping at four digits lets a compact "19700501" give 1970. A first run of fewer digits, as
    // in "05/1970", gives no year.
    if (++digits == 4) break;
  }
  if (digits != 4 || year < 1900 || year > 2100) return std::nullopt;
  return year;
}

FileTags interpret_texts(const Texts& t, TagContainer container) {
  FileTags out;
  out.container = container;
  out.title = first_of(t, {"TITLE"});
  out.artists = all_of(t, "ARTISTS");
  // ID3v2.3 holds one text per frame: its taggers join the names with "/".
  if (out.artists.size() == 1 &&
      (container == TagContainer::Mpeg || container == TagContainer::Wav || container == TagContainer::Aiff)) {
    std::vector<std::string> names;
    // Each pass takes the text up to the next slash. Without one, substr(0, npos) takes the
    // remainder and rest becomes empty, which ends the loop. "A / B" gives "A" and "B"; a text of
    // slashes alone leaves no names, and the ARTIST values then fill the list further down.
    for (std::string_view rest = out.artists.front(); !rest.empty();) {
      const std::size_t slash = rest.find('/');
      const std::string_view name = trim_white_space(rest.substr(0, slash));
      if (!name.empty()) names.emplace_back(name);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    out.artists = std::move(names);
  }
  // Several ARTIST values are one credit: all of them, as a reader of one text shows them.
  const std::vector<std::string> credited = all_of(t, "ARTIST");
  if (!credited.empty()) {
    std::string credit = credited.front();
    for (std::size_t i = 1; i < credited.size(); ++i) credit += "; " + credited[i];
    out.artist = std::move(credit);
  }
  // Must follow the split above: ARTIST values used as a fallback are taken whole, with their
  // slashes kept.
  if (out.artists.empty()) out.artists = credited;
  out.album = first_of(t, {"ALBUM"});
  out.album_artist = first_of(t, {"ALBUMARTIST", "ALBUM ARTIST", "ALBUM_ARTIST"});
  // Over-long text is dropped, not cut; size() counts bytes, so accented letters in UTF-8 use up
  // more of the limit.
  if (auto genre = first_of(t, {"GENRE"}); genre && genre->size() <= 64) out.genre = std::move(genre);
  if (auto date = first_of(t, {"DATE", "YEAR"})) out.year = parse_year(*date);
  if (auto date = first_of(t, {"ORIGINALDATE", "ORIGINALYEAR"})) out.original_year = parse_year(*date);

  if (auto track = first_of(t, {"TRACKNUMBER"})) {
    const Position p = parse_position(*track);
    out.track_number = p.number;
    out.track_total = p.total;
  }
  // A total written inside TRACKNUMBER wins; the separate keys are consulted only when it gave
  // none.
  if (!out.track_total)
    if (auto total = first_of(t, {"TRACKTOTAL", "TOTALTRACKS"})) out.track_total = whole_number(*total);
  if (auto disc = first_of(t, {"DISCNUMBER"})) {
    const Position p = parse_position(*disc);
    out.disc_number = p.number;
    out.disc_total = p.total;
  }
  if (!out.disc_total)
    if (auto total = first_of(t, {"DISCTOTAL", "TOTALDISCS"})) out.disc_total = whole_number(*total);
  if (auto flag = first_of(t, {"COMPILATION"})) out.compilation = parse_flag(*flag);

  if (auto bpm = first_of(t, {"BPM", "TEMPO"})) {
    std::string text = *bpm;
    std::replace(text.begin(), text.end(), ',', '.');
    // Both bounds are exclusive: 40 and 250 themselves are discarded.
    if (const auto v = parse_number(text); v && *v > 40 && *v < 250) out.bpm = v;
  }
  if (auto key = first_of(t, {"INITIALKEY", "KEY"}); key && key->size() <= 12) out.musical_key = std::move(key);
  out.lyrics = first_with_prefix(t, "LYRICS");
  // "USLT" as a user text: what the ffmpeg program writes for its "lyrics" key.
  if (!out.lyrics) out.lyrics = first_of(t, {"UNSYNCEDLYRICS", "UNSYNCED LYRICS", "USLT"});
  out.title_sort = first_of(t, {"TITLESORT"});
  out.artist_sort = first_of(t, {"ARTISTSORT"});
  out.album_sort = first_of(t, {"ALBUMSORT"});
  out.album_artist_sort = first_of(t, {"ALBUMARTISTSORT"});
  out.musicbrainz_track_id = first_of(t, {"MUSICBRAINZ_TRACKID", "MUSICBRAINZ TRACK ID"});

  GainTags& g = out.replaygain;
  if (auto v = first_of(t, {"REPLAYGAIN_TRACK_GAIN"})) g.track_gain_db = parse_gain_db(*v);
  if (auto v = first_of(t, {"REPLAYGAIN_TRACK_PEAK"})) g.track_peak = parse_peak(*v);
  if (auto v = first_of(t, {"REPLAYGAIN_ALBUM_GAIN"})) g.album_gain_db = parse_gain_db(*v);
  if (auto v = first_of(t, {"REPLAYGAIN_ALBUM_PEAK"})) g.album_peak = parse_peak(*v);
  // Opus players read the R128 gains: where a file has them they are what it says.
  if (container == TagContainer::OggOpus) {
    // Runs after the REPLAYGAIN keys so that a valid R128 value overwrites theirs. One that
    // parse_q78 rejects leaves the earlier gain in place, and the peaks are untouched.
    if (auto v = first_of(t, {"R128_TRACK_GAIN"}))
      if (auto q = parse_q78(*v)) g.track_gain_db = replaygain_from_r128(*q);
    if (auto v = first_of(t, {"R128_ALBUM_GAIN"}))
      if (auto q = parse_q78(*v)) g.album_gain_db = replaygain_from_r128(*q);
  }
  return out;
}

} // namespace vornix::tags_detail

namespace vornix {

std::string format_gain_tag(double gain_db) {
  std::string text = fmt::format("{:+.2f} dB", gain_db);
  if (text.starts_with("-0.00")) text[0] = '+'; // a gain that rounds to zero is written +0.00
  return text;
}

std::string format_peak_tag(double peak) { return fmt::format("{:.6f}", peak); }

std::int32_t r128_from_replaygain(double gain_db) {
  // R128 gains aim at -23 LUFS and ReplayGain at -18, hence the 5 dB shift; the result counts
  // steps of 1/256 dB. A gain of -7 dB gives (-7 - 5) * 256 = -3072.
  const double q = std::round((gain_db - 5.0) * 256.0);
  // Clamping while still a double keeps the cast within range and the result within 16 bits, the
  // range parse_q78 accepts.
  return static_cast<std::int32_t>(std::clamp(q, -32768.0, 32767.0));
}

// Inverse of the conversion above, up to its rounding and clamping: -3072 / 256 + 5 = -7 dB.
// Dividing by 256.0 keeps the fraction.
double replaygain_from_r128(std::int32_t q78) { return q78 / 256.0 + 5.0; }

std::string picture_mime(std::span<const std::uint8_t> b) {
  const auto starts = [&](std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
    // This length test must precede the comparison, which would otherwise read past a short
    // buffer; an empty picture matches nothing and yields an empty string.
    if (b.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (starts({0xff, 0xd8, 0xff})) return "image/jpeg";
  if (starts({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a})) return "image/png";
  if (starts({'G', 'I', 'F', '8'})) return "image/gif";
  // RIFF also wraps other formats, such as WAV, so the form type at offset 8, after the four-byte
  // size, has to match too.
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return "image/webp";
  if (starts({'B', 'M'})) return "image/bmp";
  return {};
}

} // namespace vornix
