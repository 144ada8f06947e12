/*
 * Keeps one output profile per device in a JSON file and applies it to the engine. Applying looks
 * up the trimmed device id; when nothing is stored it picks a built-in profile from the device's
 * name and stores that, then passes on output mode, preset and gain. Inserts re-read the whole map
 * under one process-wide mutex before writing it back, so inserts from several threads do not lose
 * each other's entries. Text that does not parse is copied aside before an insert replaces it.
 */
#include "vornix/oxe_engine/device_profiles_store.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/config/config.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/channel.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace fs = std::filesystem;

namespace vornix {

namespace {

// Orders the read-change-write steps of the profile file inside this process.
std::mutex &profiles_file_mutex() {
  static std::mutex m;
  return m;
}

// Length of the white-space code point at the front of `s`, 0 when there is none.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  for (std::string_view seq : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                               "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (auto n = is(seq)) return n;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3; // U+2000..U+200A
  return 0;
}

// Tries tails of one to three bytes and accepts one only when a single white-space sequence fills
// it exactly. For text ending in E3 80 80 the one-byte and two-byte tails give 0 and the
// three-byte tail gives 3, so the character is removed whole.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n) {
    auto tail = s.substr(s.size() - n);
    if (leading_space(tail) == n) return n;
  }
  return 0;
}

// What reading the file found: its profiles, or a damaged text to keep aside before writing over it.
struct FileRead {
  OutputProfileMap profiles;
  std::optional<std::string> damaged_text;
  std::optional<Error> unreadable;
};

// Sorts the outcome into cases the caller can tell apart: a missing file gives an empty map with
// nothing else set, any other read error sets unreadable, and text that does not parse comes back
// in damaged_text. The map is filled only when parsing succeeded.
FileRead read_file(const fs::path &data_dir) {
  FileRead out;
  const fs::path path = data_dir / kOutputProfilesFileName;
  auto bytes = real_file_ops().read_file(path);
  if (!bytes) {
    if (!bytes.error().not_found()) out.unreadable = bytes.error();
    return out;
  }
  std::string text(bytes->begin(), bytes->end());
  auto parsed = json::from_text<OutputProfileMap>(text);
  if (parsed) out.profiles = std::move(*parsed);
  else out.damaged_text = std::move(text);
  return out;
}

// Writes the map over a file that read as `read`: a damaged file is first kept aside, an unreadable
// one is left alone. The caller holds profiles_file_mutex.
Status write_over(const fs::path &data_dir, const FileRead &read, const OutputProfileMap &profiles) {
  if (read.unreadable) return fail(Error(*read.unreadable).context("perfiles de salida ilegibles; no se sobrescriben"));
  if (read.damaged_text) {
    auto kept = write_json_atomic(data_dir / kOutputProfilesCorruptName, *read.damaged_text);
    // Returning before the save means a failed copy does not cost the damaged original.
    if (!kept) return fail(std::move(kept.error()).context("perfiles de salida dañados; no se pudo guardar copia"));
    log_error("oxe_output_profiles", fmt::format("{} dañado; copia en {}", kOutputProfilesFileName,
                                                 kOutputProfilesCorruptName));
  }
  return save_output_profiles(data_dir, profiles);
}

// The read happens inside the lock, so the map written back includes what another thread stored
// just before. With replace false an existing key is kept, nothing is written and the call still
// succeeds. After a damaged read the map starts empty, so the new file holds just this entry.
Status insert_profile(const fs::path &data_dir, const std::string &key, const OutputDeviceProfile &profile,
                      bool replace) {
  std::lock_guard g(profiles_file_mutex());
  FileRead read = read_file(data_dir);
  if (!replace && read.profiles.contains(key)) return {};
  read.profiles.insert_or_assign(key, profile);
  return write_over(data_dir, read, read.profiles);
}

OutputDeviceProfile builtin_for_device(std::string_view device_id) {
  // Stays empty when the list cannot be read or no device matches, and classification then yields
  // Default.
  std::string name;
  if (auto devices = list_output_devices()) {
    // A device is chosen by its name as well as by its position.
    auto it = std::find_if(devices->begin(), devices->end(),
                           [&](const OutputDeviceInfo& d) { return d.id == device_id || d.name == device_id; });
    if (it != devices->end()) name = it->name;
  }
  return builtin_output_profile(classify_output_device(name));
}

} // namespace

// The result is a view into the caller's storage and must not outlive it; code that keeps the id
// as a map key copies it into a std::string first.
std::string_view trim_device_id(std::string_view id) {
  while (auto n = leading_space(id)) id.remove_prefix(n);
  while (auto n = trailing_space(id)) id.remove_suffix(n);
  return id;
}

// Substrings are matched in lower case, headset words first. A name with both "headset" and "usb
// audio" becomes Headset and so does not get the exclusive mode of the Dac profile.
OutputDeviceClass classify_output_device(std::string_view name) {
  const std::string lower = ascii_lower(name);
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("bluetooth") || has("airpods") || has("headset") || has("hands-free")) return OutputDeviceClass::Headset;
  if (has("dac") || has("usb audio") || has("wasapi") || has("asio")) return OutputDeviceClass::Dac;
  return OutputDeviceClass::Default;
}

