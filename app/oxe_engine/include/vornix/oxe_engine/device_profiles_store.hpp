#pragma once

// Output profiles per device id, kept in "oxe-output-profiles.json" of the active data directory:
// exclusive output, DSP preset, gain with its ceiling and a ReplayGain switch. A device without a
// stored profile gets a built-in one chosen from its name the first time its profile is applied,
// and that choice is stored at once.
//
// Any thread. Every operation reads the whole file, changes it and writes it back atomically; one
// process-wide lock orders these read-change-write steps and is never held while the engine or the
// output facility is called. A damaged file is copied to "oxe-output-profiles.json.corrupt.bak"
// before it is written over; when it cannot be kept aside it is not written over at all.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

class OxeEngine;

inline constexpr std::string_view kOutputProfilesFileName = "oxe-output-profiles.json";
inline constexpr std::string_view kOutputProfilesCorruptName = "oxe-output-profiles.json.corrupt.bak";

struct OutputDeviceProfile {
  bool exclusive = false;
  std::string dsp_preset;
  float gain_linear = 1.0f;
  float limiter_ceiling = 1.0f;
  bool replaygain = false; // carried in the file; the gain computation does not consult it

  friend bool operator==(const OutputDeviceProfile &, const OutputDeviceProfile &) = default;
};

using OutputProfileMap = std::map<std::string, OutputDeviceProfile>;

// ---- pure pieces --------------------------------------------------------------------------------

// The id without surrounding (Unicode) white space.
[[nodiscard]] std::string_view trim_device_id(std::string_view id);

enum class OutputDeviceClass : std::uint8_t { Headset, Dac, Default };

// By the name with its ASCII letters lowered, first match wins: "bluetooth", "airpods", "headset",
// "hands-free" → Headset; "dac", "usb audio", "wasapi", "asio" → Dac; anything else → Default.
[[nodiscard]] OutputDeviceClass classify_output_device(std::string_view name);
[[nodiscard]] OutputDeviceProfile builtin_output_profile(OutputDeviceClass device_class);

// "transparent" 0, "vinyl_warmth" 1, "concert_hall" 2, "studio_dry" 3, any other name 0.
[[nodiscard]] std::uint8_t dsp_preset_code(std::string_view name);

// min(gain, ceiling) with a NaN passed over for the other, clamped to 0.05..1.5; 1.0 when neither is a number.
[[nodiscard]] float output_profile_gain(const OutputDeviceProfile &profile);

// Whether the mains (AC) supply feeds the machine: 0 no (on battery), 1 yes, 255 cannot tell.
enum class AcLineStatus : std::uint8_t { Offline = 0, Online = 1, Unknown = 255 };

// The AC line from <root>/sys/class/power_supply: a mains supply online gives Online; mains supplies
// that all report offline give Offline; without a mains supply that can tell, a discharging battery
// gives Offline and a charging or full one Online; else Unknown. Fails when the folder cannot be read.
[[nodiscard]] Result<AcLineStatus> read_ac_line_status(const std::filesystem::path &root);
// Exclusive output is honoured unless the machine is known to run on battery.
[[nodiscard]] bool effective_exclusive(bool wanted, const Result<AcLineStatus> &power);

// ---- the file -----------------------------------------------------------------------------------

// The profiles; a missing file is an empty map. Fails when the file exists but cannot be read or
// is not one JSON object of well-formed profiles.
[[nodiscard]] Result<OutputProfileMap> read_output_profiles(const std::filesystem::path &data_dir);
// Never fails: a missing, unreadable or damaged file counts as no profiles.
[[nodiscard]] OutputProfileMap load_output_profiles(const std::filesystem::path &data_dir);
// Pretty JSON, two-space indent, written atomically over the file.
[[nodiscard]] Status save_output_profiles(const std::filesystem::path &data_dir, const OutputProfileMap &profiles);

// ---- operations ---------------------------------------------------------------------------------

struct OutputProfileEnv {
  // Root of the power-supply folder ("/" on the machine, a fixture tree in tests).
  std::filesystem::path system_root = "/";
  // The engine that takes the preset and gain; the process's engine when null.
  OxeEngine *engine = nullptr;
};

// Applies the device's stored profile, or stores and applies its built-in one: output mode
// (exclusive only on mains power) and preferred device through set_output_mode with the id as
// given, the preset code into the engine status, and SetGain with output_profile_gain. Never fails;
// a profile that cannot be stored is still applied.
void apply_output_device_profile(const std::filesystem::path &data_dir, std::string_view device_id,
                                 const OutputProfileEnv &env = {});

// Stores the engine's current preset, the gain in force (also while stopped) and the
// exclusive-requested flag as the device's profile (ceiling 1.0, ReplayGain on). A blank id succeeds without touching the file.
[[nodiscard]] Status save_current_output_profile(const std::filesystem::path &data_dir, std::string_view device_id,
                                                 const OutputProfileEnv &env = {});

// Stores the trimmed id as the configuration's output device; a blank id clears it.
[[nodiscard]] Status persist_output_device(const std::filesystem::path &data_dir, std::string_view device_id);

} // namespace vornix

template <> struct vornix::json::Record<vornix::OutputDeviceProfile> {
  static constexpr std::string_view name = "OutputDeviceProfile";
  static constexpr auto fields = std::tuple{json::member("exclusive", &OutputDeviceProfile::exclusive),
                                            json::member("dsp_preset", &OutputDeviceProfile::dsp_preset),
                                            json::member("gain_linear", &OutputDeviceProfile::gain_linear),
                                            json::member("limiter_ceiling", &OutputDeviceProfile::limiter_ceiling),
                                            json::member("replaygain", &OutputDeviceProfile::replaygain)};
};
