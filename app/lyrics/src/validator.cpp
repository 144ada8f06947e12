/*
 * Judges timed lyrics against the track's length and builds or completes lyrics records
 * accordingly. validate_synced_lyrics collects the stamps and returns a verdict, which
 * build_lyrics_record turns into quality, confidence and offset. apply_estimated_sync gives
 * generated times to records whose plain text lacks usable ones. Records pass in by value and come
 * back changed, so the caller's copy is touched only if it was moved in.
 */
#include "vornix/lyrics/validator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "lyrics_patterns.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/lyrics/autosync.hpp"
#include "vornix/lyrics/kro.hpp"
#include "vornix/lyrics/text.hpp"

namespace vornix {
namespace {

// A decimal number of ASCII digits; digits of other scripts match the pattern but read as 0.
double decimal(std::optional<std::string_view> digits) {
  double value = 0;
  if (!digits) return 0;
  const auto* end = digits->data() + digits->size();
  auto [ptr, ec] = std::from_chars(digits->data(), end, value, std::chars_format::fixed);
  // A number that is not used up to its last character, or does not fit, reads as 0.
  return ec == std::errc() && ptr == end ? value : 0;
}

// Group 1 counts minutes and group 2 seconds: 1 and 5.25 give 65.25.
double stamp_time(const Regex::Match& m) { return decimal(m.group(1)) * 60 + decimal(m.group(2)); }

// One stamp: its time and its line's text, kept once per line however many stamps the line carries.
struct Entry {
  // Index into words_of, so stamps of one line share its words.
  std::uint32_t line;
  double time;
};

} // namespace

// The checks run in a fixed order and the first that fails sets the reason: number of stamps,
// range, span, duplicates, largest gap. An offset is suggested only for text that passed them all.
LyricsValidation validate_synced_lyrics(std::string_view text, double duration_secs, bool heuristic_source) {
  const Regex& stamp = lyrics_patterns().validator_stamp;
  std::vector<std::string> words_of;
  std::vector<Entry> entries;
  bool too_many = false;
  // A feed at the very end starts no further line.
  std::string_view body = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  if (!text.empty()) {
    for (const auto line : lyrics_lines(body)) {
      std::string words(trim_white_space(stamp.remove_all(line)));
      // Stamps on a line without words are left out of the count, the span and the gaps.
      if (words.empty()) continue;
      words_of.push_back(std::move(words));
      std::size_t from = 0;
      while (const auto m = stamp.find(line, from)) {
        // Tested before adding, so exactly kMaxLyricStamps stamps pass and one more rejects the
        // text.
        if (entries.size() == kMaxLyricStamps) {
          too_many = true;
          break;
        }
        entries.push_back({static_cast<std::uint32_t>(words_of.size() - 1), stamp_time(*m)});
        from = m->end;
      }
      if (too_many) break;
    }
  }
  LyricsValidation v;
  v.stamp_count = entries.size();
  if (too_many) {
    v.verdict = LyricsVerdict::Invalid;
    v.reason = "demasiadas marcas de tiempo";
    return v;
  }
  if (entries.size() < 2) {
    // Empty is kept for blank text; words with fewer than two stamps are Invalid.
    v.verdict = trim_white_space(text).empty() ? LyricsVerdict::Empty : LyricsVerdict::Invalid;
    v.reason = "pocas marcas de tiempo";
    return v;
  }
  // A line with several stamps, as a repeated chorus has, puts entries out of time order. The
  // first, last and gap values below need them sorted.
  std::ranges::stable_sort(entries, {}, &Entry::time);
  const double first = entries.front().time;
  const double last = entries.back().time;
  const double span = std::max(last - first, 0.0);
  // A zero or negative duration counts as 1 second, which keeps the divisions below away from
  // zero.
  const double dur = std::max(duration_secs, 1.0);
  v.span_secs = span;
  auto reject = [&](std::string reason) {
    v.verdict = LyricsVerdict::Invalid;
    v.reason = std::move(reason);
    return v;
  };
  // For a 200 s track the last stamp may lie at 208 s at most, and a span above 5 s must reach 110
  // s. Shorter spans skip the ratio test.
  if (last > dur + 8) return reject("timestamps fuera de rango");
  if (span > 5 && (span / dur < 0.55 || span / dur > 1.2))
    return reject(fmt::format("span LRC ({:.0f}s) diverge de duración ({:.0f}s)", span, dur));
  std::size_t duplicates = 0;
  double largest_gap = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const double gap = entries[i].time - entries[i - 1].time;
    // Counts neighbours less than 0.02 s apart with the same words; different words at one time
    // are not duplicates.
    if (gap < 0.02 && words_of[entries[i].line] == words_of[entries[i - 1].line]) ++duplicates;
    largest_gap = std::max(largest_gap, gap);
  }
  // Integer division: of 10 stamps, 3 duplicates pass and 4 reject.
  if (duplicates > v.stamp_count / 3) return reject("demasiados timestamps duplicados");
  if (dur < 420 && largest_gap > 55) return reject("salto temporal absurdo entre líneas");
  // Only a first stamp strictly between 3 and 12 s suggests a shift, and it is capped at 8 s: 4.5
  // s gives -4500, 10 s gives -8000.
  if (first > 3 && first < 12) {
    const double ms = std::round(-(first * 1000)); // halves away from zero
    const double saturated = std::clamp(ms, double(std::numeric_limits<std::int32_t>::min()),
                                        double(std::numeric_limits<std::int32_t>::max()));
    v.suggested_offset_ms = std::clamp(static_cast<std::int32_t>(saturated), -8000, 8000);
  }
  if (heuristic_source) {
    v.verdict = LyricsVerdict::Estimated;
    v.reason = v.suggested_offset_ms && std::abs(*v.suggested_offset_ms) > 3000 ? "offset grande en fuente estimada"
                                                                                : "fuente heurística / auto_sync";
  } else {
    v.verdict = LyricsVerdict::Valid;
  }
  return v;
}

