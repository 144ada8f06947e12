/*
 * Gathers sample rate, channel count, bitrate and MusicBrainz id into a StreamInfo by two routes.
 * parse_stream_info walks ffmpeg's report line by line with the hand-written matchers above it,
 * while probe_stream_info opens the file through run_audio_pass and copies the facts it returns.
 */
#include "vornix/analysis/stream_info.hpp"

#include "report_scan.hpp"
#include "vornix/analysis/audio_pass.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
namespace {

using report::is_digit;
using report::is_space;

// "(\d+)\s*<unit>": the first run of digits followed, after optional white space, by the unit.
std::optional<std::uint32_t> number_before(std::string_view line, std::string_view unit) {
  // In "44100 Hz, stereo, fltp, 320 kb/s" with unit "kb/s", 44100 is passed over because "Hz"
  // follows it, and 320 is returned. A matching number too large for 32 bits ends the search with
  // nothing.
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_digit(line[i])) {
      ++i;
      continue;
    }
    const std::size_t end = report::skip_digits(line, i);
    const std::size_t after = report::skip_spaces(line, end);
    if (line.substr(after, unit.size()) == unit) return report::parse_u32(line.substr(i, end - i));
    // Resuming after the whole run keeps its tail from being tried as a number of its own.
    i = end;
  }
  return std::nullopt;
}

bool is_mb_separator(char c) { return c == '_' || c == '-' || is_space(c); }
bool is_hex_or_hyphen(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'; }

std::size_t skip_separators(std::string_view s, std::size_t at) {
  while (at < s.size() && is_mb_separator(s[at])) ++at;
  return at;
}

// substr shortens at the end of the text, so a cut-off word compares unequal; `at` must not exceed
// the size, or substr throws.
bool word_at(std::string_view lower, std::size_t at, std::string_view word) { return lower.substr(at, word.size()) == word; }

// After "musicbrainz": "[_\s-]*id\s*:\s*([a-f0-9-]{8,})" (ignoring case) from `at`.
std::optional<std::string_view> id_after(std::string_view line, std::string_view lower, std::size_t at) {
  // Offsets found in `lower` are used on `line`, so the two must have equal length. The id is cut
  // from `line` and keeps its original case.
  std::size_t i = skip_separators(lower, at);
  if (!word_at(lower, i, "id")) return std::nullopt;
  i = report::skip_spaces(lower, i + 2);
  if (i >= lower.size() || lower[i] != ':') return std::nullopt;
  i = report::skip_spaces(lower, i + 1);
  std::size_t end = i;
  while (end < line.size() && is_hex_or_hyphen(line[end])) ++end;
  if (end - i < 8) return std::nullopt;
  return line.substr(i, end - i);
}

// "(?i)musicbrainz(?:[_\s-]*(?:track|recording))?[_\s-]*id\s*:\s*([a-f0-9-]{8,})"
std::optional<std::string> musicbrainz_id_in(std::string_view line) {
  const std::string lower = ascii_lower(line);
  for (std::size_t at = lower.find("musicbrainz"); at != std::string::npos; at = lower.find("musicbrainz", at + 1)) {
    // 11 is the length of "musicbrainz".
    const std::size_t after = at + 11;
    const std::size_t word = skip_separators(lower, after);
    for (std::string_view kind : {"track", "recording"}) {
      if (!word_at(lower, word, kind)) continue;
      if (auto id = id_after(line, lower, word + kind.size())) return std::string(*id);
    }
    // The optional word may be absent, so the id is also tried straight after the name.
    // "MUSICBRAINZ_ALBUMID: ..." fails both ways, as "albumid" does not begin with "id".
    if (auto id = id_after(line, lower, after)) return std::string(*id);
  }
  return std::nullopt;
}

// Layout names are tried before a count: "5.1(side)" gives 6, and "4 channels" reaches
// number_before and gives 4.
std::optional<std::uint32_t> channels_in(std::string_view line) {
  const std::string lower = ascii_lower(line);
  if (lower.find("stereo") != std::string::npos) return 2;
  if (lower.find("mono") != std::string::npos) return 1;
  if (lower.find("5.1") != std::string::npos) return 6;
  if (lower.find("7.1") != std::string::npos) return 8;
  return number_before(lower, "channels");
}

} // namespace

StreamInfo parse_stream_info(std::string_view text) {
  StreamInfo out;
  // After "Stream mapping:" or "Output #" the stream lines describe what ffmpeg writes (16-bit PCM for
  // "-f null"), not the file.
  bool input_part = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves the text empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Searched before the input check, so an id counts on any line, even after the output section
    // begins.
    if (!out.musicbrainz_id) out.musicbrainz_id = musicbrainz_id_in(line);
    if (line.starts_with("Stream mapping:") || line.starts_with("Output #")) input_part = false;
    if (!input_part || line.find("Audio:") == std::string_view::npos) continue;
    // The first value found for a field stays; a later audio line can only fill gaps.
    if (!out.sample_rate) out.sample_rate = number_before(line, "Hz");
    if (!out.channels) out.channels = channels_in(line);
    if (!out.bitrate) out.bitrate = number_before(line, "kb/s");
  }
  return out;
}

StreamInfo stream_info_of(const AudioStreamFacts& f) {
  return StreamInfo{.sample_rate = f.sample_rate,
                    .channels = f.channels,
                    .bitrate = f.bitrate_kbps,
                    .musicbrainz_id = f.musicbrainz_id};
}

StreamInfo probe_stream_info(const std::filesystem::path& path) {
  // An open reads the header; asking for no figure decodes nothing.
  return stream_info_of(run_audio_pass(path, AudioPassRequest{}, std::chrono::seconds(120)).stream);
}

} // namespace vornix
