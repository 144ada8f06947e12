#include "vornix/updates/commands_data.hpp"

#include <algorithm>
#include <vector>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/config/settings_migration.hpp"
#include "vornix/shell/safe_mode.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/update/version.hpp"
#include "vornix/updates/backups.hpp"
#include "vornix/updates/boot_guard.hpp"

namespace vornix::updates {
namespace fs = std::filesystem;

namespace {

std::string_view phase_text(update::UpdatePhase phase) {
  switch (phase) {
  case update::UpdatePhase::Idle: return "idle";
  case update::UpdatePhase::Checking: return "checking";
  case update::UpdatePhase::Downloading: return "downloading";
  case update::UpdatePhase::Ready: return "ready";
  case update::UpdatePhase::Paused: return "paused";
  }
  return "idle";
}

std::string_view channel_text(update::UpdateChannel channel) {
  switch (channel) {
  case update::UpdateChannel::Stable: return "stable";
  case update::UpdateChannel::Beta: return "beta";
  case update::UpdateChannel::Nightly: return "nightly";
  }
  return "stable";
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  auto text = read_to_string_with_retry(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return *text;
}

bool contains(const std::vector<std::string>& list, std::string_view text) { return std::ranges::find(list, text) != list.end(); }

} // namespace

Result<UpdateHealth> read_update_health(const fs::path& data_dir, const Clock* clock) {
  const auto state = TRY(update::load_update_state(data_dir));
  const auto backups = TRY(list_update_backups(data_dir));
  const auto now = (clock != nullptr ? *clock : system_clock()).now();
  UpdateHealth h;
  h.current_version = std::string(update::CURRENT_VERSION);
  h.channel = std::string(channel_text(state.channel));
  h.last_check_at = state.last_check_at;
  h.last_successful_update_at = state.last_successful_update_at;
  h.integrity_score = state.integrity_score;
  h.backup_count = backups.size();
  h.pending_version = state.pending_version;
  h.schema_database = state.schema_versions.database;
  h.schema_config = state.schema_versions.config;
  h.schema_settings = state.schema_versions.settings;
  h.phase = std::string(phase_text(state.phase));
  bool paused_later = false;
  if (state.update_paused_until) {
    if (auto until = parse_rfc3339(*state.update_paused_until)) paused_later = *until > now;
  }
  h.update_blocked = state.phase == update::UpdatePhase::Paused || paused_later;
  h.ready_to_install = state.pending_version &&
                       (state.phase == update::UpdatePhase::Ready || state.pending_installer_path.has_value());
  h.up_to_date = !state.pending_version && !h.update_blocked;
  h.update_paused_until = state.update_paused_until;
  h.consecutive_download_failures = state.consecutive_download_failures;
  h.last_download_error = state.last_download_error;
  h.restart_on_quit_version = state.restart_on_quit_version;
  return h;
}

std::string log_tail(std::string_view text, std::size_t lines) {
  std::vector<std::string_view> all;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    all.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const auto first = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (auto i = first; i < all.size(); ++i) {
    if (i != first) out += '\n';
    out += all[i];
  }
  return out;
}

std::optional<ExternalUpdateProgress> parse_external_progress(std::string_view text) {
  auto value = json::from_text<ExternalUpdateProgress>(text);
  if (!value) return std::nullopt;
  return *value;
}

UpdateRecovery read_update_recovery(const fs::path& data_dir) {
  UpdateRecovery r;
  r.safe_mode = is_update_safe_mode(data_dir);
  const auto failed = read_text_file(data_dir / kUpdatesFolderName / kInstallFailedFlagName);
  std::error_code ec;
  r.install_failed = fs::is_regular_file(fs::symlink_status(data_dir / kUpdatesFolderName / kInstallFailedFlagName, ec));
  r.failure_message = failed;
  if (auto log = read_text_file(data_dir / kUpdateInstallLogName)) r.log_tail = log_tail(*log);
  r.boot_failures = read_boot_failure_state(data_dir).consecutive_failures;
  if (auto progress = read_text_file(data_dir / kUpdatesFolderName / kExternalProgressName))
    r.external_progress = parse_external_progress(*progress);
  return r;
}

Result<std::optional<std::string>> should_show_changelog(const fs::path& data_dir) {
  const std::string running(update::CURRENT_VERSION);
  auto state = TRY(update::load_update_state(data_dir));
  if (state.changelog_pending_version) {
    const bool dismissed = contains(state.changelog_dismissed, running);
    if (*state.changelog_pending_version == running && !dismissed) return state.changelog_pending_version;
    if (*state.changelog_pending_version != running) {
      TRY(update::update_update_state(data_dir, [](update::VornixUpdateState& s) { s.changelog_pending_version.reset(); }));
      state.changelog_pending_version.reset();
    }
  }
  if (contains(state.changelog_dismissed, running)) return std::nullopt;
  if (state.pending_version && update::is_newer_version(running, *state.pending_version) &&
      (state.phase == update::UpdatePhase::Ready || state.pending_installer_path))
    return std::nullopt;
  // No version recorded yet is a first installation, not an update.
  if (state.last_run_version.empty() || state.last_run_version == running) return std::nullopt;
  return running;
}

Status dismiss_changelog(const fs::path& data_dir, std::string_view version) {
  return update::update_update_state(data_dir, [&](update::VornixUpdateState& s) {
    if (!contains(s.changelog_dismissed, version)) s.changelog_dismissed.emplace_back(version);
    if (s.changelog_pending_version == version) s.changelog_pending_version.reset();
  });
}

Status set_update_channel(const fs::path& data_dir, std::string_view channel) {
  const bool beta = unicode_lower(channel) == "beta";
  return update::update_update_state(data_dir, [&](update::VornixUpdateState& s) {
    s.channel = beta ? update::UpdateChannel::Beta : update::UpdateChannel::Stable;
  });
}

Status acknowledge_version_run(const fs::path& data_dir, const Clock* clock) {
  const auto hold = TRY(hold_file(data_dir / update::kUpdateStateFile));
  TRY(record_version_run(
      data_dir, update::CURRENT_VERSION, [](const fs::path& root) { return update::load_update_state(root); },
      [](const fs::path& root, const update::VornixUpdateState& s) { return update::save_update_state(root, s); },
      clock != nullptr ? *clock : system_clock()));
  return {};
}

} // namespace vornix::updates
