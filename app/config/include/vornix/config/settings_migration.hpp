#pragma once

// Start-up migration of the settings files in the root data folder, and the bookkeeping of the
// version that ran last. Both work on the update state file, which the update subsystem owns: the
// callers pass its load and save operations (any state type with `schema_versions` holding
// `database`, `config` and `settings`, `integrity_score`, `last_run_version` and
// `last_successful_update_at`).
//
// Set-up thread (migration) or the calling command's thread (version run); no lock is taken.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"

namespace vornix {

// The schema versions this build records.
inline constexpr std::uint32_t kDatabaseSchemaVersion = 37;
inline constexpr std::uint32_t kConfigSchemaVersion = 1;
inline constexpr std::uint32_t kSettingsSchemaVersion = 3;
inline constexpr std::uint8_t kMigratedIntegrityScore = 100;

inline constexpr std::string_view kVaultSettingsFileName = "vault.json";

// Parses the text; when that fails, parses it once more cut after its last "}". Fails with the
// first parse error when there is no brace, else with "reparar <file_name> tras error: <error>".
[[nodiscard]] Result<json::Value> parse_json_with_repair(std::string_view text, std::string_view file_name);

// The normalised form of a settings file: pretty, two-space indents, the members of every object
// in ascending byte order of their keys (a repeated key keeps its last value).
[[nodiscard]] std::string normalized_json_text(const json::Value &value);

// Settings files are a few kilobytes; one far past that is never read here.
inline constexpr std::uintmax_t kSettingsFileMaxBytes = 4u << 20;

// Whether a settings file, parsed cleanly, is one its own reader takes whole (vault.json: the vault's members).
// Registered by the file's owner; a file without a check counts as whole. Any thread; empty removes it.
using SettingsFileCheck = std::function<bool(const json::Value&)>;
void set_settings_file_check(std::string_view file_name, SettingsFileCheck check);

// Marks root/<file_name> with "schema_version": 1, in the normalised form, when it reads cleanly (one JSON object, no
// key given twice, nothing after it, within kSettingsFileMaxBytes), has no such member and its check takes it whole;
// nothing else is ever written. A missing file or a folder is skipped. A file that does not read cleanly is left as
// it is for its own reader, which keeps its bytes: an error "<file_name> no se marca (<why>): …". Fails with
// "leer <file_name>" around a read error, or with the write error.
[[nodiscard]] Status stamp_settings_schema_version(const std::filesystem::path &root, std::string_view file_name);

// At every start: marks vornix_config.json while the recorded config version is 0, marks vault.json,
// then records the versions 37, 1, 3 and the integrity score 100. Returns the recorded versions. An
// error ends it before the update state is saved, so the next start tries again.
template <class LoadState, class SaveState>
[[nodiscard]] auto migrate_settings_files(const std::filesystem::path &root, LoadState &&load_state, SaveState &&save_state)
    -> Result<std::remove_cvref_t<decltype(load_state(root)->schema_versions)>> {
  auto state = TRY(load_state(root));
  if (state.schema_versions.config == 0) {
    TRY(stamp_settings_schema_version(root, "vornix_config.json"));
  }
  TRY(stamp_settings_schema_version(root, kVaultSettingsFileName));
  state.schema_versions.database = kDatabaseSchemaVersion;
  state.schema_versions.config = kConfigSchemaVersion;
  state.schema_versions.settings = kSettingsSchemaVersion;
  state.integrity_score = kMigratedIntegrityScore;
  TRY(save_state(root, state));
  return state.schema_versions;
}

// Notes that `version` ran: a version other than the recorded one stamps last_successful_update_at
// with the current time. Returns whether the version changed.
template <class LoadState, class SaveState>
[[nodiscard]] Result<bool> record_version_run(const std::filesystem::path &root, std::string_view version, LoadState &&load_state,
                                              SaveState &&save_state, const Clock &clock = system_clock()) {
  auto state = TRY(load_state(root));
  const bool changed = state.last_run_version != version;
  if (changed) state.last_successful_update_at = rfc3339(clock.now());
  state.last_run_version = std::string(version);
  TRY(save_state(root, state));
  return changed;
}

} // namespace vornix
