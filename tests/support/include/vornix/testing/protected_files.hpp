#pragma once
// The application's state and secret files as a hostile page would go after them, for the tests of every door
// the page has (asset scheme, bridge file route, text-file commands): one table, so no door can open what another
// refuses. Some sit in folders the page may otherwise reach, one is reached through a link that looks allowed.

#include <filesystem>
#include <string>
#include <string_view>

#include "vornix/testing/temp_dir.hpp"

namespace vornix::testing {

// Relative to the base data folder (whose active profile, here, is the base folder itself).
inline constexpr std::string_view kProtectedDataFiles[] = {
    "vault.json",
    "profiles.json",
    "vornix_config.json",
    "vornix.db",
    "vornix.db-wal",
    "pin-gate.json",
    "safe-mode.flag",
    ".profiles-migration.json",
    "oxe-output-profiles.json",
    "crash_log.txt",
    "core/crash_log.txt",
    "blackbox.log",
    "telemetry-install-id",
    "telemetry-device-secret",
    "ningun-nombre-conocido",
    "vornix-update-state.json",
    "core/global.json",
    "profiles/p1/vault.json",
    "profiles/p1/vornix.db",
    "playlists/pin-gate.json",
    "wallpaper/vault.json",
    "profile/vornix_config.json",
    "themes/neon/vault.json",
    "themes/neon/leak.css", // a link to vault.json
};

// Writes every file of the table under `data_dir` ("{}" each, the link as a link); a file already there (the
// library database of a running state) is kept.
inline void write_protected_data_files(const std::filesystem::path& data_dir) {
  for (std::string_view name : kProtectedDataFiles) {
    const auto path = data_dir / name;
    if (name.ends_with("leak.css") || std::filesystem::exists(path)) continue;
    write_file(path, "{}");
  }
  std::filesystem::create_symlink(data_dir / "vault.json", data_dir / "themes/neon/leak.css");
}

// What the page's client writes after the asset scheme's host (and after the bridge's "/vornix-asset"):
// "/" + encodeURIComponent(path).
inline std::string asset_url_path(const std::filesystem::path& path) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

} // namespace vornix::testing
