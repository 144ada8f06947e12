/*
 * Plays streams without a sound card: a source is rendered into memory block by block and, when a
 * capture directory is set, written to WAV files. Each open stream is a StreamCore, driven by its
 * own thread or by calls to pump(), as the pacing decides. Devices, injected faults and counters
 * live in one State that the host shares with its streams. The State lock and a stream's lock are
 * never held together: pump() lets go of the first before rendering, and the stream's destructor
 * takes them one after the other.
 */
#include <cctype>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vornix/base/thread.hpp"
#include "vornix/oxe/output_virtual.hpp"
#include "wav.hpp"

namespace vornix {

namespace {

// One open virtual stream. Shared between its HostStream handle and the host (for pump()).
struct StreamCore {
  DeviceConfig config;
  std::string device_name;
  bool exclusive = false;
  std::shared_ptr<RenderSource> source;
  std::chrono::milliseconds underrun_wait{0};
  std::size_t block_frames = 480;

  std::mutex lock; // one render at a time; never held by a real-time path
  // Set when the handle goes away. pump() may still hold the core at that moment, and its render
  // then does nothing instead of writing to a closed file.
  bool closed = false;
  FloatWavWriter writer;
  bool capturing = false;
  // After the first failed write the source is still rendered, so playback goes on, but nothing
  // more is written and the message appears once.
  bool write_failed = false;
  std::vector<float> block;

  // Renders `frames` frames and records them. Takes `lock`.
  void render(std::size_t frames, std::chrono::nanoseconds wait) {
    std::lock_guard g(lock);
    if (closed) return;
    while (frames > 0) {
      // 1000 frames in blocks of 480 go out as 480, 480 and 40; the buffer is resized each time so
      // that the source sees exactly the frames of this block.
      const std::size_t n = std::min(frames, block_frames);
      block.resize(n * config.channels);
      source->render(block, wait);
      if (capturing && !write_failed) {
        if (auto s = writer.write(block); !s) {
          write_failed = true;
          std::fprintf(stderr, "[oxe] captura fallida: %s\n", s.error().to_string().c_str());
        }
      }
      frames -= n;
    }
  }
};

class VirtualStream final : public HostStream {
public:
  VirtualStream(std::shared_ptr<StreamCore> core, std::shared_ptr<VirtualHost::State> host)
      : core_(std::move(core)), host_(std::move(host)) {}
  ~VirtualStream() override;

  void start(Pacing pacing);
  [[nodiscard]] bool exclusive() const override { return core_->exclusive; }
  [[nodiscard]] const DeviceConfig& config() const override { return core_->config; }
  [[nodiscard]] const std::string& device_name() const override { return core_->device_name; }

private:
  std::shared_ptr<StreamCore> core_;
  std::shared_ptr<VirtualHost::State> host_;
  // Stays empty with manual pacing, where only pump() renders.
  std::jthread driver_;
};

} // namespace

// Held by shared_ptr from the host and from every stream, so a stream may outlive the VirtualHost
// that opened it and still take itself off the list. `lock` guards all the fields that change
// after construction.
struct VirtualHost::State {
  VirtualHostOptions options;
  std::string backend;
  mutable std::mutex lock;
  // An empty device name stands for every device.
  std::set<std::pair<Fault, std::string>> faults;
  // Weak, so the list does not keep a stream alive; in the order of opening.
  std::vector<std::weak_ptr<StreamCore>> streams;
  // Never goes down; it also numbers the capture files.
  std::size_t opened = 0;
  std::vector<std::filesystem::path> captures;
  std::optional<std::string> last_device;
  std::optional<StreamOptions> last_options;
  std::vector<VirtualDeviceInfo> plugged; // not seen before the next rescan
  std::set<std::size_t> gone;             // unplugged devices, by index
  std::size_t rescans = 0;

