#pragma once

// Front-end commands of the output devices and modes: list the devices, move playback to another
// device (with the engine's rollback to the previous one), choose shared or exclusive output, the
// DSP preset and the spatial settings, and remember the chosen device. Each takes what it needs of
// the application state (the output backend and the active data directory) as arguments.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/device_profiles_store.hpp"

namespace vornix {

class OxeEngine;

inline constexpr std::string_view kHotSwapPoisoned = "Mutex de hot-swap envenenado";
inline constexpr std::string_view kSwitchTimedOut = "Tiempo de espera agotado durante el cambio de dispositivo";
inline constexpr std::string_view kSwitchSuperseded = "Cambio de dispositivo superseded por uno más reciente";

// A switch that succeeded but whose choice the settings could not keep says so in `error`, after this.
inline constexpr std::string_view kDeviceChoiceNotSaved = "la elección no se pudo guardar para el próximo arranque: ";

struct SwitchAudioDeviceResult {
  bool success = false;
  std::optional<std::string> active_device_id;
  bool rolled_back = false;
  std::uint32_t drain_ms = 0; // the engine drains on its own thread; always 0 here
  std::optional<std::string> error;
  friend bool operator==(const SwitchAudioDeviceResult &, const SwitchAudioDeviceResult &) = default;
};

struct DeviceCommandEnv {
  // The engine that carries out switches and takes presets; the process's engine when null.
  OxeEngine *engine = nullptr;
  // Root of the power-supply folder for profile application.
  std::filesystem::path system_root = "/";
  // The switch's wait: polls the engine status every `switch_poll` for at most `switch_deadline`.
  const Clock *clock = nullptr;
  std::chrono::milliseconds switch_deadline{1200};
  std::chrono::milliseconds switch_poll{8};
};

[[nodiscard]] OutputDeviceStatus get_oxe_exclusive_mode_cmd(const OxeOutputBackend &backend);

// Configures the output mode (an absent id clears the preferred device), saves the current settings
// as the profile of `deviceId` or else of the preferred device (its error ignored) and answers a
// fresh output status.
[[nodiscard]] Result<OutputDeviceStatus> set_oxe_exclusive_mode_cmd(const OxeOutputBackend &backend,
                                                                    const std::filesystem::path &data_dir, bool enabled,
                                                                    std::optional<std::string> device_id,
                                                                    const DeviceCommandEnv &env = {});

[[nodiscard]] Result<std::vector<OutputDeviceInfo>> list_oxe_devices_cmd();

// Selects the trimmed id, sends SwitchDevice and waits (1.2 s at most) until the engine no longer
// reports a switch. Switches are serialised; a newer request supersedes a waiting one, which then
// answers kSwitchSuperseded. A time-out is an answer (success false), not an error. Only a switch
// that the engine reports without error persists the device and applies its profile.
[[nodiscard]] Result<SwitchAudioDeviceResult> switch_audio_device_cmd(const OxeOutputBackend &backend,
                                                                      const std::filesystem::path &data_dir,
                                                                      std::string_view device_id,
                                                                      const DeviceCommandEnv &env = {});

// Stores the trimmed id as the configuration's output device (blank clears it).
[[nodiscard]] Status save_oxe_output_device_cmd(const std::filesystem::path &data_dir, std::string_view device_id);

// Stores the spatial settings: profile "over_ear_closed" 1, "in_ear" 2 (exact spelling), else 0;
// width 0.72 when absent, cut to 0.35..1.0 and kept in thousandths; bit-perfect false when absent.
void set_oxe_spatial_cmd(bool enabled, std::optional<std::string_view> profile, std::optional<double> width,
                         std::optional<bool> bit_perfect);

// Stores the preset's code in the engine status and, when a device is preferred, saves the current
// settings as its profile (its error ignored).
void set_oxe_dsp_preset_cmd(const std::filesystem::path &data_dir, std::string_view preset,
                            const DeviceCommandEnv &env = {});

} // namespace vornix

template <> struct vornix::json::Record<vornix::OutputDeviceStatus> {
  static constexpr std::string_view name = "OutputDeviceStatus";
  static constexpr auto fields = std::tuple{json::member("active", &OutputDeviceStatus::active),
                                            json::member("backend", &OutputDeviceStatus::backend),
                                            json::member("buffer_frames", &OutputDeviceStatus::buffer_frames),
                                            json::member("last_error", &OutputDeviceStatus::last_error),
                                            json::member("output_device_id", &OutputDeviceStatus::output_device_id),
                                            json::member("device_switching", &OutputDeviceStatus::device_switching)};
};

template <> struct vornix::json::Record<vornix::OutputDeviceInfo> {
  static constexpr std::string_view name = "OutputDeviceInfo";
  static constexpr auto fields =
      std::tuple{json::member("id", &OutputDeviceInfo::id), json::member("name", &OutputDeviceInfo::name),
                 json::member("is_default", &OutputDeviceInfo::is_default),
                 json::member("sample_rate_hz", &OutputDeviceInfo::sample_rate_hz),
                 json::member("estimated_buffer_frames", &OutputDeviceInfo::estimated_buffer_frames)};
};

template <> struct vornix::json::Record<vornix::SwitchAudioDeviceResult> {
  static constexpr std::string_view name = "SwitchAudioDeviceResult";
  static constexpr auto fields = std::tuple{json::member("success", &SwitchAudioDeviceResult::success),
                                            json::member("active_device_id", &SwitchAudioDeviceResult::active_device_id),
                                            json::member("rolled_back", &SwitchAudioDeviceResult::rolled_back),
                                            json::member("drain_ms", &SwitchAudioDeviceResult::drain_ms),
                                            json::member("error", &SwitchAudioDeviceResult::error)};
};
