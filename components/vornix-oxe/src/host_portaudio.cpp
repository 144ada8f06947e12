#include <portaudio.h>
#include <pa_linux_alsa.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "hosts.hpp"

namespace vornix {

namespace {

// PortAudio's calls are not safe to make from two threads at once; the callback never takes this.
struct PaLibrary {
  std::mutex lock;
  bool tried = false;
  PaError init_error = paNoError;

  ~PaLibrary() {
    if (tried && init_error == paNoError) Pa_Terminate();
  }

  // Call with `lock` held.
  Status ensure(const std::lock_guard<std::mutex>&) {
    if (!tried) {
      tried = true;
      init_error = Pa_Initialize();
      // A busy hw: device (held by a mixing daemon) is refused at once instead of retried.
      if (init_error == paNoError) PaAlsa_SetRetriesBusy(0);
    }
    if (init_error != paNoError) return fail(fmt::format("PortAudio: {}", Pa_GetErrorText(init_error)));
    return {};
  }
};

bool is_hw(const char* name) { return name != nullptr && std::string_view(name).find("(hw:") != std::string_view::npos; }

class PaStreamHandle final : public HostStream {
public:
  PaStreamHandle(std::shared_ptr<PaLibrary> lib, std::shared_ptr<RenderSource> source, DeviceConfig config,
                 std::string name, bool exclusive)
      : lib_(std::move(lib)), source_(std::move(source)), config_(config), name_(std::move(name)),
        exclusive_(exclusive) {}
  ~PaStreamHandle() override {
    if (stream_ == nullptr) return;
    std::lock_guard g(lib_->lock);
    Pa_StopStream(stream_); // returns once the callback has finished
    Pa_CloseStream(stream_);
  }

  Status open(PaDeviceIndex index, std::uint32_t buffer_frames, const std::lock_guard<std::mutex>&) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    PaStreamParameters out{};
    out.device = index;
    out.channelCount = config_.channels;
    out.sampleFormat = paFloat32;
    const double wanted = static_cast<double>(buffer_frames) / std::max<std::uint32_t>(config_.sample_rate, 1);
    out.suggestedLatency = info != nullptr ? std::max(wanted, info->defaultLowOutputLatency) : wanted;
    PaError e = Pa_OpenStream(&stream_, nullptr, &out, config_.sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                              &PaStreamHandle::callback, this);
    if (e != paNoError) {
      stream_ = nullptr;
      return fail(fmt::format("PortAudio: {}", Pa_GetErrorText(e)));
    }
    e = Pa_StartStream(stream_);
    if (e != paNoError) {
      Pa_CloseStream(stream_);
      stream_ = nullptr;
      return fail(fmt::format("PortAudio: {}", Pa_GetErrorText(e)));
    }
    return {};
  }

  [[nodiscard]] bool exclusive() const override { return exclusive_; }
  [[nodiscard]] const DeviceConfig& config() const override { return config_; }
  [[nodiscard]] const std::string& device_name() const override { return name_; }

private:
  // Real-time thread: the mixer's render only.
  static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    self->source_->render(std::span<float>(static_cast<float*>(output), frames * self->config_.channels));
    return paContinue;
  }

  std::shared_ptr<PaLibrary> lib_;
  std::shared_ptr<RenderSource> source_;
  DeviceConfig config_;
  std::string name_;
  bool exclusive_;
  PaStream* stream_ = nullptr;
};

class PortAudioHost final : public AudioHost {
public:
  PortAudioHost() : lib_(std::make_shared<PaLibrary>()) {}

  [[nodiscard]] std::string_view backend_name() const override { return "portaudio"; }

  Result<std::optional<AudioDevice>> default_output_device() override {
    std::lock_guard g(lib_->lock);
    if (auto s = lib_->ensure(g); !s) return std::unexpected(s.error());
    const PaDeviceIndex i = Pa_GetDefaultOutputDevice();
    if (i == paNoDevice) return std::optional<AudioDevice>{};
    return std::optional<AudioDevice>{describe(i)};
  }

