#pragma once

// The machine-wide configuration: global.json in the "core" folder of the root data folder, above
// the profiles.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct GlobalAudioConfig {
  std::uint32_t buffer_size_ms = 120;
  std::optional<std::string> device_id;      // empty: the default device
  std::optional<std::uint32_t> sample_rate;  // Hz; empty: none preferred

  friend bool operator==(const GlobalAudioConfig&, const GlobalAudioConfig&) = default;
};

struct GlobalIngestConfig {
  // Stored as given (0 and large values included); the ingest dispatcher bounds it itself.
  std::uint32_t max_concurrent_downloads = 1;
  std::optional<std::uint32_t> bandwidth_limit_kbps;

  friend bool operator==(const GlobalIngestConfig&, const GlobalIngestConfig&) = default;
};

// A default-constructed value is what a new file holds. Reading differs in one member: a file
// without "gpu_acceleration" reads as false.
struct GlobalConfig {
  std::uint32_t schema_version = 1;
  GlobalAudioConfig audio;
  bool gpu_acceleration = true;
  GlobalIngestConfig ingest;
  bool dual_onboarding_complete = false;
  std::optional<std::string> last_profile_maintenance_at; // RFC 3339, UTC

  friend bool operator==(const GlobalConfig&, const GlobalConfig&) = default;
};

// root / "core" / "global.json"
[[nodiscard]] std::filesystem::path global_config_path(const std::filesystem::path& root_data_dir);

// Every operation takes the file-operation seam of fs_util (only its `ops` is used; one attempt per
// step, never retried).

// Reads global.json. A missing file gives the defaults and creates nothing. A file that cannot be read
// fails with "leer <path>" around the cause, one that does not parse with "parsear <path>"; neither is
// touched.
[[nodiscard]] Result<GlobalConfig> load_global_config(const std::filesystem::path& root_data_dir,
                                                      const FileEnv& env = {});

// Creates root/core and replaces global.json atomically (write_json_atomic, one attempt per step).
// Refuses when global.json exists but cannot be read; on failure global.json stays as it was. Of two
// overlapping load-change-save cycles the later save wins.
[[nodiscard]] Status save_global_config(const std::filesystem::path& root_data_dir, const GlobalConfig& config,
                                        const FileEnv& env = {});

// For callers that go on with the defaults when global.json does not read: a file that does not
// parse is first kept aside (keep_damaged_file_aside), so that their next save does not wipe the
// machine-wide settings without a trace. A failed copy is logged and dropped.
[[nodiscard]] GlobalConfig load_global_config_or_default(const std::filesystem::path& root_data_dir,
                                                         const FileEnv& env = {});

// Makes sure global.json exists: loads it, and when it is missing writes the defaults first. Never
// stops the start for a damaged file: one that does not parse is kept aside and replaced by the
// defaults (left in place when the copy fails); one that cannot be read is left as it is. Both give
// the defaults. Fails only when a missing file cannot be written.
[[nodiscard]] Result<GlobalConfig> ensure_global_config(const std::filesystem::path& root_data_dir,
                                                        const FileEnv& env = {});

} // namespace vornix

namespace vornix::json {

template <>
struct Record<GlobalAudioConfig> {
  static constexpr std::string_view name = "GlobalAudioConfig";
  static constexpr auto fields = std::tuple{
      member("buffer_size_ms", &GlobalAudioConfig::buffer_size_ms),
      member("device_id", &GlobalAudioConfig::device_id),
      member("sample_rate", &GlobalAudioConfig::sample_rate)};
};

template <>
struct Record<GlobalIngestConfig> {
  static constexpr std::string_view name = "GlobalIngestConfig";
  static constexpr auto fields = std::tuple{
      member("max_concurrent_downloads", &GlobalIngestConfig::max_concurrent_downloads),
      member("bandwidth_limit_kbps", &GlobalIngestConfig::bandwidth_limit_kbps)};
};

// The general record rules, with "schema_version" required, a missing "gpu_acceleration" false and
// no array form for the whole file.
template <>
struct Codec<GlobalConfig> {
  static std::string_view expecting() { return "struct GlobalConfig"; }
  static bool read(const Value& v, GlobalConfig& out, Fail& f);
  static void write(Writer& w, const GlobalConfig& config);
};

} // namespace vornix::json
