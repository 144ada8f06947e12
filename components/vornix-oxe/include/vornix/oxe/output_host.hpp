#pragma once

// The audio output facility: a host lists output devices and opens streams on them; a stream's
// real-time thread pulls mixed blocks from a RenderSource. Backends: "portaudio" (ALSA),
// "null", "file" and "faulty" (output_virtual.hpp), wired by one table (make_audio_host).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

// A device's default output configuration. Streams carry interleaved 32-bit floats.
struct DeviceConfig {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// One device as the host reports it. `host_index` only means something to the host that made it.
struct AudioDevice {
  std::size_t host_index = 0;
  std::optional<std::string> name; // none when the name cannot be read
  bool is_render = true;
};

// What a stream pulls. render() runs on the stream's thread; with wait == 0 (real-time streams)
// it never blocks, sleeps or takes a lock. A non-real-time driver may pass a wait to let a
// starved source catch up instead of recording silence.
class RenderSource {
public:
  virtual ~RenderSource() = default;
  // Fills all of `out` (frames × channels of the stream's configuration).
  virtual void render(std::span<float> out, std::chrono::nanoseconds wait = {}) noexcept = 0;
  // Whether some sink would produce sound now (not paused, not stopped, source not ended).
  [[nodiscard]] virtual bool playing() const noexcept = 0;
};

struct StreamOptions {
  bool exclusive = false;             // ask for the device alone (ALSA hw:), else shared/mixing
  std::uint32_t buffer_frames = 512;  // latency target in frames
};

// An open stream. Destroying it stops its thread; render() is not called after the destructor returns.
class HostStream {
public:
  virtual ~HostStream() = default;
  // True only when the device really is held exclusively.
  [[nodiscard]] virtual bool exclusive() const = 0;
  [[nodiscard]] virtual const DeviceConfig& config() const = 0;
  [[nodiscard]] virtual const std::string& device_name() const = 0;
};

class AudioHost {
public:
  virtual ~AudioHost() = default;
  [[nodiscard]] virtual std::string_view backend_name() const = 0;
  // None when the system has no default output device.
  [[nodiscard]] virtual Result<std::optional<AudioDevice>> default_output_device() = 0;
  // The render devices that offer at least one output configuration, in the host's order.
  [[nodiscard]] virtual Result<std::vector<AudioDevice>> output_devices() = 0;
  [[nodiscard]] virtual Result<DeviceConfig> default_output_config(const AudioDevice& device) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<HostStream>> open_stream(const AudioDevice& device,
                                                                       const DeviceConfig& config,
                                                                       const StreamOptions& options,
                                                                       std::shared_ptr<RenderSource> source) = 0;
  // Whether an exclusive stream on the device would hold it alone; the refusal says why.
  [[nodiscard]] virtual Status exclusive_possible(const AudioDevice& device) = 0;
  // Reads the device list anew where the host keeps one from an earlier scan (devices plugged in
  // since). A host that cannot rescan now (streams open) does it once it can.
  virtual void rescan_devices() {}
  // The devices changed in a way the host can only list once its streams are closed.
  [[nodiscard]] virtual bool rescan_waiting() { return false; }
};

struct BackendOptions {
  std::filesystem::path capture_dir; // "file": where captures are written
};

// Makes a host of a backend by name: "portaudio", "null", "file", "faulty".
[[nodiscard]] Result<std::shared_ptr<AudioHost>> make_audio_host(std::string_view backend,
                                                                 const BackendOptions& options = {});
[[nodiscard]] std::vector<std::string_view> audio_backend_names();

// Where the output facility's diagnostics go (what the sound libraries said, a fallback from
// exclusive to shared output), one line each. Standard error until the application installs its log.
void set_audio_log_sink(std::function<void(std::string_view)> sink);
void audio_log(std::string_view line);

// The process-wide host every output operation uses; PortAudio until another is installed.
// Install before the audio thread opens its output (tests install a virtual host first).
void install_audio_host(std::shared_ptr<AudioHost> host);
[[nodiscard]] std::shared_ptr<AudioHost> current_audio_host();

} // namespace vornix