  Result<std::vector<AudioDevice>> output_devices() override {
    std::lock_guard g(lib_->lock);
    if (auto s = lib_->ensure(g); !s) return std::unexpected(s.error());
    return list(g);
  }

  Result<DeviceConfig> default_output_config(const AudioDevice& device) override {
    std::lock_guard g(lib_->lock);
    if (auto s = lib_->ensure(g); !s) return std::unexpected(s.error());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device.host_index));
    if (info == nullptr) return fail("PortAudio: dispositivo desconocido");
    if (info->maxOutputChannels <= 0) return fail("el dispositivo no admite reproducción");
    const double rate = info->defaultSampleRate > 0 ? info->defaultSampleRate : 48000.0;
    return DeviceConfig{.sample_rate = static_cast<std::uint32_t>(rate),
                        .channels = static_cast<std::uint16_t>(std::min(info->maxOutputChannels, 2))};
  }

  Result<std::unique_ptr<HostStream>> open_stream(const AudioDevice& device, const DeviceConfig& config,
                                                  const StreamOptions& options,
                                                  std::shared_ptr<RenderSource> source) override {
    std::lock_guard g(lib_->lock);
    if (auto s = lib_->ensure(g); !s) return std::unexpected(s.error());
    const auto chosen = static_cast<PaDeviceIndex>(device.host_index);
    if (options.exclusive) {
      // Exclusive means the hw: device itself, bypassing the mixing plug-ins.
      const auto devices = list(g);
      std::vector<std::string> names;
      std::size_t at = devices.size();
      for (std::size_t i = 0; i < devices.size(); ++i) {
        names.push_back(devices[i].name.value_or(""));
        if (devices[i].host_index == device.host_index) at = i;
      }
      if (at < devices.size()) {
        if (auto pick = exclusive_device_for(names, at)) {
          const auto hw = static_cast<PaDeviceIndex>(devices[*pick].host_index);
          auto stream = std::make_unique<PaStreamHandle>(lib_, source, config, names[*pick], true);
          auto opened = stream->open(hw, options.buffer_frames, g);
          if (opened) return std::unique_ptr<HostStream>(std::move(stream));
          std::fprintf(stderr, "[oxe] salida exclusiva no disponible (%s); se usa la compartida\n",
                       opened.error().to_string().c_str());
        }
      }
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(chosen);
    auto stream = std::make_unique<PaStreamHandle>(lib_, std::move(source), config,
                                                   info != nullptr && info->name ? info->name : "", false);
    if (auto s = stream->open(chosen, options.buffer_frames, g); !s) return std::unexpected(s.error());
    return std::unique_ptr<HostStream>(std::move(stream));
  }

private:
  static AudioDevice describe(PaDeviceIndex i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    AudioDevice d{.host_index = static_cast<std::size_t>(i), .name = std::nullopt, .is_render = false};
    if (info != nullptr) {
      if (info->name != nullptr) d.name = info->name;
      d.is_render = info->maxOutputChannels > 0;
    }
    return d;
  }

  static std::vector<AudioDevice> list(const std::lock_guard<std::mutex>&) {
    std::vector<AudioDevice> out;
    const PaHostApiIndex api = Pa_GetDefaultHostApi();
    const PaHostApiInfo* api_info = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
    if (api_info == nullptr) return out;
    for (int k = 0; k < api_info->deviceCount; ++k) {
      const PaDeviceIndex i = Pa_HostApiDeviceIndexToDeviceIndex(api, k);
      const PaDeviceInfo* info = i >= 0 ? Pa_GetDeviceInfo(i) : nullptr;
      if (info != nullptr && info->maxOutputChannels > 0) out.push_back(describe(i));
    }
    return out;
  }

  std::shared_ptr<PaLibrary> lib_;
};

} // namespace

std::optional<std::size_t> exclusive_device_for(const std::vector<std::string>& names, std::size_t chosen) {
  if (chosen < names.size() && is_hw(names[chosen].c_str())) return chosen;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (is_hw(names[i].c_str())) return i;
  return std::nullopt;
}

std::shared_ptr<AudioHost> make_portaudio_host() { return std::make_shared<PortAudioHost>(); }

} // namespace vornix
