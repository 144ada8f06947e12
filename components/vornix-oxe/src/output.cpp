/*
 * Implements the playback side that callers use: sinks, opened outputs, device ids, process-wide
 * settings and switching between devices. An id is parsed, resolved against the host's device list
 * and opened as a stream that pulls from a Mixer, and sinks created on the output attach to that
 * mixer. Opening reads the exclusive flag and buffer size from the shared settings, so those must
 * be set beforehand and do not alter a stream already open. Failures travel as Result or Status
 * values, and the missing-device case is recognised by its error text.
 */
#include "vornix/oxe/output.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "mixer.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"

namespace vornix {

// The default for sources that cannot seek: it ignores the position and fails with the type's
// name. Seekable sources override it.
Status SampleSource::try_seek(double) { return fail(fmt::format("seek no soportado por {}", type_name())); }

// ---------------------------------------------------------------------------------------------
// Sinks

OutputSink::OutputSink(std::shared_ptr<SinkCore> core) : core_(std::move(core)) {}
OutputSink::OutputSink(OutputSink&&) noexcept = default;
OutputSink& OutputSink::operator=(OutputSink&& other) noexcept {
  if (this != &other) {
    // The temporary takes over the old core, and its destructor stops and detaches that sink
    // before the new core is stored.
    OutputSink gone(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

// A moved-from sink has no core and ends here at once. The other methods dereference core_ without
// a check, so such a sink may only be destroyed or assigned to.
OutputSink::~OutputSink() {
  if (!core_) return;
  // Stopping first lets a render that is waiting on a starved source of this sink give up early.
  // The mixer is held weakly, so the sink may outlive its output.
  core_->stopped.store(true);
  if (auto mixer = core_->mixer.lock()) mixer->detach(core_.get());
}

Status OutputSink::append(std::unique_ptr<SampleSource> source) {
  if (!source) return fail("sink: fuente vacía");
  if (source->channels() == 0 || source->channels() > kMaxSourceChannels)
    return fail(fmt::format("sink: {} canales no admitidos", source->channels()));
  std::lock_guard lock(core_->append_lock);
  if (core_->stopped.load()) return fail("sink lleno");
  const std::size_t n = core_->appended.load();
  // Places are not reused after a source has played, so a sink accepts 8 sources over its whole
  // life and refuses the ninth.
  if (n >= SinkCore::kMaxSources) return fail("sink lleno");
  // Built here, off the output thread: making the weights allocates.
  const auto mixer = core_->mixer.lock();
  const DeviceConfig device = mixer ? mixer->device() : DeviceConfig{};
  core_->mixes[n] = ChannelMix(source->channels(), source->channel_mask(), device.channels, 0);
  core_->sources[n] = std::move(source);
  // Published last: the render thread reads the mix and the source only after it has seen the new
  // count, so both must be complete by then.
  core_->appended.store(n + 1, std::memory_order_release);
  return {};
}

// A non-finite volume mutes the sink, since one NaN factor would spoil the sum of all sinks in the
// block. Negative values pass and invert the signal.
void OutputSink::set_volume(float linear) { core_->volume.store(std::isfinite(linear) ? linear : 0.0f); }
float OutputSink::volume() const { return core_->volume.load(); }
void OutputSink::set_speed(float factor) {
  core_->speed.store(std::isfinite(factor) && factor > 0.0f ? factor : 1.0f);
}
float OutputSink::speed() const { return core_->speed.load(); }
void OutputSink::play() { core_->paused.store(false); }
void OutputSink::pause() { core_->paused.store(true); }
bool OutputSink::is_paused() const { return core_->paused.load(); }
// Only records the request; the next render_add() of this sink carries it out. A paused sink is
// not rendered, so its skips wait until play() and empty() does not change before then.
void OutputSink::skip_one() { core_->skips.fetch_add(1, std::memory_order_release); }
// No method clears this flag, so a stopped sink stays silent for good. It keeps its slot in the
// mixer until the OutputSink is destroyed.
void OutputSink::stop() { core_->stopped.store(true); }
bool OutputSink::is_stopped() const { return core_->stopped.load(); }
bool OutputSink::empty() const {
  if (core_->stopped.load()) return true;
  return core_->current.load() >= core_->appended.load();
}
std::uint64_t OutputSink::frames_played() const { return core_->frames_played.load(); }

// ---------------------------------------------------------------------------------------------
// Outputs

namespace {
// Number of open outputs whose stream is exclusive. Being a count, it stays right while two such
// outputs overlap.
std::atomic<int> g_exclusive_outputs{0};
} // namespace

struct OxeOutput::Impl {
  std::shared_ptr<AudioHost> host; // kept alive while its stream is open
  std::shared_ptr<Mixer> mixer;
  std::unique_ptr<HostStream> stream;
  std::optional<std::string> device_id;
  bool exclusive = false;

  ~Impl() {
    stream.reset(); // no render after this
    // Lowered after the stream is closed, so exclusive_output_active() does not turn false while
    // the device is still held.
    if (exclusive) g_exclusive_outputs.fetch_sub(1);
  }
};

OxeOutput::OxeOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OxeOutput::OxeOutput(OxeOutput&&) noexcept = default;
OxeOutput& OxeOutput::operator=(OxeOutput&&) noexcept = default;
OxeOutput::~OxeOutput() = default;

const std::optional<std::string>& OxeOutput::device_id() const { return impl_->device_id; }
const std::string& OxeOutput::device_name() const { return impl_->stream->device_name(); }
DeviceConfig OxeOutput::config() const { return impl_->mixer->device(); }
bool OxeOutput::exclusive() const { return impl_->exclusive; }
float OxeOutput::peak() const { return impl_->mixer->peak(); }
std::uint64_t OxeOutput::blocks_rendered() const { return impl_->mixer->renders(); }

// The mixer shares ownership of the core, while the core refers to the mixer weakly, so the two
// form no cycle. If all 16 slots are taken, the error returns before an OutputSink exists and
// there is nothing to detach.
Result<OutputSink> OxeOutput::create_sink() {
  auto core = std::make_shared<SinkCore>();
  core->mixer = impl_->mixer;
  TRY(impl_->mixer->attach(core));
  return OutputSink(std::move(core));
}

// ---------------------------------------------------------------------------------------------
// Device ids

namespace {

constexpr std::string_view kNoDefault = "Sin dispositivo de salida predeterminado";

std::string not_found(std::string_view id) { return fmt::format("Dispositivo no encontrado: {}", id); }

} // namespace

// Blank text means the default device, "out-3" and "out-+3" mean index 3, and other text is taken
// as a name. After the "out-" prefix there is no fallback to a name: "out-", "out-3a" and a number
// too large for size_t are errors.
Result<ParsedDeviceId> parse_output_device_id(std::string_view id) {
  const std::string_view t = trim_white_space(id);
  ParsedDeviceId out{.kind = ParsedDeviceId::Kind::Default, .index = 0, .text = std::string(t)};
  if (t.empty()) return out;
  if (t.size() > 3 && t.starts_with("out-")) {
    std::string_view digits = t.substr(4);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::size_t value = 0;
    const bool all_digits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!all_digits || ec != std::errc{} || ptr != digits.data() + digits.size())
      return fail(fmt::format("ID de dispositivo inválido: {}", t));
    out.kind = ParsedDeviceId::Kind::Index;
    out.index = value;
    return out;
  }
  out.kind = ParsedDeviceId::Kind::Name;
  return out;
}

Result<std::vector<OutputDeviceInfo>> list_output_devices() {
  auto host = current_audio_host();
  // Asked for the list, the host looks again: a device plugged in since the last scan shows.
  host->rescan_devices();
  std::optional<std::string> default_name;
  if (auto def = host->default_output_device(); def && *def) default_name = (*def)->name;
  auto devices = TRY(host->output_devices());
  std::vector<OutputDeviceInfo> out;
  out.reserve(devices.size());
  // The id is the position in the host's list, so devices that cannot play are listed too; leaving
  // them out would shift the later ids. An id may point to another device after a rescan changes
  // the list.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const AudioDevice& d = devices[i];
    // The default is matched by name, so two devices sharing that name are both marked. If the
    // default cannot be read, none is marked and the listing still succeeds.
    OutputDeviceInfo info{.id = fmt::format("out-{}", i),
                          .name = d.name ? *d.name : fmt::format("Dispositivo {}", i),
                          .is_default = default_name && d.name && *default_name == *d.name};
    if (d.is_render) {
      if (auto cfg = host->default_output_config(d)) {
        info.sample_rate_hz = cfg->sample_rate;
        // A 200th of a second of audio: 240 frames at 48000 Hz. If the config cannot be read, the
        // rate and this estimate keep their initial values.
        info.estimated_buffer_frames = cfg->sample_rate / 200;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

namespace {

// The host's device an id names; `not_found_here` tells a device missing from the list apart from
// other failures.
Result<AudioDevice> resolve_device(AudioHost& host, const ParsedDeviceId& parsed, bool& not_found_here) {
  not_found_here = false;
  switch (parsed.kind) {
  case ParsedDeviceId::Kind::Default: {
    auto def = TRY(host.default_output_device());
    if (!def) return fail(std::string(kNoDefault));
    return *def;
  }
  case ParsedDeviceId::Kind::Index: {
    auto devices = TRY(host.output_devices());
    if (parsed.index >= devices.size()) {
      not_found_here = true;
      return fail(not_found(parsed.text));
    }
    return devices[parsed.index];
  }
  case ParsedDeviceId::Kind::Name: break;
  }
  auto def = host.default_output_device();
  std::optional<AudioDevice> default_device = def ? *def : std::nullopt;
  auto devices = TRY(host.output_devices());
  // The name must match exactly, and the first of several equal names wins.
  for (const auto& d : devices) {
    if (d.name && *d.name == parsed.text) return d;
  }
  // The default device may be missing from the list, so its name is tried as well before the id is
  // reported as unknown.
  if (default_device && default_device->name && *default_device->name == parsed.text) {
    // The device as the host gives it now, which may differ from the one read above.
    auto again = host.default_output_device();
    if (again && *again) return **again;
  }
  not_found_here = true;
  return fail(not_found(parsed.text));
}

} // namespace

// Turns an id into a device without opening a stream. One rescan and one retry follow, but only
// when the id was not in the list; other failures return at once.
Result<AudioDevice> open_default_output_device(std::string_view device_id) {
  auto parsed = TRY(parse_output_device_id(device_id));
  auto host = current_audio_host();
  bool unknown = false;
  auto found = resolve_device(*host, parsed, unknown);
  if (found || !unknown) return found;
  // An id the last scan did not know may be a device plugged in since.
  host->rescan_devices();
  return resolve_device(*host, parsed, unknown);
}

Status exclusive_output_possible(std::optional<std::string> device_id) {
  auto host = current_audio_host();
  // A blank id is treated like no id, so the default device is judged.
  if (device_id && trim_white_space(*device_id).empty()) device_id.reset();
  std::optional<AudioDevice> device;
  if (device_id) {
    if (auto d = open_default_output_device(*device_id)) device = std::move(*d);
  } else if (auto def = host->default_output_device(); def && *def) {
    device = std::move(**def);
  }
  // A device that cannot be resolved now is judged when it opens.
  if (!device) return {};
  return host->exclusive_possible(*device);
}

Result<OxeOutput> open_output_stream(std::optional<std::string> device_id) {
  auto host = current_audio_host();
  AudioDevice device;
  if (device_id) {
    device = TRY(open_default_output_device(*device_id));
  } else {
    auto def = TRY(host->default_output_device());
    if (!def) return fail(std::string(kNoDefault));
    device = std::move(*def);
  }
  if (!device.is_render) return fail("el dispositivo no admite reproducción");
  auto config = TRY(host->default_output_config(device));
  // The mixer takes its format from the device's default config and exists before the stream,
  // because the stream is opened with it as its source.
  auto mixer = std::make_shared<Mixer>(config);
  const StreamOptions options{.exclusive = exclusive_requested(), .buffer_frames = stored_buffer_frames()};
  auto stream = TRY(host->open_stream(device, config, options, mixer));
  auto impl = std::make_unique<OxeOutput::Impl>();
  impl->host = std::move(host);
  impl->mixer = std::move(mixer);
  // Taken from the stream rather than from the request, so the flag and the count below follow
  // what was really opened. It must be read before the stream is moved away.
  impl->exclusive = stream->exclusive();
  impl->stream = std::move(stream);
  impl->device_id = std::move(device_id);
  if (impl->exclusive) g_exclusive_outputs.fetch_add(1);
  return OxeOutput(std::move(impl));
}

// Compares the whole text with what not_found() builds from the trimmed id. Adding words to that
// error on its way here would make a missing device look like another failure and stop the
// fallback to the default.
bool is_output_device_missing(const Error& error, std::string_view device_id) {
  return error.to_string() == not_found(trim_white_space(device_id));
}

Result<OxeOutput> open_preferred_output() {
  auto preferred = preferred_output_device();
  if (preferred && trim_white_space(*preferred).empty()) preferred.reset();
  if (!preferred) return open_output_stream(std::nullopt);
  const std::string id(trim_white_space(*preferred));
  auto opened = open_output_stream(id);
  // The chosen device is gone (a USB DAC unplugged): the default device sounds meanwhile, named as
  // none, and the choice stays for the device's return. Any other failure of the device is its own.
  if (opened || !is_output_device_missing(opened.error(), id)) return opened;
  return open_output_stream(std::nullopt);
}

// With "X" chosen and open_for also "X", a listed X gives Stay and a vanished X gives Reopen. If
// open_for is something else or none, a listed X gives OpenPreferred and an unlisted one gives
// Stay. A lookup that fails for another reason does not move an output that is already on X.
PreferredOutputMove preferred_output_move(const std::optional<std::string>& open_for) {
  const auto preferred = preferred_output_device();
  const std::string_view chosen = preferred ? trim_white_space(*preferred) : std::string_view{};
  // No choice: the default device is where the output is, whichever it was when it opened.
  if (chosen.empty()) return PreferredOutputMove::Stay;
  auto parsed = parse_output_device_id(chosen);
  if (!parsed) return PreferredOutputMove::Stay;
  auto host = current_audio_host();
  host->rescan_devices();
  // Decided before the lookup, so it applies even when the output is already on the chosen device.
  if (host->rescan_waiting()) return PreferredOutputMove::Reopen;
  bool unknown = false;
  const bool listed = resolve_device(*host, *parsed, unknown).has_value();
  const bool on_chosen = open_for && trim_white_space(*open_for) == chosen;
  if (on_chosen) return !listed && unknown ? PreferredOutputMove::Reopen : PreferredOutputMove::Stay;
  return listed ? PreferredOutputMove::OpenPreferred : PreferredOutputMove::Stay;
}

// ---------------------------------------------------------------------------------------------
// Process-wide settings

namespace {

struct Settings {
  Guarded<std::optional<std::string>> preferred;
  Guarded<OutputMode> mode;
  Guarded<OutputDeviceState> device_state;
  std::atomic<bool> exclusive_requested{false};
  std::atomic<std::uint32_t> latency_override{0};
  std::atomic<std::uint32_t> buffer_frames{512};
};

// Built on first use; the language makes that first construction thread-safe.
Settings& settings() {
  static Settings s;
  return s;
}

// Runs f with the lock held, so f must not touch the same setting again. If lock() yields nothing,
// the change is silently dropped.
template <class T, class F>
void update(Guarded<T>& g, F&& f) {
  if (auto l = g.lock()) f(**l);
}

// Returns a copy, so callers hold no lock afterwards. If lock() yields nothing, they get a
// default-constructed value.
template <class T>
T copy_of(Guarded<T>& g) {
  if (auto l = g.lock()) return **l;
  return T{};
}

} // namespace

std::optional<std::string> preferred_output_device() { return copy_of(settings().preferred); }
void set_preferred_output_device(std::optional<std::string> device_id) {
  update(settings().preferred, [&](auto& v) { v = std::move(device_id); });
}

// Takes effect at the next open_output_stream(). A request without a device id also clears the
// stored choice, which leaves the default device in charge.
OutputMode set_output_mode(const OutputModeRequest& request) {
  settings().exclusive_requested.exchange(request.exclusive);
  set_preferred_output_device(request.device_id);
  OutputMode result;
  update(settings().mode, [&](OutputMode& m) {
    m.exclusive = request.exclusive;
    m.backend = request.exclusive ? "alsa_exclusive" : "alsa_shared";
    result = m;
  });
  return result;
}

OutputMode output_mode() { return copy_of(settings().mode); }
bool exclusive_output_active() { return g_exclusive_outputs.load() > 0; }
bool exclusive_requested() { return settings().exclusive_requested.load(); }
void set_latency_override_ms(std::uint32_t ms) { settings().latency_override.store(ms, std::memory_order_relaxed); }
std::uint32_t latency_override_ms() { return settings().latency_override.load(std::memory_order_relaxed); }
std::uint32_t stored_buffer_frames() { return settings().buffer_frames.load(std::memory_order_relaxed); }
OutputDeviceState output_device_state() { return copy_of(settings().device_state); }

// Calculated from the default device's sample rate, not timed: 512 frames at 48000 Hz give about
// 10.67 ms. Without a usable default device or config the answer is 12 ms, which is the neutral
// point in buffer_frames_for().
float measured_output_latency_ms() {
  auto host = current_audio_host();
  auto def = host->default_output_device();
  if (!def || !*def || !(*def)->is_render) return 12.0f;
  auto cfg = host->default_output_config(**def);
  if (!cfg) return 12.0f;
  return 512.0f / static_cast<float>(std::max<std::uint32_t>(cfg->sample_rate, 1)) * 1000.0f;
}

std::uint32_t buffer_frames_for(float measured_ms, std::uint32_t override_ms, bool exclusive, std::uint32_t sample_rate) {
  float target = 0.0f;
  if (override_ms != 0) {
    target = static_cast<float>(override_ms);
  } else {
    // The deviation from 12 ms is limited to -4 to 16 and added to a base, giving 8 to 28 ms
    // shared and 4 to 24 ms exclusive. A measured 10.67 ms at 48000 Hz becomes 512 frames shared
    // and 320 exclusive. An override, when not zero, skips this step.
    target = std::min(std::max(measured_ms - 12.0f, -4.0f), 16.0f) + (exclusive ? 8.0f : 12.0f);
  }
  const float frames = std::round(target * static_cast<float>(sample_rate) / 1000.0f);
  std::uint32_t n = 0;
  // Written as a negation so that NaN also lands here. The two range checks come before the cast,
  // which is undefined for values that do not fit.
  if (!(frames > 0.0f)) n = 0;
  else if (frames >= 4294967295.0f) n = std::numeric_limits<std::uint32_t>::max();
  else n = static_cast<std::uint32_t>(frames);
  // The limits bind overrides too: at 48000 Hz, 1 ms is 48 frames and becomes 128, and 200 ms is
  // 9600 frames and becomes 8192.
  if (n <= 128) n = 128;
  return std::min<std::uint32_t>(n, 8192);
}

// ---------------------------------------------------------------------------------------------
// Device switch

std::string_view to_string(OutputSwitchPhase phase) {
  switch (phase) {
  case OutputSwitchPhase::Idle: return "Idle";
  case OutputSwitchPhase::Draining: return "Draining";
  case OutputSwitchPhase::Detaching: return "Detaching";
  case OutputSwitchPhase::Attaching: return "Attaching";
  case OutputSwitchPhase::Reattaching: return "Reattaching";
  case OutputSwitchPhase::Rollback: return "Rollback";
  case OutputSwitchPhase::Failed: return "Failed";
  }
  return "Idle";
}

// Two buffers plus 24 ms, kept between 32 and 180. At 48000 Hz, 512 frames give 45 ms, 128 frames
// are raised to 32 ms and 8192 frames are cut to 180 ms.
std::uint32_t switch_drain_ms(std::uint32_t sample_rate, std::uint32_t buffer_frames) {
  const double ms = 2.0 * buffer_frames / std::max<std::uint32_t>(sample_rate, 1) * 1000.0 + 24.0;
  return static_cast<std::uint32_t>(std::clamp(ms, 32.0, 180.0));
}

OutputSwitchResult switch_output_device(std::optional<OxeOutput> current, std::optional<std::string> target,
                                        bool /*exclusive*/, std::uint32_t sample_rate, std::uint32_t buffer_frames) {
  auto& state = settings().device_state;
  // Kept apart from the previous id, because an output on the default device also has no id and
  // still needs a rollback.
  const bool had_output = current.has_value();
  std::optional<std::string> previous = current ? current->device_id() : std::nullopt;
  OutputSwitchResult result{.estimated_latency_ms = switch_drain_ms(sample_rate, buffer_frames)};
  update(state, [&](OutputDeviceState& s) {
    s.phase = OutputSwitchPhase::Draining;
    s.previous_device_id = previous;
    s.target_device_id = target;
    s.last_switch_error.reset();
  });
  update(state, [&](OutputDeviceState& s) { s.phase = OutputSwitchPhase::Detaching; });
  // The old output closes before the target opens, so its hold on a device cannot block the new
  // stream. The previous id was copied above because this destroys the original. Sinks of the old
  // output do not move over; the caller creates new ones on the returned output.
  current.reset();
  update(state, [&](OutputDeviceState& s) { s.phase = OutputSwitchPhase::Attaching; });
  auto opened = open_output_stream(target);
  if (opened) {
    // The choice is stored only after the device has opened, so a failed attempt does not leave
    // the target as the preferred device.
    set_preferred_output_device(target);
    update(state, [&](OutputDeviceState& s) {
      s.phase = OutputSwitchPhase::Idle;
      s.active_device_id = target;
      s.target_device_id.reset();
      s.previous_device_id.reset();
      s.last_switch_error.reset();
    });
    result.switched = true;
    result.output.emplace(std::move(*opened));
    result.device_id = std::move(target);
    return result;
  }
  const std::string e1 = opened.error().to_string();
  if (!had_output) {
    // Nothing was open before: there is no device to roll back to.
    update(state, [&](OutputDeviceState& s) {
      s.phase = OutputSwitchPhase::Failed;
      s.active_device_id.reset();
      s.last_switch_error = e1;
    });
    result.error = e1;
    return result;
  }
  update(state, [&](OutputDeviceState& s) {
    s.phase = OutputSwitchPhase::Rollback;
    s.last_switch_error = e1;
  });
  auto restored = open_output_stream(previous);
  if (restored) {
    set_preferred_output_device(previous);
    update(state, [&](OutputDeviceState& s) {
      // The phase is Failed although sound can go on: the result carries a working output on the
      // previous device, together with the error of the target.
      s.phase = OutputSwitchPhase::Failed;
      s.active_device_id = previous;
      s.last_switch_error = e1;
    });
    result.rolled_back = true;
    result.output.emplace(std::move(*restored));
    result.device_id = std::move(previous);
    result.error = e1;
    return result;
  }
  // Neither device opened, so the result has no output and the message joins both causes. The
  // preferred device is left as it was.
  std::string message = fmt::format("Apertura fallida ({}); rollback fallido ({})", e1, restored.error().to_string());
  update(state, [&](OutputDeviceState& s) {
    s.phase = OutputSwitchPhase::Failed;
    s.active_device_id.reset();
    s.last_switch_error = message;
  });
  result.error = std::move(message);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Backend object

OutputDeviceStatus OxeOutputBackend::output_status() const {
  const OutputMode mode = output_mode();
  const OutputDeviceState state = output_device_state();
  return OutputDeviceStatus{.active = exclusive_output_active(),
                            .backend = mode.backend,
                            .buffer_frames = stored_buffer_frames(),
                            .last_error = state.last_switch_error,
                            .output_device_id = preferred_output_device(),
                            .device_switching = state.switching()};
}

Result<OutputDeviceStatus> OxeOutputBackend::configure_output(const OutputModeRequest& request) const {
  // The request's own exclusive flag is used because the stored one is updated only further down.
  // The stored size is worked out for 48000 Hz; buffer_frames_for_rate() answers for other rates.
  const std::uint32_t frames =
      buffer_frames_for(measured_output_latency_ms(), latency_override_ms(), request.exclusive, 48000);
  settings().buffer_frames.store(frames, std::memory_order_relaxed);
  const OutputMode mode = set_output_mode(request);
  return OutputDeviceStatus{.active = exclusive_output_active(),
                            .backend = mode.backend,
                            .buffer_frames = frames,
                            .last_error = std::nullopt,
                            .output_device_id = request.device_id,
                            .device_switching = false};
}

std::uint32_t OxeOutputBackend::buffer_frames_for_rate(std::uint32_t sample_rate) const {
  return buffer_frames_for(measured_output_latency_ms(), latency_override_ms(), exclusive_requested(), sample_rate);
}

Status OxeOutputBackend::release_output() const { return {}; }

// Stores the choice without checking that the device exists and without touching an open output.
// The next open_preferred_output() or preferred_output_move() acts on it.
Status OxeOutputBackend::select_output_device(std::optional<std::string> device_id) const {
  set_preferred_output_device(std::move(device_id));
  return {};
}

} // namespace vornix
