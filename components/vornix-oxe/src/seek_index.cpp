/*
 * Builds a table of frame positions about five seconds apart while a file is decoded from its
 * start, turns it into JSON and back, and finds the entry from which a wanted frame can be
 * reached. The builder takes growing decoder positions and gives up its table once, at the end.
 */
#include <algorithm>
#include <tuple>

#include "vornix/base/json.hpp"
#include "vornix/oxe/decoder.hpp"

namespace vornix::json {

template <>
struct Record<SeekEntry> {
  static constexpr std::string_view name = "SeekEntry";
  static constexpr auto fields =
      std::tuple{required("frame", &SeekEntry::frame), required("byte_offset", &SeekEntry::byte_offset)};
};

template <>
struct Record<SeekIndex> {
  static constexpr std::string_view name = "SeekIndex";
  static constexpr auto fields =
      std::tuple{required("sample_rate", &SeekIndex::sample_rate), required("entries", &SeekIndex::entries)};
};

} // namespace vornix::json

namespace vornix {

namespace {
constexpr double kStrideSecs = 5.0;
constexpr std::size_t kBuildChunk = 8192;
} // namespace

// Frame 0 is listed at once, so the first frame to add is one stride in: 220500 at 44100 Hz.
SeekIndexBuilder::SeekIndexBuilder(std::uint32_t sample_rate)
    : index_{.sample_rate = sample_rate, .entries = {SeekEntry{0, 0}}},
      stride_(static_cast<std::uint64_t>(static_cast<double>(sample_rate) * kStrideSecs)),
      next_(stride_) {}

void SeekIndexBuilder::advance_to(std::uint64_t position) {
  // A stride of 0 would list every frame forever.
  if (stride_ == 0) return;
  // One step can pass several marks. With a stride of 5000, going from 8192 to 16384 adds 10000
  // and 15000.
  while (next_ != 0 && position >= next_) {
    index_.entries.push_back(SeekEntry{next_, 0});
    // 0 marks that the next frame would not fit in 64 bits; the loop then adds nothing more.
    next_ = next_ > UINT64_MAX - stride_ ? 0 : next_ + stride_;
  }
}

SeekIndex SeekIndexBuilder::finish() && { return std::move(index_); }

Result<SeekIndex> build_seek_index(const std::filesystem::path& path) {
  auto d = TRY(open_audio_decoder(path));
  TRY(seek_decoder(d, 0.0));
  SeekIndexBuilder builder(d.sample_rate());
  for (;;) {
    auto n = TRY(read_samples(d, kBuildChunk));
    if (n == 0) break;
    d.consume(n);
    builder.advance_to(d.position());
  }
  return std::move(builder).finish();
}

std::string serialize_seek_index(const SeekIndex& index) {
  json::Writer w;
  w.begin_object();
  w.key("sample_rate");
  w.uinteger(index.sample_rate);
  w.key("entries");
  w.begin_array();
  for (const auto& e : index.entries) {
    w.begin_object();
    w.key("frame");
    w.uinteger(e.frame);
    w.key("byte_offset");
    w.uinteger(0); // no seek reads it; the stored form always says 0
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<SeekIndex> deserialize_seek_index(std::string_view text) { return json::from_text<SeekIndex>(text); }

// The last entry not past the target wins, so entries must be in rising order. With 0, 220500 and
// 441000, target 300000 gives 220500; a target before the first entry gives that first entry.
Result<std::uint64_t> seek_index_start_frame(std::span<const SeekEntry> entries, std::uint64_t target) {
  if (entries.empty()) return fail("Índice vacío");
  std::uint64_t start = entries.front().frame;
  for (const auto& e : entries) {
    if (e.frame <= target) start = e.frame;
  }
  return start;
}

} // namespace vornix
