#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "hosts.hpp"

namespace vornix {

namespace {

// ALSA and JACK print to the terminal by default; a scan on a machine without a sound card prints
// dozens of lines. They are counted here and summed up as one line of the audio log instead.
struct LibraryMessages {
  std::atomic<int> count{0};
  char first[320] = {};
};

LibraryMessages& library_messages() {
  static LibraryMessages m;
  return m;
}

void keep_message(const char* text) {
  auto& m = library_messages();
  if (m.count.fetch_add(1) == 0) std::snprintf(m.first, sizeof m.first, "%s", text);
}

extern "C" void alsa_message(const char* file, int line, const char* function, int, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char full[320];
  std::snprintf(full, sizeof full, "%s:%d (%s) %s", file != nullptr ? file : "?", line, function != nullptr ? function : "?",
                text);
  keep_message(full);
}

extern "C" void jack_message(const char* text) { keep_message(text != nullptr ? text : ""); }

// PortAudio brings libjack in; its printers are set through the symbols it already loaded.
void route_jack_messages() {
  using Setter = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (void* f = dlsym(RTLD_DEFAULT, name)) reinterpret_cast<Setter>(f)(&jack_message);
  }
}

// One line for what the libraries said during `what`, if they said anything.
void report_library_messages(std::string_view what) {
  auto& m = library_messages();
  const int n = m.count.exchange(0);
  if (n > 0) audio_log(fmt::format("[oxe] {}: {} mensajes de ALSA/JACK; el primero: {}", what, n, m.first));
}

// The sound cards ALSA sees now.
std::vector<int> alsa_cards() {
  std::vector<int> cards;
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) cards.push_back(card);
  return cards;
}

// PortAudio's calls are not safe to make from two threads at once; the callback never takes this.
struct PaLibrary {
  std::mutex lock;
  bool tried = false;
  PaError init_error = paNoError;
  std::size_t open_streams = 0;   // under `lock`
  bool rescan_pending = false;    // the cards changed while a stream was open
  std::vector<int> scanned_cards; // the cards of the last scan

  ~PaLibrary() {
    if (tried && init_error == paNoError) Pa_Terminate();
  }

  // Call with `lock` held.
  Status ensure(const std::lock_guard<std::mutex>& g) {
    // PortAudio lists devices once per initialisation: a new scan needs a new one, which is only
    // possible while no stream is open.
    if (tried && rescan_pending && open_streams == 0) {
      if (init_error == paNoError) Pa_Terminate();
      tried = false;
      rescan_pending = false;
    }
    if (!tried) {
      tried = true;
      snd_lib_error_set_handler(&alsa_message);
      scanned_cards = alsa_cards();
      route_jack_messages();
      init_error = Pa_Initialize();
      // A busy hw: device (held by a mixing daemon) is refused at once instead of retried.
      if (init_error == paNoError) PaAlsa_SetRetriesBusy(0);
      report_library_messages("búsqueda de dispositivos");
    }
    (void)g;
    if (init_error != paNoError) return fail(fmt::format("PortAudio: {}", Pa_GetErrorText(init_error)));
    return {};
  }

  // Call with `lock` held. A card plugged in or pulled out since the last scan asks for a new one.
  void note_card_changes(const std::lock_guard<std::mutex>&) {
    if (tried && alsa_cards() != scanned_cards) rescan_pending = true;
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
    --lib_->open_streams;
    report_library_messages("cierre de salida");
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
    ++lib_->open_streams;
    return {};
  }

  [[nodiscard]] bool exclusive() const override { return exclusive_; }
  [[nodiscard]] const DeviceConfig& config() const override { return config_; }
  [[nodiscard]] const std::string& device_name() const override { return name_; }

private:
  // Real-time thread: the mixer's render, paced by the wall clock on a device without a clock of its own.
  static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    self->source_->render(std::span<float>(static_cast<float*>(output), frames * self->config_.channels));
    self->pace(frames);
    return paContinue;
  }

  // A device that takes blocks faster than it can play them (ALSA's null and file PCMs, some network
  // sinks) would have the engine feed it as fast as the processor goes. Over each second, a stream
  // that takes half as much again as time passes, beyond its device's buffer and a quarter of a second,
  // has no clock: from then on each block waits for its time. A sound card, whose clock drifts from
  // the system's by a few parts in ten thousand at most, never comes near that.
  void pace(unsigned long frames) {
    const auto now = std::chrono::steady_clock::now();
    const double rate = std::max<std::uint32_t>(config_.sample_rate, 1);
    if (!clockless_) {
      if (!window_open_) {
        window_open_ = true;
        window_at_ = now;
        window_frames_ = 0;
        const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
        allowance_secs_ = (info != nullptr ? info->outputLatency : 0.0) + kPacingSlackSecs;
      }
      window_frames_ += frames;
      const double taken = static_cast<double>(window_frames_) / rate;
      const double elapsed = std::chrono::duration<double>(now - window_at_).count();
      if (taken <= 1.5 * elapsed + allowance_secs_) {
        if (elapsed >= 1.0) {
          window_at_ = now;
          window_frames_ = 0;
        }
        return;
      }
      clockless_ = true;
      paced_from_ = now;
      paced_frames_ = 0;
    }
    paced_frames_ += frames;
    const auto due = paced_from_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(paced_frames_) / rate));
    // Far behind (the process was stopped): count afresh rather than race to catch up.
    if (due + std::chrono::milliseconds(500) < now) {
      paced_from_ = now;
      paced_frames_ = 0;
      return;
    }
    std::this_thread::sleep_until(due);
  }

  static constexpr double kPacingSlackSecs = 0.25;
  // Callback thread only, from here on.
  bool window_open_ = false;
  std::chrono::steady_clock::time_point window_at_{};
  std::uint64_t window_frames_ = 0;
  double allowance_secs_ = 0.0;
  bool clockless_ = false;
  std::chrono::steady_clock::time_point paced_from_{};
  std::uint64_t paced_frames_ = 0;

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
    TRY(lib_->ensure(g));
    const PaDeviceIndex i = Pa_GetDefaultOutputDevice();
    if (i == paNoDevice) return std::optional<AudioDevice>{};
    return std::optional<AudioDevice>{describe(i)};
  }

  Result<std::vector<AudioDevice>> output_devices() override {
    std::lock_guard g(lib_->lock);
    TRY(lib_->ensure(g));
    return list(g);
  }

  Result<DeviceConfig> default_output_config(const AudioDevice& device) override {
    std::lock_guard g(lib_->lock);
    TRY(lib_->ensure(g));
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
    TRY(lib_->ensure(g));
    auto opened = open_locked(device, config, options, std::move(source), g);
    report_library_messages("apertura de salida");
    return opened;
  }

  Status exclusive_possible(const AudioDevice& device) override {
    std::lock_guard g(lib_->lock);
    TRY(lib_->ensure(g));
    TRY(exclusive_pick(device, g));
    return {};
  }

  void rescan_devices() override {
    std::lock_guard g(lib_->lock);
    lib_->note_card_changes(g);
  }

  bool rescan_waiting() override {
    std::lock_guard g(lib_->lock);
    return lib_->tried && lib_->rescan_pending && lib_->open_streams > 0;
  }

