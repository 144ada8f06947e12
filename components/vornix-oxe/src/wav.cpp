/*
 * Writes 32-bit float WAV files block by block and reads them back by walking their chunks.
 * Opening lays down a header for zero samples, each write appends data and counts its bytes, and
 * the count is then copied into the header in place. The reader skips chunks it doesn't know, but
 * needs the format chunk before the data.
 */
#include "wav.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "vornix/base/read_file.hpp"
#include "vornix/oxe/output_virtual.hpp"

namespace vornix {

namespace {

static_assert(std::endian::native == std::endian::little, "WAV captures are written in the machine's byte order");

constexpr std::size_t kHeaderSize = 44;
constexpr std::uint16_t kFormatFloat = 3;

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
  std::array<std::uint8_t, sizeof(T)> b{};
  std::memcpy(b.data(), &v, sizeof(T));
  out.insert(out.end(), b.begin(), b.end());
}

// The caller checks that the bytes exist. The copy allows a value at any offset, aligned or not.
template <class T>
T get(const std::vector<std::uint8_t>& in, std::size_t at) {
  T v{};
  std::memcpy(&v, in.data() + at, sizeof(T));
  return v;
}

} // namespace

FloatWavWriter::~FloatWavWriter() { close(); }

Status FloatWavWriter::open(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels) {
  // Reopening finishes the earlier file first, so its handle is not lost.
  close();
  file_ = std::fopen(path.c_str(), "wbe");
  if (file_ == nullptr) return fail(Error::from_errno(errno, path.string()));
  std::vector<std::uint8_t> h;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8-byte start: 44 - 8 = 36 while there is no data.
  put<std::uint32_t>(h, 36);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put<std::uint32_t>(h, 16);
  put<std::uint16_t>(h, kFormatFloat);
  put<std::uint16_t>(h, channels);
  put<std::uint32_t>(h, sample_rate);
  // Bytes per second, then bytes per frame: 48000 Hz stereo gives 384000 and 8.
  put<std::uint32_t>(h, sample_rate * channels * 4u);
  put<std::uint16_t>(h, static_cast<std::uint16_t>(channels * 4u));
  put<std::uint16_t>(h, 32);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put<std::uint32_t>(h, 0);
  data_bytes_ = 0;
  if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) return fail(Error::from_errno(errno, path.string()));
  std::fflush(file_);
  return {};
}

Status FloatWavWriter::write(std::span<const float> samples) {
  // With no file open, samples are dropped and the call still succeeds.
  if (file_ == nullptr || samples.empty()) return {};
  if (std::fwrite(samples.data(), sizeof(float), samples.size(), file_) != samples.size())
    return fail(Error::from_errno(errno, "captura"));
  data_bytes_ += samples.size() * sizeof(float);
  return patch_sizes();
}

Status FloatWavWriter::patch_sizes() {
  // The cap keeps the sum below within 32 bits: at the limit, the RIFF size is exactly 0xFFFFFFFF.
  const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes_, 0xFFFFFFFFu - 36));
  const std::uint32_t riff = data + 36;
  // The end is kept and restored after patching; otherwise the next block would overwrite the
  // samples behind the header.
  const long end = std::ftell(file_);
  std::fseek(file_, 4, SEEK_SET);
  std::fwrite(&riff, 4, 1, file_);
  std::fseek(file_, 40, SEEK_SET);
  std::fwrite(&data, 4, 1, file_);
  std::fseek(file_, end, SEEK_SET);
  if (std::fflush(file_) != 0) return fail(Error::from_errno(errno, "captura"));
  return {};
}

void FloatWavWriter::close() {
  if (file_ == nullptr) return;
  (void)patch_sizes();
  std::fclose(file_);
  // A null handle makes a second close, such as the destructor's, do nothing.
  file_ = nullptr;
}

Result<FloatWav> read_float_wav(const std::filesystem::path& path) {
  const auto text = read_whole_file(path);
  if (!text) return fail(Error::from_errno(ENOENT, path.string()));
  const std::vector<std::uint8_t> bytes(text->begin(), text->end());
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return fail("no es un WAV: " + path.string());
  FloatWav wav;
  std::size_t at = 12;
  bool have_fmt = false;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = get<std::uint32_t>(bytes, at + 4);
    const std::size_t body = at + 8;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16 && body + 16 <= bytes.size()) {
      if (get<std::uint16_t>(bytes, body) != kFormatFloat || get<std::uint16_t>(bytes, body + 14) != 32)
        return fail("WAV sin muestras float de 32 bits: " + path.string());
      wav.channels = get<std::uint16_t>(bytes, body + 2);
      wav.sample_rate = get<std::uint32_t>(bytes, body + 4);
      have_fmt = true;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      if (!have_fmt) return fail("WAV sin formato: " + path.string());
      // A data size larger than the file is cut to what is there, and a partial last sample is
      // dropped: size 100 with 42 bytes left gives 10 samples.
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - body) / sizeof(float);
      wav.samples.resize(n);
      std::memcpy(wav.samples.data(), bytes.data() + body, n * sizeof(float));
      return wav;
    }
    // Chunks start at even offsets, so an odd size has one padding byte: a body at 44 of size 5
    // puts the next chunk at 50.
    at = body + size + (size & 1u);
  }
  return fail("WAV sin datos: " + path.string());
}

} // namespace vornix
