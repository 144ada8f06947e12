#pragma once

// What the engine's sources report outside themselves. The hooks run on the output's real-time
// thread inside pull(): they must return at once and never wait for a lock.

#include <cstdint>
#include <functional>
#include <span>

#include "vornix/base/clock.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/dsp_presets.hpp"
#include "vornix/oxe_engine/sound_profile.hpp"
#include "vornix/oxe_engine/spatial_stage.hpp"

namespace vornix {

struct SourceHooks {
  // Every produced block, with the source's rate and channels (the LAN stream's tap); lan_stream_tap
  // when empty.
  std::function<void(std::span<const float> block, std::uint32_t rate, std::uint16_t channels)> sample_tap;
  // Once, when the first block after a seek is produced: the seek's request time and the wall time
  // of that block (ns since the epoch). Nothing is reported when empty.
  std::function<void(std::uint64_t requested_at_unix_ns, std::uint64_t produced_at_unix_ns)> seek_latency;
  // Once, when the source hands its first samples to the output: the wall time of that block (ns
  // since the epoch). Nothing is reported when empty.
  std::function<void(std::uint64_t produced_at_unix_ns)> first_audio;
  const SpatialSettings* spatial = nullptr; // spatial_settings() when null
  const Clock* clock = nullptr;             // system_clock() when null
};

// Largest block a source processes at once; a pull asking for more is served in several blocks.
inline constexpr std::size_t kSourceBlockSamples = 1024;

// The memories a source's processing carries from sample to sample. When one source takes over from
// another in the middle of a stream (the next track of an album), it starts from where the other
// left them, so the stream's filters run on without a step.
// The sound profile's filters and limiter go on too: the next track, when its profile is the same,
// continues them sample for sample; with another one it glides from them.
struct SourceCarry {
  DspMemory dsp;
  SpatialState spatial;
  SoundProcessor sound;
};

// A source of the engine that can hand its memories on and take them over. Output thread.
class EngineSource : public SampleSource {
public:
  [[nodiscard]] virtual SourceCarry carry() const = 0;
  virtual void adopt(const SourceCarry& carry) = 0;
};

// The output format the engine's sources produce: the layout of the stream they are part of.
struct StreamFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t mask = 0;
  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

} // namespace vornix
