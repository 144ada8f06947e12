/*
 * Reduces the opening seconds of a track to a short id: decoded samples are averaged to mono
 * 16-bit PCM, and one byte out of every 4096 goes into a SHA-256 behind a fixed tag. The decoder
 * is rewound first and left where reading stopped, so the caller's position is lost. Tag, block
 * size, stride and rounding all shape the result; changing one makes ids differ from those made
 * before.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "vornix/oxe/decoder.hpp"

namespace vornix {

namespace {

constexpr std::string_view kTag = "vornix-acoustic-v1|";
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kStride = 4096;
constexpr std::size_t kMinBytes = 256;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

std::int16_t to_pcm16(float mean) {
  // 0.5 becomes 16383 and -0.5 becomes -16383; full-scale -1.0 gives -32767.
  const float scaled = std::clamp(std::clamp(mean, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled); // truncation toward zero
}

} // namespace

std::optional<std::string> compute_acoustic_fingerprint(OxeDecoder& d, double secs) {
  const std::uint32_t rate = d.sample_rate();
  const std::size_t channels = d.channels();
  if (channels == 0 || rate == 0) return std::nullopt;
  std::uint64_t target = 0;
  if (!std::isnan(secs) && secs > 0.0) {
    const double frames = secs * static_cast<double>(rate);
    // Huge or infinite lengths saturate, as casting a double beyond the 64-bit range is undefined.
    target = frames >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(frames);
  }
  if (!seek_decoder(d, 0.0)) return std::nullopt;

  std::vector<std::uint8_t> pcm;
  std::array<float, kBlock> block{};
  // NaN, zero and negative lengths fail this test at once, leaving pcm empty and the result
  // nullopt.
  while (secs > static_cast<double>(d.position()) / static_cast<double>(rate)) {
    auto n = read_samples(d, kBlock);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    const std::size_t taken = d.take(std::span<float>(block.data(), *n));
    // Each block is cut into chunks of `channels` from its own start.
    for (std::size_t i = 0; i < taken; i += channels) {
      // With six channels, 4096 samples leave a last chunk of 4, averaged over 4.
      const std::size_t len = std::min(channels, taken - i);
      float sum = -0.0f;
      for (std::size_t k = 0; k < len; ++k) sum += block[i + k];
      const std::int16_t v = to_pcm16(sum / static_cast<float>(len));
      const auto u = static_cast<std::uint16_t>(v);
      pcm.push_back(static_cast<std::uint8_t>(u & 0xFF));
      pcm.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    if (d.position() >= target) break;
  }
  if (pcm.size() < kMinBytes) return std::nullopt;

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  EVP_DigestUpdate(ctx.get(), kTag.data(), kTag.size());
  for (std::size_t k = 0; k + 1 < pcm.size(); k += kStride) {
    // The high byte of a little-endian sample, sign-extended to 32 bits: 0xFF is hashed as FF FF
    // FF FF. 8192 bytes of PCM yield two values, from offsets 1 and 4097.
    const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(pcm[k + 1])));
    const std::array<std::uint8_t, 4> le{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    EVP_DigestUpdate(ctx.get(), le.data(), le.size());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len < 8) return std::nullopt;
  std::uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head = (head << 8) | digest[static_cast<std::size_t>(i)];
  return fmt::format("ac:{:016x}", head);
}

} // namespace vornix
