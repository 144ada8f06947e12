/*
 * Gives an audio file a fingerprint text: fpcalc's when that program yields one, otherwise a hash
 * over a thin sample of the PCM that ffmpeg decodes. The test for a distinctive excerpt and the
 * hash walk the same sampled points, so the test judges just the bytes the hash would take in.
 */
#include "vornix/analysis/acoustic_fingerprint.hpp"

#include <cstdint>
#include <vector>

#include "vornix/analysis/chromaprint.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace {

// The tag, the first offset and the stride all shape the hash; changing one gives the same audio a
// different fingerprint.
constexpr std::string_view kHashTag = "vornix-acoustic-v1|";
// Samples are 16-bit little-endian, so an odd offset is a high byte, and the even stride stays on
// high bytes.
constexpr std::size_t kFirstSampledByte = 1;
constexpr std::size_t kSampleStride = 4096;

template <class F>
void for_each_sampled_point(std::string_view pcm, F&& f) {
  // Offsets 1, 4097, 8193 and so on; input shorter than two bytes gives no points.
  for (std::size_t i = kFirstSampledByte; i < pcm.size(); i += kSampleStride)
    f(static_cast<std::int32_t>(static_cast<std::int8_t>(pcm[i])));
}

} // namespace

std::string hash_pcm_fingerprint(std::string_view pcm) {
  std::string input(kHashTag);
  input.reserve(kHashTag.size() + 4 * (pcm.size() / kSampleStride + 1));
  for_each_sampled_point(pcm, [&](std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    // Low byte first whatever the host's byte order: -2 goes in as FE FF FF FF.
    for (int b = 0; b < 4; ++b) input.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
  });
  // The first 8 digest bytes, big-endian, are the first 16 hex digits.
  return std::string(kInternalFingerprintPrefix) + sha256_hex(input).substr(0, 16);
}

bool pcm_excerpt_is_distinctive(std::string_view pcm) {
  std::size_t points = 0;
  bool sound = false;
  for_each_sampled_point(pcm, [&](std::int32_t v) {
    ++points;
    // A high byte of 0 or -1 means a sample between -256 and 255, which counts as silence.
    if (v != 0 && v != -1) sound = true;
  });
  return points >= 2 && sound;
}

std::optional<std::string> fingerprint_audio_file(const SidecarLookup& lookup, const std::filesystem::path& audio,
                                                  const AcousticFingerprintOptions& options, std::stop_token stop) {
  if (!options.internal_only)
    if (auto cp = fpcalc_fingerprint_text(lookup, audio, kLibraryFingerprintLength, stop)) return cp;
  // Names that are not UTF-8 are passed as their bytes; the program may only open local files.
  const std::vector<std::string> args{"-hide_banner",
                                      "-nostats",
                                      "-protocol_whitelist",
                                      "file",
                                      "-i",
                                      local_path_argument(audio),
                                      "-t",
                                      "90",
                                      "-ac",
                                      "1",
                                      "-ar",
                                      "11025",
                                      "-f",
                                      "s16le",
                                      "-"};
  auto out = run_ffmpeg(lookup, args, std::move(stop));
  // Empty output must stop here, or every such file would share the hash of the bare tag.
  if (!out || !out->success || out->stdout_bytes.empty()) return std::nullopt;
  if (options.distinctive_only && !pcm_excerpt_is_distinctive(out->stdout_bytes)) return std::nullopt;
  return hash_pcm_fingerprint(out->stdout_bytes);
}

} // namespace vornix