private:
  // Exclusive means the hw: device of the chosen device's own card, bypassing the mixing plug-ins.
  Result<std::pair<PaDeviceIndex, std::string>> exclusive_pick(const AudioDevice& device, const std::lock_guard<std::mutex>& g) {
    const auto devices = list(g);
    std::vector<std::string> names;
    std::size_t at = devices.size();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      names.push_back(devices[i].name.value_or(""));
      if (devices[i].host_index == device.host_index) at = i;
    }
    const std::string name = at < names.size() ? names[at] : device.name.value_or("");
    const auto pick = at < names.size() ? exclusive_device_for(names, at) : std::nullopt;
    if (!pick) return fail(fmt::format("Salida exclusiva no disponible en {}: no se sabe qué tarjeta hw: es la suya", name));
    return std::pair{static_cast<PaDeviceIndex>(devices[*pick].host_index), names[*pick]};
  }

  Result<std::unique_ptr<HostStream>> open_locked(const AudioDevice& device, const DeviceConfig& config,
                                                  const StreamOptions& options, std::shared_ptr<RenderSource> source,
                                                  const std::lock_guard<std::mutex>& g) {
    const auto chosen = static_cast<PaDeviceIndex>(device.host_index);
    if (options.exclusive) {
      auto pick = exclusive_pick(device, g);
      if (pick) {
        auto stream = std::make_unique<PaStreamHandle>(lib_, source, config, pick->second, true);
        auto opened = stream->open(pick->first, options.buffer_frames, g);
        if (opened) return std::unique_ptr<HostStream>(std::move(stream));
        pick = std::unexpected(opened.error());
      }
      audio_log(fmt::format("[oxe] salida exclusiva no disponible ({}); se usa la compartida", pick.error().to_string()));
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(chosen);
    auto stream = std::make_unique<PaStreamHandle>(lib_, std::move(source), config,
                                                   info != nullptr && info->name ? info->name : "", false);
    TRY(stream->open(chosen, options.buffer_frames, g));
    return std::unique_ptr<HostStream>(std::move(stream));
  }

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

namespace {

// The card and device numbers of "hw:C,D" (also "plughw:C,D", "hw:C") in a device name.
struct CardRef {
  int card = -1;
  int device = -1;
};

std::optional<CardRef> card_of(std::string_view name) {
  const std::size_t at = name.find("hw:");
  if (at == std::string_view::npos) return std::nullopt;
  CardRef ref;
  const char* p = name.data() + at + 3;
  const char* end = name.data() + name.size();
  auto [after_card, ec] = std::from_chars(p, end, ref.card);
  if (ec != std::errc{}) return std::nullopt;
  if (after_card < end && *after_card == ',') (void)std::from_chars(after_card + 1, end, ref.device);
  return ref;
}

// "HDA Intel PCH" of "HDA Intel PCH: ALC892 Analog (hw:0,0)".
std::string_view card_label(std::string_view name) {
  const std::size_t colon = name.find(": ");
  return colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon);
}

} // namespace

std::optional<std::size_t> exclusive_device_for(const std::vector<std::string>& names, std::size_t chosen) {
  if (chosen >= names.size()) return std::nullopt;
  if (is_hw(names[chosen].c_str())) return chosen;
  // Another device of the same card: by its hw: numbers, else by the card's label.
  const std::optional<CardRef> wanted = card_of(names[chosen]);
  const std::string_view label = card_label(names[chosen]);
  if (!wanted && label.empty()) return std::nullopt;
  std::optional<std::size_t> same_card;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!is_hw(names[i].c_str())) continue;
    const auto ref = card_of(names[i]);
    const bool match = wanted ? (ref && ref->card == wanted->card) : card_label(names[i]) == label;
    if (!match) continue;
    if (wanted && wanted->device >= 0 && ref->device == wanted->device) return i;
    if (!same_card) same_card = i;
  }
  return same_card;
}

std::shared_ptr<AudioHost> make_portaudio_host() { return std::make_shared<PortAudioHost>(); }

} // namespace vornix
