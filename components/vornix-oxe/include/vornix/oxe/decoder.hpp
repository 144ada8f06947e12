#pragma once

// Audio file decoding: the first audio track of a file as interleaved 32-bit float samples,
// with accurate seeks and the optional seek index that speeds them up.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

// One listed position of a track; `byte_offset` is kept in the stored form and always 0.
struct SeekEntry {
  std::uint64_t frame = 0;
  std::uint64_t byte_offset = 0;
  friend bool operator==(const SeekEntry&, const SeekEntry&) = default;
};

// Frame positions every 5 seconds of a track, ascending, the first at frame 0. Immutable once
// built; shared read-only between the seek-index cache and any number of decoders.
struct SeekIndex {
  std::uint32_t sample_rate = 0;
  std::vector<SeekEntry> entries;
  friend bool operator==(const SeekIndex&, const SeekIndex&) = default;
};

// One open audio file. Move-only; used by one thread at a time and may move between threads.
class OxeDecoder {
public:
  OxeDecoder(OxeDecoder&&) noexcept;
  OxeDecoder& operator=(OxeDecoder&&) noexcept;
  OxeDecoder(const OxeDecoder&) = delete;
  OxeDecoder& operator=(const OxeDecoder&) = delete;
  ~OxeDecoder();

  // The track's rate (44100 when it states none) and channel count (2 when it states none).
  [[nodiscard]] std::uint32_t sample_rate() const;
  [[nodiscard]] std::uint16_t channels() const;
  // The track's channel layout as an FFmpeg channel mask; 0 when it names none (or names it in an
  // order of its own).
  [[nodiscard]] std::uint64_t channel_mask() const;
  // Frames decoded since the last seek, added to the frame that seek really reached.
  [[nodiscard]] std::uint64_t position() const;
  // Frame count as the container declares it.
  [[nodiscard]] std::optional<std::uint64_t> total_frames() const;
  // total_frames / sample_rate in seconds; 0 when the container declares no length.
  [[nodiscard]] double duration_secs() const;
  // Stream index of the selected track inside its container.
  [[nodiscard]] std::uint32_t track_id() const;
  // The codec's short name ("mp3", "flac", "aac", …), for logs and harnesses.
  [[nodiscard]] std::string_view codec_name() const;
  [[nodiscard]] const std::shared_ptr<const SeekIndex>& seek_index() const;

  // Decoded samples not yet taken, interleaved. read_samples says how many the caller may take.
  [[nodiscard]] std::span<const float> samples() const;
  // Removes n samples (at most what is held) from the front of the sample buffer.
  void consume(std::size_t n);
  // Copies up to out.size() samples from the front into `out`, removes them and returns the count.
  std::size_t take(std::span<float> out);

  struct Impl;

private:
  friend Result<OxeDecoder> open_audio_decoder(const std::filesystem::path&, std::shared_ptr<const SeekIndex>);
  friend Impl& decoder_impl(OxeDecoder&);
  explicit OxeDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens a file and selects its first audio track (an attached cover picture is never chosen).
// Errors: the system's text when the file cannot be opened, "Formato no soportado: …",
// "Sin pista de audio", "Codec: …", or the text of the first seek.
[[nodiscard]] Result<OxeDecoder> open_audio_decoder(const std::filesystem::path& path,
                                                    std::shared_ptr<const SeekIndex> index = nullptr);

// Decodes until the sample buffer holds at least max_samples samples or the stream ends; returns
// min(max_samples, held). The caller removes that many from the front (consume/take); 0 means the
// track has ended. Errors "Packet: …" or "Decode: …" leave the decoder usable.
[[nodiscard]] Result<std::size_t> read_samples(OxeDecoder& d, std::size_t max_samples);

// Seeks to a time in seconds (negative or NaN is 0). With an index of more than one entry it goes
// through the index and falls back to the accurate seek; `position` is the frame really reached.
// Empties the sample buffer. Error "Seek: …".
[[nodiscard]] Status seek_decoder(OxeDecoder& d, double secs);

// Collects the entries of a seek index as decoding advances: frame 0, then every 5 seconds of
// frames that decoding has reached. A rate of 0 keeps frame 0 alone.
class SeekIndexBuilder {
public:
  explicit SeekIndexBuilder(std::uint32_t sample_rate);
  // `position` is the decoder's position after a read.
  void advance_to(std::uint64_t position);
  [[nodiscard]] SeekIndex finish() &&;

private:
  SeekIndex index_;
  std::uint64_t stride_ = 0;
  std::uint64_t next_ = 0;
};

// Decodes the whole file once and lists a frame every 5 seconds (a rate of 0 lists frame 0 only).
[[nodiscard]] Result<SeekIndex> build_seek_index(const std::filesystem::path& path);
// Compact JSON: {"sample_rate":N,"entries":[{"frame":F,"byte_offset":0},…]}; byte_offset is always 0.
[[nodiscard]] std::string serialize_seek_index(const SeekIndex& index);
// Reads the stored JSON: keys in any order, other keys ignored; missing or repeated keys, negative
// or fractional numbers, a rate beyond 32 bits or trailing text are errors.
[[nodiscard]] Result<SeekIndex> deserialize_seek_index(std::string_view json);

// The frame the index seek starts from for a target: the last entry at or before it, or the first
// entry when all lie beyond. Fails with "Índice vacío" on an empty list.
[[nodiscard]] Result<std::uint64_t> seek_index_start_frame(std::span<const SeekEntry> entries, std::uint64_t target);

// Internal acoustic fingerprint "ac:" + 16 lowercase hex digits over the first `secs` seconds,
// read from the start of the decoder; nothing when it cannot be computed.
[[nodiscard]] std::optional<std::string> compute_acoustic_fingerprint(OxeDecoder& d, double secs);

} // namespace vornix
