#include "vornix/commands/app_commands.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "text.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/config/settings_migration.hpp"
#include "vornix/core/app_link.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

#ifndef VORNIX_VERSION
#define VORNIX_VERSION "0.0.0"
#endif
#ifndef VORNIX_COMMIT
#define VORNIX_COMMIT "0000000"
#endif
#ifndef VORNIX_DISCORD_CLIENT_ID
#define VORNIX_DISCORD_CLIENT_ID "0000000000000000000"
#endif

namespace vornix {
namespace fs = std::filesystem;
using commands_detail::trim_unicode;

namespace {

using Refusal = std::unexpected<std::string>;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether `path` lies inside `root`, whole components compared; both canonical.
bool within(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}


}  // namespace

// ---- build information --------------------------------------------------------------------------------------

bool discord_client_id_usable(std::string_view id) {
  const std::string_view t = trim_unicode(id);
  return !t.empty() && t != kDiscordPlaceholderClientId;
}

AppBuildInfo app_build_info() {
  return AppBuildInfo{.version = VORNIX_VERSION,
                      .channel = "stable",
                      .commit = VORNIX_COMMIT,
                      .database_schema = kDatabaseSchemaVersion,
                      .config_schema = kConfigSchemaVersion,
                      .settings_schema = kSettingsSchemaVersion,
                      .discord_bundled_available = discord_client_id_usable(VORNIX_DISCORD_CLIENT_ID)};
}

E2eConfig e2e_config(const E2eSettings& settings) {
  E2eConfig out{.enabled = settings.enabled};
  if (settings.enabled) {
    out.pin = settings.pin;
    out.ingest_url = std::string(kE2eTestOrigin) + "/smoke-track";
  }
  return out;
}

std::string tray_now_playing_text(const std::optional<std::string>& title, const std::optional<std::string>& artist,
                                  bool is_playing) {
  if (!title) return "Vornix";
  const std::string_view mark = is_playing ? "\u25B6" : "\u23F8";
  if (!artist) return fmt::format("{} {}", *title, mark);
  return fmt::format("{} \u2014 {} {}", *title, *artist, mark);
}

// ---- data-folder text files ---------------------------------------------------------------------------------

bool is_protected_state_file(const fs::path& path) {
  // Names (and their temporary, backup and database companions: "<name>.tmp", "<name>-wal", …).
  static constexpr std::string_view kNames[] = {
      "vault.json",          "profiles.json",         "profile.json",         "manifest.vornix",
      "vornix_config.json",  "vornix-config.json",    "global.json",          "vornix-identity.json",
      "identity.json",       "cross-db-journal.json", "active_profile.log",   "vornix.instance.lock",
      "vornix-runtime.json", "vornix-health.json",    "telemetry-state.json", "vornix-update-state.json",
      "cookies.txt",         "vornix-settings.json"};
  for (const auto& part : path) {
    if (part == ".locks") return true;
  }
  const std::string name = lower_ascii(path.filename().string());
  for (std::string_view n : kNames) {
    if (name == n) return true;
    if (starts_with(name, n) && (name[n.size()] == '.' || name[n.size()] == '-')) return true;
  }
  // Databases of any name, with their journals, restore copies and backups.
  static constexpr std::string_view kDbMarks[] = {".db", ".sqlite", ".sqlite3"};
  for (std::string_view mark : kDbMarks) {
    for (std::size_t at = name.find(mark); at != std::string::npos; at = name.find(mark, at + 1)) {
      const std::size_t after = at + mark.size();
      if (after == name.size() || name[after] == '.' || name[after] == '-') return true;
    }
  }
  return false;
}

namespace {

// A refusal of the path guard as these commands answer it: a physical path is named in the short form.
std::string guard_refusal_text(const PathGuardError& e) {
  if (e.kind() == PathGuardError::Kind::UnauthorizedPathAccess) return "UnauthorizedPathAccess: " + e.detail();
  return e.text();
}

}  // namespace

std::expected<fs::path, std::string> resolve_data_reference(AppState& state, std::string_view reference) {
  const std::string_view text = trim_unicode(reference);
  // A physical path is refused by the path guard; its text names the path in the short form.
  if (is_physical_path(text)) return Refusal("UnauthorizedPathAccess: " + std::string(text));
  auto resolved = resolve_file_reference(state, text);
  if (!resolved) return Refusal(resolved.error().to_string());
  const fs::path path(*resolved);
  if (is_protected_state_file(canonical_or_self(path)) || is_protected_state_file(path))
    return Refusal(std::string(kProtectedReadText));
  return path;
}

std::expected<fs::path, std::string> resolve_write_target(AppState& state, std::string_view reference) {
  const std::string_view text = trim_unicode(reference);
  if (is_physical_path(text)) return Refusal("UnauthorizedPathAccess: " + std::string(text));
  fs::path target;
  if (starts_with(text, kAppScheme)) {
    auto found = resolve_vornix_uri(state, text);
    if (!found) return Refusal(found.error().to_string());
    // Admitted only as a file of the data folders: a track's audio file or cover is never a text target.
    const fs::path file = canonical_or_self(fs::path(*found));
    if (!within(file, canonical_or_self(state.data_dir)) && !within(file, canonical_or_self(active_data_dir(state))))
      return Refusal(std::string(kProtectedWriteText));
    target = file;
  } else {
    auto guard = state.path_guard.lock();
    if (!guard) return Refusal(std::string(kPoisonedLock));
    auto checked = check_frontend_path(**guard, text, PathCheck{.allow_new_file = true});
    if (!checked) return Refusal(guard_refusal_text(checked.error()));
    target = *checked;
  }
  if (is_protected_state_file(target)) return Refusal(std::string(kProtectedWriteText));
  return target;
}

std::expected<std::string, std::string> resolve_vornix_uri_text(AppState& state, std::string_view uri) {
  auto path = resolve_data_reference(state, uri);
  if (!path) return Refusal(path.error());
  std::string text = path->string();
  if (!is_valid_utf8(text)) return Refusal("Ruta no UTF-8");
  return text;
}

std::expected<std::string, std::string> read_text_file(AppState& state, std::string_view reference) {
  auto path = resolve_data_reference(state, reference);
  if (!path) return Refusal(path.error());
  auto bytes = read_to_string_with_retry(*path);
  if (!bytes) return Refusal(bytes.error().to_string());
  if (!is_valid_utf8(*bytes)) return Refusal("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

std::expected<void, std::string> write_text_file(AppState& state, std::string_view reference, std::string_view contents) {
  auto target = resolve_write_target(state, reference);
  if (!target) return Refusal(target.error());
  // Through a temporary file and a rename, so a reader never meets a half-written file.
  if (auto st = write_json_atomic(*target, contents); !st) return Refusal(st.error().to_string());
  return {};
}

}  // namespace vornix