OutputDeviceProfile builtin_output_profile(OutputDeviceClass device_class) {
  switch (device_class) {
  case OutputDeviceClass::Headset:
    return {.exclusive = false, .dsp_preset = "vinyl_warmth", .gain_linear = 0.82f, .limiter_ceiling = 0.9f, .replaygain = true};
  case OutputDeviceClass::Dac:
    return {.exclusive = true, .dsp_preset = "transparent", .gain_linear = 1.0f, .limiter_ceiling = 1.0f, .replaygain = true};
  case OutputDeviceClass::Default:
    break;
  }
  return {.exclusive = false, .dsp_preset = "transparent", .gain_linear = 1.0f, .limiter_ceiling = 1.0f, .replaygain = true};
}

std::uint8_t dsp_preset_code(std::string_view name) { return oxe_preset_code(name); }

float output_profile_gain(const OutputDeviceProfile &profile) {
  const float g = std::fmin(profile.gain_linear, profile.limiter_ceiling); // fmin passes over a NaN
  if (std::isnan(g)) return 1.0f;
  const float clamped = std::clamp(g, 0.05f, 1.5f);
  return std::isfinite(clamped) ? clamped : 1.0f;
}

// A wish for exclusive mode is turned down only when power is known to be Offline. Unknown and a
// failed read both let it stand, so a machine without a power-supply directory can still use it.
bool effective_exclusive(bool wanted, const Result<AcLineStatus> &power) {
  if (!wanted) return false;
  return !power || *power != AcLineStatus::Offline;
}

Result<OutputProfileMap> read_output_profiles(const fs::path &data_dir) {
  const fs::path path = data_dir / kOutputProfilesFileName;
  FileRead read = read_file(data_dir);
  if (read.unreadable) return fail(Error(*read.unreadable).context(fmt::format("leer {}", path_to_text(path))));
  if (read.damaged_text) {
    // read_file keeps the text but not the parse error, so the same text is parsed again just to
    // obtain that error. This relies on the second parse failing as the first did.
    auto parsed = json::from_text<OutputProfileMap>(*read.damaged_text);
    return fail(parsed.error().context(fmt::format("leer {}", path_to_text(path))));
  }
  return std::move(read.profiles);
}

// Unreadable and damaged files look like an empty map here; read_output_profiles is the one that
// reports them.
OutputProfileMap load_output_profiles(const fs::path &data_dir) { return read_file(data_dir).profiles; }

// Replaces the whole file with the given map and takes no lock itself. insert_profile holds the
// mutex across its read and this write; locking here as well would lock the same std::mutex twice
// on one thread.
Status save_output_profiles(const fs::path &data_dir, const OutputProfileMap &profiles) {
  const fs::path path = data_dir / kOutputProfilesFileName;
  auto written = write_json_atomic(path, json::to_text(profiles, json::Style::Pretty));
  if (!written) return fail(std::move(written.error()).context(fmt::format("guardar {}", path_to_text(path))));
  return {};
}

void apply_output_device_profile(const fs::path &data_dir, std::string_view device_id, const OutputProfileEnv &env) {
  const std::string key(trim_device_id(device_id));
  OutputDeviceProfile profile;
  OutputProfileMap stored = load_output_profiles(data_dir);
  if (auto it = stored.find(key); it != stored.end()) {
    profile = it->second;
  } else {
    // The device list is read outside the file lock; a profile stored meanwhile by another caller wins.
    profile = builtin_for_device(device_id);
    // A failed store is only logged, and the profile chosen above is still applied for this call.
    if (auto saved = insert_profile(data_dir, key, profile, /*replace=*/false); !saved)
      log_error("oxe_output_profiles", saved.error().to_string());
  }

  const bool exclusive = effective_exclusive(profile.exclusive, read_ac_line_status(env.system_root));
  (void)set_output_mode(OutputModeRequest{.device_id = std::string(device_id), .exclusive = exclusive});

  const std::uint8_t code = dsp_preset_code(profile.dsp_preset);
  const float gain = output_profile_gain(profile);
  if (env.engine != nullptr) {
    // The preset is written straight into the status cell, if there is one, while the gain travels
    // through the engine's command channel and takes effect when the audio thread handles it.
    if (auto cell = env.engine->status_cell()) cell->set_preset(code);
    (void)env.engine->send(OxeCommand{OxeCommand::SetGain{.gain_linear = gain}});
  } else {
    set_engine_preset(code);
    // Before the engine exists the gain is lost; the next play request sets its own.
    (void)send_oxe_command(OxeCommand{OxeCommand::SetGain{.gain_linear = gain}});
  }
}

Status save_current_output_profile(const fs::path &data_dir, std::string_view device_id, const OutputProfileEnv &env) {
  // Mode, preset and gain are taken from what is in force now. The ceiling and replaygain are not
  // part of the snapshot and are stored as constants.
  const OxeStatus status = env.engine != nullptr ? env.engine->snapshot() : snapshot_engine_status();
  const OutputDeviceProfile profile{.exclusive = exclusive_requested(),
                                    .dsp_preset = std::string(oxe_preset_name(status.preset)),
                                    .gain_linear = status.gain_in_force,
                                    .limiter_ceiling = 1.0f,
                                    .replaygain = true};
  const std::string key(trim_device_id(device_id));
  // An id made only of white space leaves no key to store under; the call then succeeds without
  // touching the file.
  if (key.empty()) return {};
  return insert_profile(data_dir, key, profile, /*replace=*/true);
}

Status persist_output_device(const fs::path &data_dir, std::string_view device_id) {
  const std::string_view id = trim_device_id(device_id);
  // An id that trims to nothing is passed on as nullopt, not as an empty name.
  return set_config_output_device(data_dir, id.empty() ? std::nullopt : std::optional<std::string_view>(id));
}

} // namespace vornix
