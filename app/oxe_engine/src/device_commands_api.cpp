#include "vornix/oxe_engine/device_commands_api.hpp"

#include <atomic>
#include <variant>

#include "vornix/base/guarded.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/oxe_engine/channel.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/oxe_engine/spatial_stage.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace fs = std::filesystem;

namespace vornix {

namespace {

// Serialises device switches; a holder that dies by an exception poisons it for good.
Guarded<std::monostate> &device_switch_lock() {
  static Guarded<std::monostate> lock;
  return lock;
}

std::atomic<std::uint64_t> &device_switch_sequence() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence;
}

OxeStatus engine_snapshot(const DeviceCommandEnv &env) {
  return env.engine != nullptr ? env.engine->snapshot() : snapshot_engine_status();
}

OutputProfileEnv profile_env(const DeviceCommandEnv &env) {
  return OutputProfileEnv{.system_root = env.system_root, .engine = env.engine};
}

} // namespace

OutputDeviceStatus get_oxe_exclusive_mode_cmd(const OxeOutputBackend &backend) { return backend.output_status(); }

// The device's remembered profile (mode, preset, gain) applies again when it is chosen next; the change itself is
// in force either way, so a failure to remember it is logged, not answered.
namespace {
void remember_output_profile(const fs::path& data_dir, std::string_view device_id, const OutputProfileEnv& env) {
  if (auto saved = save_current_output_profile(data_dir, device_id, env); !saved)
    log_error("output_device", "no se pudo recordar el perfil de «" + std::string(device_id) + "»: " + saved.error().to_string());
}
} // namespace

Result<OutputDeviceStatus> set_oxe_exclusive_mode_cmd(const OxeOutputBackend &backend, const fs::path &data_dir,
                                                      bool enabled, std::optional<std::string> device_id,
                                                      const DeviceCommandEnv &env) {
  // A device that cannot be held alone is refused here, instead of silently playing shared.
  if (enabled) TRY(exclusive_output_possible(device_id));
  auto configured = TRY(backend.configure_output(OutputModeRequest{.device_id = device_id, .exclusive = enabled}));
  std::optional<std::string> profile_device;
  if (device_id && !trim_device_id(*device_id).empty()) profile_device = device_id;
  else profile_device = preferred_output_device();
  if (profile_device) remember_output_profile(data_dir, *profile_device, profile_env(env));
  return backend.output_status();
}

Result<std::vector<OutputDeviceInfo>> list_oxe_devices_cmd() { return list_output_devices(); }

Result<SwitchAudioDeviceResult> switch_audio_device_cmd(const OxeOutputBackend &backend, const fs::path &data_dir,
                                                        std::string_view device_id, const DeviceCommandEnv &env) {
  const Clock &clock = env.clock != nullptr ? *env.clock : system_clock();
  // The number is taken before the lock, so that a request waiting for an older switch can see that
  // a newer one came after it and give way.
  const std::uint64_t number = device_switch_sequence().fetch_add(1) + 1;
  auto lock = device_switch_lock().lock();
  if (!lock) return fail(std::string(kHotSwapPoisoned));
  if (device_switch_sequence().load() != number) return fail(std::string(kSwitchSuperseded));

  const std::string target(trim_device_id(device_id));
  // A switch that fails leaves the preference as it was.
  const std::optional<std::string> preferred_before = preferred_output_device();
  TRY(backend.select_output_device(target.empty() ? std::nullopt : std::optional<std::string>(target)));

  OxeCommand cmd{OxeCommand::SwitchDevice{.device_id = target}};
  Status sent;
  if (env.engine != nullptr) env.engine->spawn();
  else spawn_audio_engine_thread();
  // Marked before the send, so the wait below cannot read an older outcome (an earlier error)
  // before the engine has taken the message.
  const auto cell = env.engine != nullptr ? env.engine->status_cell() : process_oxe_engine().status_cell();
  if (cell) cell->update([](OxeStatus& s) { s.device_switching = true; });
  sent = env.engine != nullptr ? env.engine->send(std::move(cmd)) : send_oxe_command(std::move(cmd));
  if (!sent) {
    if (cell) cell->update([](OxeStatus& s) { s.device_switching = false; });
    set_preferred_output_device(preferred_before);
    return fail(sent.error());
  }

  const auto deadline = clock.steady() + env.switch_deadline;
  OxeStatus snap = engine_snapshot(env);
  while (snap.device_switching) {
    if (device_switch_sequence().load() != number) return fail(std::string(kSwitchSuperseded));
    if (clock.steady() >= deadline) {
      const OxeStatus fresh = engine_snapshot(env);
      return SwitchAudioDeviceResult{.success = false,
                                     .active_device_id = fresh.output_device_id,
                                     .rolled_back = false,
                                     .drain_ms = 0,
                                     .error = std::string(kSwitchTimedOut)};
    }
    clock.sleep_for(env.switch_poll);
    snap = engine_snapshot(env);
  }

  const OutputDeviceState record = output_device_state();
  // Only a rollback that reopened the previous device counts: after a double failure the record
  // still names the previous device but no device is active.
  const bool rolled_back = record.phase == OutputSwitchPhase::Failed && record.previous_device_id.has_value() &&
                           record.active_device_id.has_value();
  const bool success = !snap.last_error.has_value();
  std::optional<std::string> error = snap.last_error;
  if (success) {
    // It sounds there now; a choice that could not be kept would silently be gone at the next start.
    if (auto saved = persist_output_device(data_dir, target); !saved)
      error = std::string(kDeviceChoiceNotSaved) + saved.error().to_string();
    apply_output_device_profile(data_dir, target, profile_env(env));
  } else {
    set_preferred_output_device(preferred_before);
  }
  return SwitchAudioDeviceResult{.success = success,
                                 .active_device_id = snap.output_device_id,
                                 .rolled_back = rolled_back,
                                 .drain_ms = 0,
                                 .error = std::move(error)};
}

Status save_oxe_output_device_cmd(const fs::path &data_dir, std::string_view device_id) {
  return persist_output_device(data_dir, device_id);
}

void set_oxe_spatial_cmd(bool enabled, std::optional<std::string_view> profile, std::optional<double> width,
                         std::optional<bool> bit_perfect) {
  SpatialSettings &s = spatial_settings();
  s.enabled.store(enabled);
  s.bit_perfect.store(bit_perfect.value_or(false));
  std::uint8_t code = kSpatialOverEarOpen;
  if (profile == "over_ear_closed") code = kSpatialOverEarClosed;
  else if (profile == "in_ear") code = kSpatialInEar;
  s.profile.store(code);
  s.width.store(spatial_width_thousandths(width.value_or(0.72)));
}

void set_oxe_dsp_preset_cmd(const fs::path &data_dir, std::string_view preset, const DeviceCommandEnv &env) {
  const std::uint8_t code = dsp_preset_code(preset);
  if (env.engine != nullptr) {
    if (auto cell = env.engine->status_cell()) cell->set_preset(code);
  } else {
    set_engine_preset(code);
  }
  if (auto preferred = preferred_output_device()) remember_output_profile(data_dir, *preferred, profile_env(env));
}

} // namespace vornix
