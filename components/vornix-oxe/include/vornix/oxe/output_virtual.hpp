#pragma once

// Virtual output hosts: "null" (paced like a device, free-running or pumped by hand), "file"
// (also writes a float WAV of exactly what each stream pulled) and "faulty" (devices that fail on
// demand). The engine cannot tell them from the real host.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/oxe/output_host.hpp"

namespace vornix {

struct VirtualDeviceInfo {
  std::string name = "Null Output";
  DeviceConfig config{};
  bool render = true;            // false: a capture device (listed by name, cannot play)
  bool exclusive_capable = true; // whether an exclusive open really gets the device alone
  bool listed = true;            // false: not enumerated (it can still be the default device)
};

enum class Pacing {
  RealTime,    // a thread renders one block per block period, like a sound card
  FreeRunning, // a thread renders as fast as sources give sound; idle while no sink plays
  Manual,      // nothing renders until pump() is called
};

struct VirtualHostOptions {
  std::vector<VirtualDeviceInfo> devices{VirtualDeviceInfo{}};
  std::optional<std::size_t> default_device = 0; // index into devices; none: no default device
  Pacing pacing = Pacing::RealTime;
  std::uint32_t block_frames = 480;
  // FreeRunning/Manual: how long a render may wait for a starved source before recording silence.
  std::chrono::milliseconds underrun_wait{2000};
  // Set for the "file" backend: each opened stream writes <capture_dir>/<n>-<device>.wav.
  std::optional<std::filesystem::path> capture_dir;
};

// What a virtual host can be made to fail, per device name (or for the host as a whole).
enum class Fault {
  Enumerate,     // output_devices() fails
  DefaultDevice, // the host reports no default device
  DeviceName,    // the device's name cannot be read
  DefaultConfig, // the device's default configuration cannot be read
  OpenStream,    // opening a stream on the device fails
};

class VirtualHost : public AudioHost {
public:
  explicit VirtualHost(VirtualHostOptions options, std::string backend_name = "null");
  ~VirtualHost() override;

  [[nodiscard]] std::string_view backend_name() const override;
  [[nodiscard]] Result<std::optional<AudioDevice>> default_output_device() override;
  [[nodiscard]] Result<std::vector<AudioDevice>> output_devices() override;
  [[nodiscard]] Result<DeviceConfig> default_output_config(const AudioDevice& device) override;
  [[nodiscard]] Result<std::unique_ptr<HostStream>> open_stream(const AudioDevice& device, const DeviceConfig& config,
                                                               const StreamOptions& options,
                                                               std::shared_ptr<RenderSource> source) override;
  [[nodiscard]] Status exclusive_possible(const AudioDevice& device) override;
  // Devices plugged in (plug) show from the next rescan on, as with a host that scans once.
  void rescan_devices() override;

  // Adds a device after start; listed after the next rescan_devices. A device of that name that was
  // unplugged comes back in its old place.
  void plug(VirtualDeviceInfo device);
  // Pulls a device out at once: no longer listed, the default no more, and no stream opens on it.
  void unplug(const std::string& name);
  [[nodiscard]] std::size_t rescans() const;

  // Manual pacing: renders `frames` frames on every open stream, on the calling thread.
  void pump(std::size_t frames);
  // Streams opened so far (closed ones included), in order.
  [[nodiscard]] std::size_t streams_opened() const;
  [[nodiscard]] std::size_t streams_open() const;
  // Capture files written so far, in the order the streams were opened ("file" backend).
  [[nodiscard]] std::vector<std::filesystem::path> captures() const;
  // Name and options of the stream opened last.
  [[nodiscard]] std::optional<std::string> last_opened_device() const;
  [[nodiscard]] std::optional<StreamOptions> last_stream_options() const;

  // Fault control (any virtual host; the "faulty" backend is one made for it). An empty device
  // name means the host as a whole (Enumerate, DefaultDevice) or every device.
  void inject(Fault fault, std::string device_name = {});
  void heal(Fault fault, std::string device_name = {});
  void heal_all();

  struct State;

private:
  std::shared_ptr<State> state_;
};

[[nodiscard]] std::shared_ptr<VirtualHost> make_null_host(VirtualHostOptions options = {});
// Requires options.capture_dir; FreeRunning unless told otherwise by the caller's options.
[[nodiscard]] std::shared_ptr<VirtualHost> make_file_host(VirtualHostOptions options);
[[nodiscard]] std::shared_ptr<VirtualHost> make_faulty_host(VirtualHostOptions options = {});

// A float WAV as the file backend writes it.
struct FloatWav {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples; // interleaved
};
[[nodiscard]] Result<FloatWav> read_float_wav(const std::filesystem::path& path);

} // namespace vornix
