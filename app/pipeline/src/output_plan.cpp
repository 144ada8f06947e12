/*
 * Chooses how a source's audio is turned into the stored file: kept, copied out of its container,
 * or encoded to FLAC or Opus. The stored quality text becomes an IngestQuality, which together
 * with the source extension selects an AudioOutputPlan; two further functions read a finished
 * plan, one to tell whether the source audio survives and one to word the progress message.
 * Nothing here touches a file or keeps state, so the same inputs give the same plan.
 */
#include "vornix/pipeline/output_plan.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vornix {
namespace {

// The FLAC level and the Opus rate are filled in for every plan, including modes that do not
// encode, so mode has to be read before either number means anything.
AudioOutputPlan plan(AudioExtractMode mode, std::string_view ext, std::optional<std::uint32_t> recorded = std::nullopt,
                     std::uint8_t flac_level = 8, std::uint32_t opus_kbps = 256) {
  return AudioOutputPlan{.bitrate_kbps = recorded,
                         .mode = mode,
                         .flac_level = flac_level,
                         .opus_kbps = opus_kbps,
                         .extension = std::string(ext),
                         .format = std::string(ext)};
}

// The rate goes in twice, as the recorded bitrate and as the encoder setting, so the two cannot
// drift apart.
AudioOutputPlan opus(std::uint32_t kbps) { return plan(AudioExtractMode::opus_encode, "opus", kbps, 8, kbps); }
AudioOutputPlan flac(AudioExtractMode mode, IngestQuality q) {
  return plan(mode, "flac", std::nullopt, q == IngestQuality::max ? 12 : 8);
}

bool one_of(std::string_view ext, std::initializer_list<std::string_view> group) {
  return std::ranges::find(group, ext) != group.end();
}

} // namespace

// An empty optional or an unknown word falls back to premium; "flac" is accepted as another
// spelling of max.
IngestQuality ingest_quality_from_text(std::optional<std::string_view> stored) {
  if (stored == "max" || stored == "flac") return IngestQuality::max;
  if (stored == "efficient") return IngestQuality::efficient;
  return IngestQuality::premium;
}

// Extensions are matched exactly, in lower case and without a dot. For "wav", efficient gives Opus
// at 192, premium FLAC at level 8 and max FLAC at level 12; for "mp3", premium encodes to Opus at
// 256 while max keeps the file.
AudioOutputPlan plan_output_audio(IngestQuality quality, std::string_view ext) {
  const bool efficient = quality == IngestQuality::efficient;
  const bool max = quality == IngestQuality::max;
  // Efficient keeps only the Opus streams it is given and records 192 kbit/s on every plan.
  if (ext == "flac") return efficient ? opus(192) : flac(AudioExtractMode::keep_native, quality);
  if (one_of(ext, {"alac", "aiff", "wav", "ape", "tta", "wv"}))
    return efficient ? opus(192) : flac(AudioExtractMode::flac_encode, quality);
  if (one_of(ext, {"opus", "ogg"}))
    return plan(AudioExtractMode::keep_native, "opus", efficient ? std::optional<std::uint32_t>(192) : std::nullopt);
  if (ext == "webm")
    return plan(AudioExtractMode::opus_from_webm, "opus", efficient ? std::optional<std::uint32_t>(192) : std::nullopt);
  // Has to stay below the Opus and WebM cases, or efficient would encode streams that are already
  // Opus. From here on the quality is premium or max.
  if (efficient) return opus(192);
  if (one_of(ext, {"m4a", "mp4", "aac"})) return plan(AudioExtractMode::aac_copy, "m4a");
  if (ext == "3gp") return max ? plan(AudioExtractMode::aac_copy, "m4a") : opus(256);
  if (ext == "mp3") return max ? plan(AudioExtractMode::keep_native, "mp3") : opus(256);
  return opus(256);
}

// Needs no quality and picks no encoding mode: an extension it does not know becomes a stream copy
// into m4a.
AudioOutputPlan audio_extension_for_codec(std::string_view extension) {
  if (extension == "mp4a" || extension == "m4a") return plan(AudioExtractMode::keep_native, "m4a");
  if (extension == "opus" || extension == "ogg") return plan(AudioExtractMode::keep_native, "opus");
  if (extension == "mp3") return plan(AudioExtractMode::keep_native, "mp3");
  return plan(AudioExtractMode::aac_copy, "m4a");
}

// Normalizing changes the samples, so it overrules even a mode that would copy the stream.
bool output_keeps_source_audio(const AudioOutputPlan& plan, bool normalized) {
  if (normalized) return false;
  switch (plan.mode) {
  case AudioExtractMode::keep_native:
  case AudioExtractMode::opus_from_webm:
  case AudioExtractMode::aac_copy: return true;
  case AudioExtractMode::flac_encode:
  case AudioExtractMode::opus_encode: return false;
  }
  return false;
}

// Quotes just the number its mode uses: the level for FLAC, the rate for Opus.
std::string output_plan_message(const AudioOutputPlan& plan) {
  switch (plan.mode) {
  case AudioExtractMode::keep_native: return "Conservando audio nativo (sin recodificar)";
  case AudioExtractMode::opus_from_webm: return "Extrayendo Opus nativo (sin pérdida)";
  case AudioExtractMode::aac_copy: return "Extrayendo audio sin recodificar";
  case AudioExtractMode::flac_encode: return fmt::format("Transcodificando a FLAC (nivel {})", plan.flac_level);
  case AudioExtractMode::opus_encode: return fmt::format("Transcodificando a Opus {} kbps VBR", plan.opus_kbps);
  }
  return {};
}

} // namespace vornix