  [[nodiscard]] bool faulted(Fault f, const std::string& name) const {
    return faults.contains({f, std::string()}) || (!name.empty() && faults.contains({f, name}));
  }
};

namespace {

// The thread is joined before the stream's lock is taken: its last render needs that lock, and
// joining with it held would deadlock. Only then is the file closed. With the core still alive
// through core_, its own list entry has not expired yet and has to be found by comparison.
VirtualStream::~VirtualStream() {
  if (driver_.joinable()) {
    driver_.request_stop();
    driver_.join();
  }
  {
    std::lock_guard g(core_->lock);
    core_->closed = true;
    core_->writer.close();
  }
  std::lock_guard g(host_->lock);
  std::erase_if(host_->streams, [&](const auto& w) {
    auto s = w.lock();
    return !s || s == core_;
  });
}

void VirtualStream::start(Pacing pacing) {
  if (pacing == Pacing::Manual) return;
  // The thread holds the core and not the handle, so it never reads the VirtualStream itself.
  auto core = core_;
  auto body = [core, pacing](std::stop_token stop) {
    // 480 frames at 48000 Hz give 10 ms. A rate of 0 counts as 1 to avoid dividing by zero.
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(
        1e9 * static_cast<double>(core->block_frames) / std::max<std::uint32_t>(core->config.sample_rate, 1)));
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      if (pacing == Pacing::RealTime) {
        core->render(core->block_frames, {});
        // Deadlines add up from the start rather than from each wake-up, so late wake-ups do not
        // accumulate as drift; after a delay the next blocks follow without sleeping until the
        // schedule is met.
        next += period;
        std::this_thread::sleep_until(next);
      } else if (core->source->playing()) {
        // No sleep between blocks here: the stream runs as fast as its source can be rendered, and
        // looks every millisecond whether a stopped source plays again.
        core->render(core->block_frames, core->underrun_wait);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  };
  if (auto t = spawn_named("vornix-oxe-out", body)) driver_ = std::move(*t);
}

// Makes one path component of a device name: "USB DAC (hw:1)" becomes "USB_DAC__hw_1_". Path
// separators are replaced too, so the file stays in the capture directory. The cast is needed
// because isalnum is undefined for negative char values.
std::string sanitize(std::string_view name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_') ? c : '_';
  return out.empty() ? std::string("device") : out;
}

} // namespace

VirtualHost::VirtualHost(VirtualHostOptions options, std::string backend_name)
    : state_(std::make_shared<State>()) {
  // A block of 0 frames would keep StreamCore::render looping for ever, as `frames` would never
  // shrink.
  if (options.block_frames == 0) options.block_frames = 480;
  state_->options = std::move(options);
  state_->backend = std::move(backend_name);
}

VirtualHost::~VirtualHost() = default;

std::string_view VirtualHost::backend_name() const { return state_->backend; }

// Having no default is not an error: an index out of range, an unplugged device or the
// DefaultDevice fault all give an empty optional.
Result<std::optional<AudioDevice>> VirtualHost::default_output_device() {
  std::lock_guard g(state_->lock);
  const auto& o = state_->options;
  if (!o.default_device || *o.default_device >= o.devices.size() || state_->faulted(Fault::DefaultDevice, {}) ||
      state_->gone.contains(*o.default_device))
    return std::optional<AudioDevice>{};
  const auto& entry = o.devices[*o.default_device];
  AudioDevice d{.host_index = *o.default_device, .name = entry.name, .is_render = entry.render};
  if (state_->faulted(Fault::DeviceName, entry.name)) d.name.reset();
  return std::optional<AudioDevice>{d};
}

Result<std::vector<AudioDevice>> VirtualHost::output_devices() {
  std::lock_guard g(state_->lock);
  if (state_->faulted(Fault::Enumerate, {})) return fail("no se pudieron enumerar los dispositivos de salida");
  std::vector<AudioDevice> out;
  const auto& devices = state_->options.devices;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // Unlisted devices are only hidden here; open_stream still accepts them by index. host_index
    // is the position in options.devices, not in the returned list.
    if (!devices[i].listed || state_->gone.contains(i)) continue;
    AudioDevice d{.host_index = i, .name = devices[i].name, .is_render = devices[i].render};
    if (state_->faulted(Fault::DeviceName, devices[i].name)) d.name.reset();
    out.push_back(std::move(d));
  }
  return out;
}

Result<DeviceConfig> VirtualHost::default_output_config(const AudioDevice& device) {
  std::lock_guard g(state_->lock);
  const auto& devices = state_->options.devices;
  if (device.host_index >= devices.size()) return fail("el dispositivo ya no existe");
  const auto& entry = devices[device.host_index];
  if (!entry.render) return fail("el dispositivo no admite reproducción");
  if (state_->faulted(Fault::DefaultConfig, entry.name))
    return fail(fmt::format("configuración de salida ilegible: {}", entry.name));
  return entry.config;
}

Result<std::unique_ptr<HostStream>> VirtualHost::open_stream(const AudioDevice& device, const DeviceConfig& config,
                                                             const StreamOptions& options,
                                                             std::shared_ptr<RenderSource> source) {
  auto core = std::make_shared<StreamCore>();
  Pacing pacing = Pacing::RealTime;
  {
    std::lock_guard g(state_->lock);
    const auto& o = state_->options;
    if (device.host_index >= o.devices.size() || state_->gone.contains(device.host_index))
      return fail("el dispositivo ya no existe");
    const auto& entry = o.devices[device.host_index];
    if (!entry.render) return fail("el dispositivo no admite reproducción");
    if (state_->faulted(Fault::OpenStream, entry.name))
      return fail(fmt::format("no se pudo abrir el flujo de salida: {}", entry.name));
    core->config = config;
    core->device_name = entry.name;
    // A device that cannot be exclusive is opened shared without an error; the caller learns it
    // from HostStream::exclusive().
    core->exclusive = options.exclusive && entry.exclusive_capable;
    core->source = std::move(source);
    core->underrun_wait = o.underrun_wait;
    core->block_frames = o.block_frames;
    pacing = o.pacing;
    // The number is taken before the file is opened, so a failed capture uses one up. The third
    // stream on "DAC" writes 002-DAC.wav.
    const std::size_t n = state_->opened++;
    if (o.capture_dir) {
      auto path = *o.capture_dir / fmt::format("{:03}-{}.wav", n, sanitize(entry.name));
      TRY(core->writer.open(path, config.sample_rate, config.channels));
      core->capturing = true;
      state_->captures.push_back(std::move(path));
    }
    // Reached only once the capture file is open: a failed attempt leaves neither a list entry nor
    // a new last_device.
    state_->streams.push_back(core);
    state_->last_device = entry.name;
    state_->last_options = options;
  }
  // Built after the lock is released, since ~VirtualStream takes it.
  auto stream = std::make_unique<VirtualStream>(core, state_);
  stream->start(pacing);
  return std::unique_ptr<HostStream>(std::move(stream));
}

