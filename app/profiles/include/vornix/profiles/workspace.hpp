#pragma once

// A profile's workspace file, {profile folder}/profile.json: its identity at creation, music folder,
// party and vault flags, EULA acceptance and times. No state, no lock; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/registry.hpp"

namespace vornix {

struct WorkspacePartyConfig {
  std::string instance_name{"Vornix"};
  bool password_set = false;

  friend bool operator==(const WorkspacePartyConfig&, const WorkspacePartyConfig&) = default;
};

struct WorkspaceVaultConfig {
  bool enabled = false;
  bool pin_configured = false;

  friend bool operator==(const WorkspaceVaultConfig&, const WorkspaceVaultConfig&) = default;
};

struct WorkspaceProfileConfig {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string slug;
  std::string display_name;
  std::optional<std::string> music_root;
  WorkspacePartyConfig party;
  WorkspaceVaultConfig vault;
  std::optional<std::string> eula_accepted_version;
  bool eula_implied_by_global = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const WorkspaceProfileConfig&, const WorkspaceProfileConfig&) = default;
};

// "leer <path>" (a missing file too) / "parsear <path>".
[[nodiscard]] Result<WorkspaceProfileConfig> load_workspace_config(const std::filesystem::path& profile_json);
// Creates the folder, writes profile.json.tmp and renames it over the file; plain I/O errors.
[[nodiscard]] Status save_workspace_config(const std::filesystem::path& profile_json, const WorkspaceProfileConfig& config);
// Folders (ensure_profile_dirs) and a fresh profile.json built from the entry; returns the paths.
[[nodiscard]] Result<ProfilePaths> create_profile_workspace(const std::filesystem::path& data_dir, const ProfileEntry& entry);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<WorkspacePartyConfig> {
  static constexpr std::string_view name = "WorkspacePartyConfig";
  static constexpr auto fields = std::tuple{member("instance_name", &WorkspacePartyConfig::instance_name),
                                            member("password_set", &WorkspacePartyConfig::password_set)};
};

template <>
struct Record<WorkspaceVaultConfig> {
  static constexpr std::string_view name = "WorkspaceVaultConfig";
  static constexpr auto fields = std::tuple{member("enabled", &WorkspaceVaultConfig::enabled),
                                            member("pin_configured", &WorkspaceVaultConfig::pin_configured)};
};

// eula_implied_by_global is written only when true; music_root and eula_accepted_version only when set.
template <>
struct Codec<WorkspaceProfileConfig> {
  static std::string_view expecting() { return "struct WorkspaceProfileConfig"; }
  static bool read(const Value& v, WorkspaceProfileConfig& out, Fail& f);
  static void write(Writer& w, const WorkspaceProfileConfig& config);
};

} // namespace vornix::json
