/*
 * Grades a track's source from its format, bitrate and loudness figures, then picks a processing
 * profile from that grade. classify_audio_quality does the work in one pass: the derived figures
 * come first, then the grade, then the notes, and last the profile, which reads all three.
 * audio_quality_row flattens the result into a database row without storing it.
 */
#include "vornix/analysis/source_quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/quality_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {
namespace {

constexpr std::array<std::string_view, 7> kLosslessFormats = {"wv", "wav", "ape", "tta", "flac", "aiff", "alac"};

// Expects a lowercased name. Formats such as "ape" or "wv" are lossless yet yield "unknown" here,
// so losslessness is decided from kLosslessFormats and not from this kind.
std::string codec_kind_of(std::string_view f) {
  if (f == "wav" || f == "aiff") return "pcm";
  if (f == "flac" || f == "alac" || f == "mp3") return std::string(f);
  if (f == "ogg" || f == "opus" || f == "webm") return "opus";
  if (f == "m4a" || f == "aac" || f == "mp4") return "aac";
  return "unknown";
}

// Matches note wording, case included: rewording a note in classify_audio_quality can change the
// chosen profile. "Fuente lossless" contains none of these words and so does not warn.
bool is_warning(std::string_view note) {
  for (std::string_view w : {"True peak", "loud", "quiet", "bajo"})
    if (note.find(w) != std::string_view::npos) return true;
  return false;
}

} // namespace

std::string_view to_text(SourceQuality q) {
  switch (q) {
  case SourceQuality::Excellent: return "excellent";
  case SourceQuality::Good: return "good";
  case SourceQuality::Compressed: return "compressed";
  case SourceQuality::Low: return "low";
  }
  return "good";
}

std::string_view to_text(DspProfile p) {
  switch (p) {
  case DspProfile::Clean: return "clean";
  case DspProfile::Enhanced: return "enhanced";
  case DspProfile::Ultra: return "ultra";
  }
  return "enhanced";
}

AudioQualityAssessment classify_audio_quality(const Track& track) {
  AudioQualityAssessment a;
  const std::string format = track.format && !track.format->empty() ? ascii_lower(*track.format) : std::string();
  a.is_lossless = !format.empty() && std::ranges::find(kLosslessFormats, format) != kLosslessFormats.end();
  a.codec_kind = codec_kind_of(format);
  const std::int64_t b = track.bitrate.value_or(0);
  a.lufs = track.replaygain_lufs;
  // The peak is a linear amplitude, and the logarithm needs it above zero: 0.5 gives about -6.02
  // dB, while 0 leaves the field unset.
  if (track.replaygain_track_peak && *track.replaygain_track_peak > 0)
    a.true_peak_db = 20.0 * std::log10(*track.replaygain_track_peak);
  // The distance between peak and loudness stands in for dynamic range: a peak of 0 dB at -14 LUFS
  // gives 14, and 40 is the ceiling.
  if (a.true_peak_db && a.lufs) a.dynamic_range_est = std::min(std::abs(*a.true_peak_db - *a.lufs), 40.0);

  const std::string_view codec = a.codec_kind;
  // The order of the branches matters: the codec thresholds come before the generic bitrate
  // ranges. An mp3 at 320 is Good, at 256 falls through to Compressed, and at 95 is Low.
  if (a.is_lossless) {
    a.source_quality = SourceQuality::Excellent;
    a.notes.emplace_back("Fuente lossless");
  } else if ((codec == "opus" && b >= 160) || (codec == "aac" && b >= 256)) {
    a.source_quality = SourceQuality::Excellent;
  } else if ((codec == "opus" && b >= 128) || (codec == "aac" && b >= 192) || (codec == "mp3" && b >= 320)) {
    a.source_quality = SourceQuality::Good;
  } else if (b >= 1 && b <= 95) {
    a.source_quality = SourceQuality::Low;
    a.notes.emplace_back("Bitrate bajo");
  } else if (b <= 0) {
    // No usable bitrate: a missing one was read as 0 above.
    a.source_quality = codec == "aac" || codec == "opus" ? SourceQuality::Compressed : SourceQuality::Good;
  } else {
    a.source_quality = SourceQuality::Compressed;
  }

  if (a.true_peak_db && *a.true_peak_db > -0.3) a.notes.emplace_back("True peak cerca de 0 dBTP");
  if (a.lufs && *a.lufs > -8) a.notes.emplace_back("Master muy loud");
  else if (a.lufs && *a.lufs < -20) a.notes.emplace_back("Pista quieta");

  // Must run after the last note is added, since it scans their text.
  const bool warned = std::ranges::any_of(a.notes, is_warning);
  const bool narrow = a.dynamic_range_est && *a.dynamic_range_est < 6;
  switch (a.source_quality) {
  case SourceQuality::Excellent: a.dsp_profile = warned || narrow ? DspProfile::Enhanced : DspProfile::Clean; break;
  case SourceQuality::Good: a.dsp_profile = DspProfile::Enhanced; break;
  case SourceQuality::Compressed:
  case SourceQuality::Low:
    // These limits are wider than those of the notes (-0.5 against -0.3, -18 against -20), so a
    // track at -19 LUFS gets Ultra without a "Pista quieta" note. A low bitrate alone stays
    // Enhanced.
    a.dsp_profile = (a.true_peak_db && *a.true_peak_db > -0.5) || narrow || (a.lufs && *a.lufs < -18) ? DspProfile::Ultra
                                                                                                      : DspProfile::Enhanced;
    break;
  }
  a.engine_version = kAudioQualityEngineVersion;
  return a;
}

TrackAudioQuality audio_quality_row(const Track& track) {
  const auto a = classify_audio_quality(track);
  TrackAudioQuality q;
  q.track_id = track.id;
  q.source_quality = std::string(to_text(a.source_quality));
  q.dsp_profile = std::string(to_text(a.dsp_profile));
  q.codec_kind = a.codec_kind;
  q.is_lossless = a.is_lossless;
  q.engine_version = a.engine_version;
  q.lufs = a.lufs;
  q.true_peak_db = a.true_peak_db;
  q.dynamic_range_est = a.dynamic_range_est;
  q.notes_json = json::to_text(a.notes);
  return q;
}

} // namespace vornix
