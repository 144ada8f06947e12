/*
 * Reports build facts and turns references sent by the page into paths that text files are read
 * from or written to. Reads and writes take different routes: a read refuses physical paths
 * outright and leaves the rest to page_path, while a write also accepts a physical path the user
 * picked in a save dialog. The text commands resolve first and touch the disk after, so a refused
 * reference never reaches a file. Failures come back as plain text for the page.
 */
#include "vornix/commands/app_commands.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/config/settings_migration.hpp"
#include "vornix/core/app_link.hpp"
#include "vornix/discord_presence/presence.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/update/version.hpp"

#ifndef VORNIX_COMMIT
#define VORNIX_COMMIT "0000000"
#endif

namespace vornix {
namespace fs = std::filesystem;

namespace {

using Refusal = std::unexpected<std::string>;

// substr cuts the prefix length down to what s holds, so a shorter s compares unequal and nothing
// throws.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// ---- build information --------------------------------------------------------------------------------------

AppBuildInfo app_build_info() {
  // The three schema numbers come from the constants the program is compiled with, not from a
  // database or settings file on disk.
  return AppBuildInfo{.version = std::string(update::CURRENT_VERSION),
                      .channel = "stable",
                      .commit = VORNIX_COMMIT,
                      .database_schema = kDatabaseSchemaVersion,
                      .config_schema = kConfigSchemaVersion,
                      .settings_schema = kSettingsSchemaVersion,
                      .discord_bundled_available = discord_client_id_usable(builtin_discord_client_id())};
}

E2eConfig e2e_config(const E2eSettings& settings) {
  // With the setting off, pin and ingest_url keep their defaults, so a stored pin does not leave
  // the settings.
  E2eConfig out{.enabled = settings.enabled};
  if (settings.enabled) {
    out.pin = settings.pin;
    out.ingest_url = std::string(kE2eTestOrigin) + "/smoke-track";
  }
  return out;
}

// Without a title the artist is ignored and the fixed name is shown. Title "A" with artist "B"
// while playing gives "A — B ▶"; title "A" alone while paused gives "A ⏸".
std::string tray_now_playing_text(const std::optional<std::string>& title, const std::optional<std::string>& artist,
                                  bool is_playing) {
  if (!title) return "Vornix";
  const std::string_view mark = is_playing ? "\u25B6" : "\u23F8";
  if (!artist) return fmt::format("{} {}", *title, mark);
  return fmt::format("{} \u2014 {} {}", *title, *artist, mark);
}

// ---- data-folder text files ---------------------------------------------------------------------------------

namespace {

// A refusal of the path guard as these commands answer it: a physical path is named in the short form.
std::string guard_refusal_text(const PathGuardError& e) {
  if (e.kind() == PathGuardError::Kind::UnauthorizedPathAccess) return "UnauthorizedPathAccess: " + e.detail();
  return e.text();
}

}  // namespace

std::expected<fs::path, std::string> resolve_data_reference(AppState& state, std::string_view reference, assets::PageUse use) {
  // Trimming comes before the form is tested, so blanks around a physical path do not change how
  // it is classed. The view points into the caller's reference.
  const std::string_view text = trim_white_space(reference);
  // A physical path is refused by the path guard; its text names the path in the short form.
  if (is_physical_path(text)) return Refusal("UnauthorizedPathAccess: " + std::string(text));
  return page_path(state, text, use);
}

std::expected<fs::path, std::string> resolve_write_target(AppState& state, std::string_view reference) {
  const std::string_view text = trim_white_space(reference);
  if (is_physical_path(text)) {
    // A file the user picked in a save dialog is theirs to write, within the page-file rules; any other
    // physical path is refused by name.
    auto admitted = page_file_rules(state).admit(fs::path(std::string(text)), assets::PageUse::WriteText);
    auto guard = state.path_guard.lock();
    // The pick is looked up by the admitted path, not by the text received. A failed rule, an
    // unavailable lock and a path that was not picked end in the same refusal.
    if (admitted && guard && (**guard).holds_pick(*admitted, PickKind::Save)) return *admitted;
    return Refusal("UnauthorizedPathAccess: " + std::string(text));
  }
  fs::path target;
  if (starts_with(text, kAppScheme)) {
    auto found = resolve_vornix_uri(state, text);
    if (!found) return Refusal(found.error().to_string());
    target = fs::path(*found);
  } else {
    auto guard = state.path_guard.lock();
    if (!guard) return Refusal(std::string(kPoisonedLock));
    // A write may create its file, so a path that does not exist yet has to pass here.
    auto checked = check_frontend_path(**guard, text, PathCheck{.allow_new_file = true});
    if (!checked) return Refusal(guard_refusal_text(checked.error()));
    target = *checked;
  }
  // Both branches meet here: a URI that resolved, or a path the guard accepted, must still pass
  // the page-file rules for writing.
  auto admitted = page_file_rules(state).admit(target, assets::PageUse::WriteText);
  if (!admitted) return Refusal(std::string(kProtectedWriteText));
  return *admitted;
}

std::expected<std::string, std::string> resolve_vornix_uri_text(AppState& state, std::string_view uri) {
  auto path = resolve_data_reference(state, uri, assets::PageUse::View);
  if (!path) return Refusal(path.error());
  std::string text = path->string();
  // A POSIX file name may hold any bytes but slash and NUL, so a path that resolved can still be
  // impossible to answer as text.
  if (!is_valid_utf8(text)) return Refusal("Ruta no UTF-8");
  return text;
}

std::expected<std::string, std::string> read_text_file(AppState& state, std::string_view reference) {
  auto path = resolve_data_reference(state, reference, assets::PageUse::ReadText);
  if (!path) return Refusal(path.error());
  auto bytes = read_to_string_with_retry(*path);
  if (!bytes) return Refusal(bytes.error().to_string());
  // The whole file is refused on one bad sequence; nothing is replaced or cut.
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
