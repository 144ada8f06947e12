#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ffmpeg.hpp"
#include "vornix/oxe/decoder.hpp"

namespace vornix {

enum class DecodeStage { Packet, Decode };
struct DecodeFailure {
  DecodeStage stage;
  std::string text;
};

struct OxeDecoder::Impl {
  std::filesystem::path path;
  // Declared first so that it is released last: the format context reads through it.
  std::unique_ptr<av::FileIo> io;
  av::FormatPtr fmt;
  av::CodecPtr codec;
  av::PacketPtr packet;
  av::FramePtr frame;
  av::SwrPtr swr;
  int swr_format = -1;
  int swr_rate = 0;
  AVChannelLayout swr_layout{};

  AVStream* stream = nullptr;
  int stream_index = -1;
  std::uint32_t sample_rate = 44100;
  std::uint16_t channels = 2;
  std::uint64_t channel_mask = 0;
  std::optional<std::uint64_t> total_frames;
  std::string codec_name;
  bool lossless = false;
  bool walk_from_start = false; // the container's seek cannot be trusted to the sample
  std::int64_t packet_origin = 0; // timestamp of the track's first packet, where a rewind goes
  std::int64_t origin_pts = 0;    // timestamp of the first sample the track keeps: frame 0
  // The track's exact length where the container states it (an edit list, iTunSMPB): nothing beyond
  // it is handed out, whatever the codec decodes from its last packet.
  std::optional<std::uint64_t> end_frame;
  std::shared_ptr<const SeekIndex> index;

  std::vector<float> buffer; // sample buffer; samples before `head` are taken
  std::size_t head = 0;
  std::vector<float> conversion;
  std::vector<float> carry; // what a seek reached, handed out by the next read
  std::uint64_t position = 0;
  std::int64_t next_expected = 0; // frame after the last decoded one, for buffers without a timestamp
  bool position_known = true;      // false after a container seek until a timestamp is seen
  bool eof = false;
  bool draining = false;
  bool pristine = false; // opened or rewound, nothing read since: a seek to the start has nothing to do

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  [[nodiscard]] std::int64_t frame_to_ts(std::uint64_t at) const;
  // The frame a decoded buffer starts at, from its timestamp; none without one.
  [[nodiscard]] std::optional<std::int64_t> timestamp_frame(const AVFrame& f) const;
  // The next decoded buffer of the track in `frame`; false at the end (or when the budget is spent).
  std::expected<bool, DecodeFailure> next_frame(std::size_t* packet_budget);
  std::expected<std::span<const float>, std::string> convert(const AVFrame& f);
  void append(std::span<const float> s);
  // What of a decoded buffer starting at frame `start` (none: where the last one ended) belongs to the
  // track: nothing before frame 0 right after a seek to the start, nothing from end_frame on.
  [[nodiscard]] std::span<const float> kept(std::optional<std::int64_t> start, std::span<const float> s) const;
  void reset_after_seek();
  // Opens the file's container and the first audio track's codec (again, for a rewind that cannot seek).
  Status open_streams();
  Status rewind();
  Status container_seek(std::uint64_t frame_at);
  // Decodes forward from a container seek to `target`, keeping the samples from it on.
  std::expected<void, DecodeFailure> decode_to(std::uint64_t target, std::size_t* packet_budget);
  Status accurate_seek(std::uint64_t target);
  Result<std::uint64_t> seek_with_index(std::span<const SeekEntry> entries, std::uint64_t target);
};

OxeDecoder::Impl& decoder_impl(OxeDecoder& d);
std::optional<std::string> probe_hint(const std::filesystem::path& path);
std::uint64_t seek_target_frame(std::uint32_t sample_rate, double secs);

} // namespace vornix
