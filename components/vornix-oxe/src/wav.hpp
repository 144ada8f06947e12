#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

#include "vornix/base/error.hpp"

namespace vornix {

// Writes a 32-bit float WAV as blocks arrive; the header's sizes are kept current after every
// block, so the file is valid at any moment and after a crash.
class FloatWavWriter {
public:
  FloatWavWriter() = default;
  FloatWavWriter(const FloatWavWriter&) = delete;
  FloatWavWriter& operator=(const FloatWavWriter&) = delete;
  ~FloatWavWriter();

  [[nodiscard]] Status open(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels);
  [[nodiscard]] Status write(std::span<const float> samples);
  void close();

private:
  Status patch_sizes();
  std::FILE* file_ = nullptr;
  std::uint64_t data_bytes_ = 0;
};

} // namespace vornix
