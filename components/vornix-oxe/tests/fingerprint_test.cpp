/*
 * Checks the acoustic fingerprint of decoded audio, first against a hash rebuilt here by hand and
 * then across differently named and tagged files. WAV files with constant or cancelling samples
 * make the sampled bytes known in advance, so the expected string is computed without the decoder.
 * A file goes through open_audio_decoder to compute_acoustic_fingerprint, and fingerprint_of joins
 * the two. Audio that is too short or has no usable duration must give an empty optional.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "oxe_test_support.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using testing::make_audio;
using testing::TempDir;

// "ac:" and the first 8 bytes of SHA-256(tag ‖ one signed byte, widened to 4, per sampled position).
std::string expected_fingerprint(std::int8_t sampled_byte, std::size_t positions) {
  std::string input = "vornix-acoustic-v1|";
  // 0xC0 is -64 and widens to 0xFFFFFFC0, which the loop appends low byte first as C0 FF FF FF;
  // 0x3F gives 3F 00 00 00.
  const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(sampled_byte));
  for (std::size_t i = 0; i < positions; ++i)
    for (int b = 0; b < 4; ++b) input.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string out = "ac:";
  // Eight bytes give 16 hex digits, so with the prefix the string has 19 characters.
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A file that cannot be opened fails the test here, so a decoder error cannot pass for the empty
// result some cases expect.
std::optional<std::string> fingerprint_of(const std::filesystem::path& p, double secs) {
  auto d = open_audio_decoder(p);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
  if (!d) return std::nullopt;
  return compute_acoustic_fingerprint(*d, secs);
}

TEST(OxeFingerprint, HashesTheMonoRendering) {
  TempDir dir;
  // Mono 0.5 (16384 as PCM) renders to trunc(0.5 × 32767) = 16383 = 0x3FFF: every sampled high byte is 0x3F.
  const std::size_t frames = 10000; // 20000 bytes: positions 0, 4096, …, 16384 → 5
  oxe_test::write_pcm16_wav(dir / "half.wav", 44100, 1, std::vector<std::int16_t>(frames, 16384));
  EXPECT_EQ(fingerprint_of(dir / "half.wav", 90.0), expected_fingerprint(0x3F, 5));

  // Stereo whose channels cancel renders to silence.
  std::vector<std::int16_t> cancel;
  for (std::size_t i = 0; i < frames; ++i) {
    // The peak of 8000 fits in 16 bits, so negating v cannot overflow and left plus right is
    // exactly 0.
    const auto v = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
    cancel.push_back(v);
    cancel.push_back(static_cast<std::int16_t>(-v));
  }
  oxe_test::write_pcm16_wav(dir / "cancel.wav", 44100, 2, cancel);
  EXPECT_EQ(fingerprint_of(dir / "cancel.wav", 90.0), expected_fingerprint(0, 5));

  // Negative values sign-extend: -0.5 renders to -16383 = 0xC001, high byte 0xC0.
  oxe_test::write_pcm16_wav(dir / "neg.wav", 44100, 1, std::vector<std::int16_t>(frames, -16384));
  EXPECT_EQ(fingerprint_of(dir / "neg.wav", 90.0), expected_fingerprint(static_cast<std::int8_t>(0xC0), 5));
}

TEST(OxeFingerprint, NeedsAtLeast128MonoSamplesWithinTheDuration) {
  TempDir dir;
  struct Case {
    std::string_view name;
    std::size_t frames;
    double secs;
    bool some;
  };
  // 100 samples fall short of the minimum and 128 just meet it. The last three rows have 44100
  // samples, so their duration alone must cause the refusal.
  const Case cases[] = {
      {"100 samples", 100, 90.0, false},
      {"128 samples", 128, 90.0, true},
      {"duration 0", 44100, 0.0, false},
      {"negative duration", 44100, -3.0, false},
      {"NaN duration", 44100, std::nan(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / fmt::format("{}.wav", c.frames);
    oxe_test::write_pcm16_wav(path, 44100, 1, std::vector<std::int16_t>(c.frames, 16384));
    auto fp = fingerprint_of(path, c.secs);
    EXPECT_EQ(fp.has_value(), c.some);
    if (c.some) {
      // 128 samples are 256 bytes, so position 0 is sampled and 4096 is already past the end.
      EXPECT_EQ(*fp, expected_fingerprint(0x3F, 1));
    }
  }
}

TEST(OxeFingerprint, SameAudioSameFingerprintWhateverTheNameOrTags) {
  TempDir dir;
  const auto a = make_audio(dir / "a.flac", "sine=frequency=440:sample_rate=44100:duration=3",
                            {"-metadata", "title=Uno"});
  const auto b = make_audio(dir / "sub" / "b.flac", "sine=frequency=440:sample_rate=44100:duration=3",
                            {"-metadata", "title=Otro", "-metadata", "artist=Alguien"});
  const auto other = make_audio(dir / "c.flac", "sine=frequency=880:sample_rate=44100:duration=3");
  auto fa = fingerprint_of(a, 90.0);
  ASSERT_TRUE(fa.has_value());
  EXPECT_EQ(fa->size(), 19u);
  EXPECT_TRUE(fa->starts_with("ac:"));
  EXPECT_EQ(fa, fingerprint_of(b, 90.0));
  // Another tone must change the result, or a constant string would pass the equality checks.
  EXPECT_NE(fa, fingerprint_of(other, 90.0));
  // Only the requested seconds count, and the decoder is read from its start whatever came before.
  auto d = open_audio_decoder(a);
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(seek_decoder(*d, 2.0).has_value());
  EXPECT_EQ(compute_acoustic_fingerprint(*d, 90.0), fa);
  // The call above has already read d, yet the result for 1 s must equal that of a freshly opened
  // decoder.
  EXPECT_EQ(compute_acoustic_fingerprint(*d, 1.0), fingerprint_of(a, 1.0));
}

} // namespace
} // namespace vornix
