#pragma once
// The decisions behind the shell's own commands (build information, test settings, tray text, data-folder text
// files), as pure functions the handlers and tests share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/assets/local_files.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {

struct AppState;
struct WallpaperHistoryEntry;

// ---- build information ------------------------------------------------------------------------------------

struct AppBuildInfo {
  std::string version;
  std::string channel;
  std::string commit;
  std::uint32_t database_schema = 0;
  std::uint32_t config_schema = 0;
  std::uint32_t settings_schema = 0;
  bool discord_bundled_available = false;
};

[[nodiscard]] AppBuildInfo app_build_info();

// ---- end-to-end test settings -----------------------------------------------------------------------------

// The test origin the ingest side recognises; the test link is it followed by "/smoke-track".
inline constexpr std::string_view kE2eTestOrigin = "https://ingest.vornix.test";

struct E2eConfig {
  bool enabled = false;
  // Only while the test mode is on: the test PIN is a secret of that mode and is never shown otherwise.
  std::optional<std::string> pin;
  std::optional<std::string> ingest_url;
};
[[nodiscard]] E2eConfig e2e_config(const E2eSettings& settings);

// ---- tray -------------------------------------------------------------------------------------------------

// "Vornix" without a title; "{title} ▶" / "{title} — {artist} ⏸" otherwise.
[[nodiscard]] std::string tray_now_playing_text(const std::optional<std::string>& title,
                                                const std::optional<std::string>& artist, bool is_playing);

// ---- wallpapers -------------------------------------------------------------------------------------------

// The entry as the page gets it: its path as the file's "vornix://data/…" reference when one can be formed,
// else as stored; every other field as it is. Never fails.
[[nodiscard]] WallpaperHistoryEntry wallpaper_entry_with_uri(AppState& state, WallpaperHistoryEntry entry);

// ---- data-folder text files -------------------------------------------------------------------------------

// The page's file rule (vornix/commands/page_access.hpp) decides what these commands open; its refusals read
// kProtectedReadText and kProtectedWriteText.
using assets::is_protected_state_file;

// The file a front-end reference names (handle, vornix:// reference or plain path), once the page's file rule
// admits `use` of it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_data_reference(AppState& state,
                                                                                       std::string_view reference,
                                                                                       assets::PageUse use);
// The file to write for a front-end reference: the file a vornix:// reference finds, else what the path guard's
// write check gives; either way only when the page's file rule admits writing it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_write_target(AppState& state,
                                                                                     std::string_view reference);

// The three commands' bodies.
[[nodiscard]] std::expected<std::string, std::string> resolve_vornix_uri_text(AppState& state, std::string_view uri);
[[nodiscard]] std::expected<std::string, std::string> read_text_file(AppState& state, std::string_view reference);
[[nodiscard]] std::expected<void, std::string> write_text_file(AppState& state, std::string_view reference,
                                                               std::string_view contents);

}  // namespace vornix

namespace vornix::json {

template <>
struct Record<AppBuildInfo> {
  static constexpr std::string_view name = "AppBuildInfo";
  static constexpr auto fields = std::tuple{member("version", &AppBuildInfo::version),
                                            member("channel", &AppBuildInfo::channel),
                                            member("commit", &AppBuildInfo::commit),
                                            member("database_schema", &AppBuildInfo::database_schema),
                                            member("config_schema", &AppBuildInfo::config_schema),
                                            member("settings_schema", &AppBuildInfo::settings_schema),
                                            member("discord_bundled_available", &AppBuildInfo::discord_bundled_available)};
};

template <>
struct Record<E2eConfig> {
  static constexpr std::string_view name = "E2eConfig";
  static constexpr auto fields = std::tuple{member("enabled", &E2eConfig::enabled),
                                            member("pin", &E2eConfig::pin, kOmitEmpty),
                                            member("ingestUrl", &E2eConfig::ingest_url, kOmitEmpty)};
};

}  // namespace vornix::json
