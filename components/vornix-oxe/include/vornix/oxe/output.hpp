#pragma once

// Output devices, the engine's output with its sinks, the sample-source interface that the
// engine's sources implement, the process-wide output settings and OxeOutputBackend.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/oxe/output_host.hpp"

namespace vornix {

// ---------------------------------------------------------------------------------------------
// Sample sources

// What pull() produced: `samples` interleaved samples at the front of the span; `ended` once the
// source has nothing more to give, ever. Fewer samples than asked without `ended` is an underrun:
// the sink plays silence for the rest of the block and asks again next block.
struct PullResult {
  std::size_t samples = 0;
  bool ended = false;
};

// Implemented by the engine's sources. The sink pulls blocks on the output's real-time thread,
// one call at a time per source: pull() returns at once, never sleeps, never waits for a lock and
// does no per-sample work under a mutex. channels() and channel_mask() are read when the source is
// appended, sample_rate() when it becomes current; the sink converts rate and channel layout to the
// device's, folding surround layouts down.
class SampleSource {
public:
  virtual ~SampleSource() = default;
  // Fills the front of `out`; out.size() is a whole number of frames. Return whole frames.
  [[nodiscard]] virtual PullResult pull(std::span<float> out) = 0;
  [[nodiscard]] virtual std::uint16_t channels() const = 0;
  [[nodiscard]] virtual std::uint32_t sample_rate() const = 0;
  // The layout of the channels as an FFmpeg channel mask; 0, the usual one for the count.
  [[nodiscard]] virtual std::uint64_t channel_mask() const { return 0; }
  [[nodiscard]] virtual std::optional<double> total_duration() const { return std::nullopt; }
  // Names the source type in the refusal of try_seek.
  [[nodiscard]] virtual std::string_view type_name() const { return "SampleSource"; }
  // Sources of the engine do not seek; the engine replaces them instead.
  [[nodiscard]] virtual Status try_seek(double secs);
};

// ---------------------------------------------------------------------------------------------
// Sinks and outputs

struct SinkCore; // shared between a sink handle and its output's mixer

// A sink plays the sources appended to it, one after the other, at its volume and speed.
// Move-only; dropping it stops its sound at once (nothing is drained). Controls are atomics read
// by the output thread once per block: any thread may call them.
class OutputSink {
public:
  OutputSink(OutputSink&&) noexcept;
  OutputSink& operator=(OutputSink&&) noexcept;
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  ~OutputSink();

  // Queues a source; fails with "sink lleno" beyond 8 queued sources and after stop().
  [[nodiscard]] Status append(std::unique_ptr<SampleSource> source);
  void set_volume(float linear); // non-finite values count as 0
  [[nodiscard]] float volume() const;
  void set_speed(float factor);  // the source's rate times the factor; non-finite or <= 0 counts as 1
  [[nodiscard]] float speed() const;
  void play();
  void pause();
  [[nodiscard]] bool is_paused() const;
  // Ends the current source and goes on with the next one.
  void skip_one();
  // Ends every source; the sink stays silent from the next block on.
  void stop();
  [[nodiscard]] bool is_stopped() const;
  // Every appended source has ended (or been skipped), or the sink was stopped.
  [[nodiscard]] bool empty() const;
  // Frames of the device the sink has filled with its sources' sound (underrun gaps excluded).
  [[nodiscard]] std::uint64_t frames_played() const;

private:
  friend class OxeOutput;
  explicit OutputSink(std::shared_ptr<SinkCore> core);
  std::shared_ptr<SinkCore> core_;
};

// An opened output: the stream on a device and the play handle sinks are made on. Move-only;
// releasing it closes the stream (sinks still held go silent).
class OxeOutput {
public:
  OxeOutput(OxeOutput&&) noexcept;
  OxeOutput& operator=(OxeOutput&&) noexcept;
  OxeOutput(const OxeOutput&) = delete;
  OxeOutput& operator=(const OxeOutput&) = delete;
  ~OxeOutput();

