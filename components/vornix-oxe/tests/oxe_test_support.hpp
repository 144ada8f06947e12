/*
 * Gives the tests their input and a way to drain it: exact WAV files on disk, a loop that empties
 * a decoder into one vector, and an in-memory source that plays a vector. Sample counts here cover
 * all channels together, so one stereo second at 44,100 Hz is 88,200 samples.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe/output.hpp"

namespace vornix::oxe_test {

// A 16-bit PCM WAV written byte by byte, for tests that need an exact number of samples.
inline void write_pcm16_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                            const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 100 samples make 200 data bytes and a size of
  // 236.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
}

// Every sample of a file, decoded from the start in reads of `chunk`.
inline std::vector<float> decode_all(OxeDecoder& d, std::size_t chunk = 4096) {
  std::vector<float> all;
  for (;;) {
    auto n = read_samples(d, chunk);
    // EXPECT and not ASSERT, which would need a void function; after a failed read the caller gets
    // what was decoded so far.
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().to_string());
    if (!n || *n == 0) break;
    auto s = d.samples().first(*n);
    all.insert(all.end(), s.begin(), s.end());
    d.consume(*n);
  }
  return all;
}

// A source over a vector of samples, optionally starved: it gives nothing while `starved`.
class VectorSource : public SampleSource {
public:
  VectorSource(std::vector<float> samples, std::uint16_t channels, std::uint32_t rate)
      : samples_(std::move(samples)), channels_(channels), rate_(rate) {}
  PullResult pull(std::span<float> out) override {
    if (starved) return {0, false};
    const std::size_t n = std::min(out.size(), samples_.size() - pos_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    // The end flag comes with the last samples, not on a later empty pull: 10 samples pulled 8 at
    // a time give {8, false}, then {2, true}.
    return {n, pos_ == samples_.size()};
  }
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::string_view type_name() const override { return "VectorSource"; }
  bool starved = false;

private:
  std::vector<float> samples_;
  std::size_t pos_ = 0;
  std::uint16_t channels_;
  std::uint32_t rate_;
};

} // namespace vornix::oxe_test