Status VirtualHost::exclusive_possible(const AudioDevice& device) {
  std::lock_guard g(state_->lock);
  const auto& devices = state_->options.devices;
  if (device.host_index >= devices.size()) return fail("el dispositivo ya no existe");
  if (!devices[device.host_index].exclusive_capable)
    return fail(fmt::format("Salida exclusiva no disponible en {}", devices[device.host_index].name));
  return {};
}

// A device plugged back in under the name of an unplugged one gets its old index and keeps its old
// entry; others are appended. Entries are never removed, so a host_index handed out earlier keeps
// meaning the same device.
void VirtualHost::rescan_devices() {
  std::lock_guard g(state_->lock);
  ++state_->rescans;
  auto& devices = state_->options.devices;
  for (auto& d : state_->plugged) {
    const auto back = std::find_if(state_->gone.begin(), state_->gone.end(),
                                   [&](std::size_t i) { return devices[i].name == d.name; });
    if (back != state_->gone.end()) state_->gone.erase(back);
    else devices.push_back(std::move(d));
  }
  state_->plugged.clear();
}

// Takes effect at once, without a rescan, on every device of that name. Streams already open on it
// go on rendering.
void VirtualHost::unplug(const std::string& name) {
  std::lock_guard g(state_->lock);
  const auto& devices = state_->options.devices;
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (devices[i].name == name) state_->gone.insert(i);
}

void VirtualHost::plug(VirtualDeviceInfo device) {
  std::lock_guard g(state_->lock);
  state_->plugged.push_back(std::move(device));
}

std::size_t VirtualHost::rescans() const {
  std::lock_guard g(state_->lock);
  return state_->rescans;
}

// Renders `frames` frames on each open stream, whatever the pacing. The shared pointers keep the
// cores alive while rendering runs outside the host's lock, so a slow source does not hold up
// other calls to the host.
void VirtualHost::pump(std::size_t frames) {
  std::vector<std::shared_ptr<StreamCore>> live;
  std::chrono::milliseconds wait{};
  {
    std::lock_guard g(state_->lock);
    wait = state_->options.underrun_wait;
    for (const auto& w : state_->streams)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (const auto& s : live) s->render(frames, wait);
}

std::size_t VirtualHost::streams_opened() const {
  std::lock_guard g(state_->lock);
  return state_->opened;
}

std::size_t VirtualHost::streams_open() const {
  std::lock_guard g(state_->lock);
  return static_cast<std::size_t>(
      std::count_if(state_->streams.begin(), state_->streams.end(), [](const auto& w) { return !w.expired(); }));
}

std::vector<std::filesystem::path> VirtualHost::captures() const {
  std::lock_guard g(state_->lock);
  return state_->captures;
}

std::optional<std::string> VirtualHost::last_opened_device() const {
  std::lock_guard g(state_->lock);
  return state_->last_device;
}

std::optional<StreamOptions> VirtualHost::last_stream_options() const {
  std::lock_guard g(state_->lock);
  return state_->last_options;
}

// Faults are looked up when a call is made, so streams already open are not affected. Injecting
// the same pair twice stores it once, and one heal() undoes it.
void VirtualHost::inject(Fault fault, std::string device_name) {
  std::lock_guard g(state_->lock);
  state_->faults.emplace(fault, std::move(device_name));
}

// Removes the exact pair only: after inject(f, ""), heal(f, "DAC") leaves "DAC" failing.
void VirtualHost::heal(Fault fault, std::string device_name) {
  std::lock_guard g(state_->lock);
  state_->faults.erase({fault, device_name});
}

void VirtualHost::heal_all() {
  std::lock_guard g(state_->lock);
  state_->faults.clear();
}

std::shared_ptr<VirtualHost> make_null_host(VirtualHostOptions options) {
  return std::make_shared<VirtualHost>(std::move(options), "null");
}

std::shared_ptr<VirtualHost> make_file_host(VirtualHostOptions options) {
  if (!options.capture_dir) options.capture_dir = std::filesystem::temp_directory_path();
  return std::make_shared<VirtualHost>(std::move(options), "file");
}

// Starts without faults; they come from inject().
std::shared_ptr<VirtualHost> make_faulty_host(VirtualHostOptions options) {
  return std::make_shared<VirtualHost>(std::move(options), "faulty");
}

} // namespace vornix