  // The id it was opened for, unchanged; none for the default device.
  [[nodiscard]] const std::optional<std::string>& device_id() const;
  [[nodiscard]] const std::string& device_name() const;
  [[nodiscard]] DeviceConfig config() const;
  // True only when the stream really holds the device alone.
  [[nodiscard]] bool exclusive() const;
  // A new sink on this output, playing (not paused), volume 1.
  [[nodiscard]] Result<OutputSink> create_sink();
  // Largest magnitude of the last rendered block, 0..1+ (the engine reports it as output peak).
  [[nodiscard]] float peak() const;
  // Number of blocks rendered so far.
  [[nodiscard]] std::uint64_t blocks_rendered() const;

  struct Impl;

private:
  friend Result<OxeOutput> open_output_stream(std::optional<std::string> device_id);
  explicit OxeOutput(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Devices

struct OutputDeviceInfo {
  std::string id;   // "out-N"
  std::string name; // "Dispositivo N" when the name cannot be read
  bool is_default = false;
  std::optional<std::uint32_t> sample_rate_hz;
  std::optional<std::uint32_t> estimated_buffer_frames; // rate / 200
  friend bool operator==(const OutputDeviceInfo&, const OutputDeviceInfo&) = default;
};

// What a device id names after trimming: the default device, an index ("out-N", "out-+N") or a name.
struct ParsedDeviceId {
  enum class Kind { Default, Index, Name } kind = Kind::Default;
  std::size_t index = 0;
  std::string text; // the trimmed id
};
// Fails with "ID de dispositivo inválido: <trimmed>" for "out-" ids that are not an index.
[[nodiscard]] Result<ParsedDeviceId> parse_output_device_id(std::string_view id);

[[nodiscard]] Result<std::vector<OutputDeviceInfo>> list_output_devices();
// Resolves an id to the host's device. "Sin dispositivo de salida predeterminado",
// "ID de dispositivo inválido: …", "Dispositivo no encontrado: …" or the host's text.
[[nodiscard]] Result<AudioDevice> open_default_output_device(std::string_view device_id);
// Opens a stream on the device (default without an id). Exclusive mode (the exclusive-requested
// flag) asks the host for the device alone and falls back to shared when it cannot have it.
[[nodiscard]] Result<OxeOutput> open_output_stream(std::optional<std::string> device_id);
// Whether an exclusive open of the device (default without an id) would hold it alone; the
// host's refusal text otherwise. A device that cannot be resolved now is not refused.
[[nodiscard]] Status exclusive_output_possible(std::optional<std::string> device_id);
// Whether an open's error says the device is not connected (as opposed to a device that is there and fails).
[[nodiscard]] bool is_output_device_missing(const Error& error, std::string_view device_id);
// The preferred device, or the default one (device_id none) while the preferred one is not connected.
[[nodiscard]] Result<OxeOutput> open_preferred_output();

// What an output opened for `open_for` (its device_id) is to do for the preferred device: stay; open the
// preferred device beside it and move there (it is connected again, or it was chosen since); or close
// and open the preferred output again (its own device is gone, or the host can only look at its
// devices again with its streams closed).
enum class PreferredOutputMove : std::uint8_t { Stay, OpenPreferred, Reopen };
[[nodiscard]] PreferredOutputMove preferred_output_move(const std::optional<std::string>& open_for);

// ---------------------------------------------------------------------------------------------
// Device switch

// Phases of a switch; a switch is in progress from Draining to Rollback. Reattaching is never set.
enum class OutputSwitchPhase : std::uint8_t {
  Idle = 0,
  Draining = 1,
  Detaching = 2,
  Attaching = 3,
  Reattaching = 4,
  Rollback = 5,
  Failed = 6,
};
[[nodiscard]] std::string_view to_string(OutputSwitchPhase phase);

struct OutputDeviceState {
  std::optional<std::string> active_device_id;
  std::optional<std::string> target_device_id;
  std::optional<std::string> previous_device_id;
  std::optional<std::string> last_switch_error;
  OutputSwitchPhase phase = OutputSwitchPhase::Idle;
  [[nodiscard]] bool switching() const {
    return phase >= OutputSwitchPhase::Draining && phase <= OutputSwitchPhase::Rollback;
  }
};

struct OutputSwitchResult {
  bool switched = false;
  bool rolled_back = false;
  std::optional<OxeOutput> output;
  std::optional<std::string> device_id;
  std::optional<std::string> error;
  std::uint32_t estimated_latency_ms = 0;
};

// 2 × frames / max(rate, 1) × 1000 + 24, within 32..180, truncated.
[[nodiscard]] std::uint32_t switch_drain_ms(std::uint32_t sample_rate, std::uint32_t buffer_frames);
// Closes `current`, opens the target, and on failure reopens the previous device; without a
// current output a failure has nothing to roll back to. The exclusive flag is not used (the
// exclusive-requested flag decides).
[[nodiscard]] OutputSwitchResult switch_output_device(std::optional<OxeOutput> current,
                                                      std::optional<std::string> target_device_id, bool exclusive,
                                                      std::uint32_t sample_rate, std::uint32_t buffer_frames);
[[nodiscard]] OutputDeviceState output_device_state();

// ---------------------------------------------------------------------------------------------
// Process-wide output settings (any thread)

struct OutputMode {
  std::optional<std::string> backend; // "alsa_exclusive" / "alsa_shared"; none before any set
  bool exclusive = false;             // the requested mode
  friend bool operator==(const OutputMode&, const OutputMode&) = default;
};
struct OutputModeRequest {
  std::optional<std::string> device_id;
  bool exclusive = false;
};

[[nodiscard]] std::optional<std::string> preferred_output_device();
void set_preferred_output_device(std::optional<std::string> device_id);
OutputMode set_output_mode(const OutputModeRequest& request);
[[nodiscard]] OutputMode output_mode();
// True only while an open output really holds its device exclusively (the engine's exclusive_active).
[[nodiscard]] bool exclusive_output_active();

[[nodiscard]] bool exclusive_requested();
void set_latency_override_ms(std::uint32_t ms); // 0: no override
[[nodiscard]] std::uint32_t latency_override_ms();
[[nodiscard]] std::uint32_t stored_buffer_frames(); // 512 until configure_output runs

// 512 frames at the default device's rate, in ms; 12.0 without a readable default device.
[[nodiscard]] float measured_output_latency_ms();
// The latency rule, pure: override, else clamp(measured − 12, −4, 16) + (8 exclusive | 12 shared);
// frames = round(target × rate / 1000) raised to 128, cut to 8192.
[[nodiscard]] std::uint32_t buffer_frames_for(float measured_ms, std::uint32_t override_ms, bool exclusive,
                                              std::uint32_t sample_rate);

// ---------------------------------------------------------------------------------------------
// The backend object of the device and mode commands

struct OutputDeviceStatus {
  bool active = false; // an open output really holds its device exclusively
  std::optional<std::string> backend;
  std::optional<std::uint32_t> buffer_frames;
  std::optional<std::string> last_error;
  std::optional<std::string> output_device_id;
  bool device_switching = false;
  friend bool operator==(const OutputDeviceStatus&, const OutputDeviceStatus&) = default;
};

// Stateless: every operation works on the process-wide records.
class OxeOutputBackend {
public:
  [[nodiscard]] OutputDeviceStatus output_status() const;
  [[nodiscard]] Result<OutputDeviceStatus> configure_output(const OutputModeRequest& request) const;
  [[nodiscard]] std::uint32_t buffer_frames_for_rate(std::uint32_t sample_rate) const;
  // Nothing to release: outputs belong to the audio thread.
  [[nodiscard]] Status release_output() const;
  [[nodiscard]] Status select_output_device(std::optional<std::string> device_id) const;
};

} // namespace vornix