bool has_placeholder_timing(std::string_view text) {
  const auto stamps = lyrics_patterns().processor_stamp.find_all(text);
  if (stamps.size() < 2) return false;
  double previous = stamp_time(stamps.front());
  if (!(previous < 0.01)) return false;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    const double t = stamp_time(stamps[i]);
    if (!(std::abs(t - previous - 1) < 0.08)) return false;
    previous = t;
  }
  return true;
}

bool is_heuristic_lyrics_source(std::string_view source) {
  // The second test also catches the "_estimated" suffix that apply_estimated_sync adds.
  return source == "auto_sync" || source.find("estimated") != std::string_view::npos;
}

bool needs_estimated_sync(const TrackLyrics& lyrics) {
  if (is_blank_text(lyrics.plain_lyrics)) return false;
  // The blank test comes first, so synced_lyrics holds a value when it is dereferenced.
  if (is_blank_text(lyrics.synced_lyrics) || has_placeholder_timing(*lyrics.synced_lyrics)) return true;
  return !lyrics.synced;
}

TrackLyrics apply_estimated_sync(TrackLyrics lyrics, const Track& track) {
  if (!needs_estimated_sync(lyrics)) return lyrics;
  // Tracks shorter than 15 s are spread over 15 s. If no timing comes back, the record is returned
  // unchanged.
  auto timed = auto_sync_plain_lyrics(*lyrics.plain_lyrics, std::max(track.duration_secs, 15.0),
                                      track.lead_trim_secs.value_or(0));
  if (!timed) return lyrics;
  lyrics.synced_lyrics = std::move(*timed);
  lyrics.synced = true;
  // "genius" becomes "genius_estimated"; "none" and a source already ending in "_estimated" become
  // "auto_sync", so the suffix does not pile up.
  if (lyrics.source == "none" || lyrics.source.ends_with("_estimated")) lyrics.source = "auto_sync";
  else if (lyrics.source.find("_estimated") == std::string::npos) lyrics.source += "_estimated";
  return lyrics;
}

TrackLyrics finalize_lyrics_for_track(TrackLyrics lyrics, const Track& track) {
  build_lyric_cues(lyrics, track.duration_secs, track.lead_trim_secs.value_or(0));
  return lyrics;
}

TrackLyrics build_lyrics_record(std::string_view track_id, std::optional<std::string> plain, std::optional<std::string> synced,
                                std::string_view source, double duration_secs) {
  TrackLyrics r;
  r.track_id = std::string(track_id);
  r.source = std::string(source);
  r.engine_version = "2";
  r.plain_lyrics = std::move(plain);
  if (!is_blank_text(synced)) {
    const auto v = validate_synced_lyrics(*synced, duration_secs, is_heuristic_lyrics_source(source));
    r.offset_ms = v.suggested_offset_ms.value_or(0);
    // Reads synced before it is moved from below. Plain text that came with the record is kept as
    // it is.
    if (is_blank_text(r.plain_lyrics)) r.plain_lyrics = strip_lrc_stamps(*synced);
    if (v.verdict == LyricsVerdict::Valid || v.verdict == LyricsVerdict::Estimated) {
      const bool valid = v.verdict == LyricsVerdict::Valid;
      r.synced = true;
      r.sync_quality = valid ? "synced" : "estimated";
      r.confidence = valid ? 0.9 : 0.45;
      r.synced_lyrics = std::move(synced);
    } else {
      // Rejected timing is dropped, leaving synced_lyrics unset, while the plain words stay
      // usable.
      r.sync_quality = "plain";
      r.confidence = 0.7;
    }
  } else if (!r.plain_lyrics || trim_white_space(*r.plain_lyrics).size() < 11) {
    // Plain text of fewer than 11 bytes after trimming is too little to count as lyrics.
    r.sync_quality = "rejected";
    r.confidence = 0;
  } else {
    r.sync_quality = "plain";
    r.confidence = 0.7;
  }
  r.lyrics_confidence = r.confidence;
  return r;
}

} // namespace vornix
