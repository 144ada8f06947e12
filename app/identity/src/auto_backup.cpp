/*
 * Decides when an identity needs an automatic backup, writes it and thins out old ones. The run
 * loads the identity, asks the due check, exports a bundle named after the UTC date, writes a
 * small metadata file beside it, then resets the change counter and prunes the folder. The
 * identity document holds the state between runs: the counter, the time of the last backup and the
 * reason of the last change. Pruning depends on the name check, so the names written here and the
 * names accepted there must stay in step.
 */
#include "vornix/identity/auto_backup.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "format_detail.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/identity/account.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/identity/view.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// True for an empty view too, so callers pass slices of a known length.
bool all_digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

struct MetaRecord {
  std::string created_at;
  std::string reason;
};

} // namespace
} // namespace vornix

template <>
struct vornix::json::Record<vornix::MetaRecord> {
  static constexpr std::string_view name = "BackupMeta";
  static constexpr auto fields = std::tuple{json::required("created_at", &MetaRecord::created_at),
                                            json::required("reason", &MetaRecord::reason)};
};

namespace vornix {

// Pruning deletes what this accepts, so it matches the whole name and lets nothing else in a
// user's folder through. Digits are checked but not the calendar: backup-2024-99-99.quob passes.
bool is_identity_backup_name(std::string_view name) {
  // backup-YYYY-MM-DD.quob, optionally followed by .meta.json
  if (name.size() < 22 || !name.starts_with("backup-")) return false;
  const std::string_view date = name.substr(7, 10);
  if (!all_digits(date.substr(0, 4)) || date[4] != '-' || !all_digits(date.substr(5, 2)) || date[7] != '-' ||
      !all_digits(date.substr(8, 2)))
    return false;
  const std::string_view rest = name.substr(17);
  return rest == ".quob" || rest == ".quob.meta.json";
}

// The change threshold wins even when daily backups are off. With no earlier backup, one pending
// change is enough; a stored time that cannot be parsed counts as due.
bool identity_backup_due(const VornixIdentityDocument& doc, const AutoBackupOptions& options,
                         std::chrono::system_clock::time_point now) {
  if (doc.change_counter >= options.change_threshold) return true;
  if (!options.daily) return false;
  if (!doc.last_auto_backup_at) return doc.change_counter > 0;
  std::string stamp = *doc.last_auto_backup_at;
  // Index 10 is the separator after YYYY-MM-DD; a lowercase t or a space there becomes T before
  // parsing.
  if (stamp.size() > 10 && (stamp[10] == 't' || stamp[10] == ' ')) stamp[10] = 'T';
  const auto last = parse_rfc3339(stamp);
  if (!last) return true;
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
  // Whole seconds, so 86400, a full day, is the first value that is due. A last backup dated in
  // the future gives a negative span and is not due.
  return span > 86399;
}

// A blank sync folder counts as unset and falls back to the data directory.
fs::path identity_backup_folder(const fs::path& data_dir, const VornixIdentityDocument& doc) {
  if (doc.sync_folder && !trim_white_space(*doc.sync_folder).empty()) return fs::path(*doc.sync_folder);
  return data_dir / "identity-backups";
}

Status write_backup_meta(const fs::path& backup, std::string_view reason) {
  const MetaRecord meta{.created_at = identity_timestamp(), .reason = std::string(reason)};
  return write_json_atomic(fs::path(backup.string() + ".meta.json"), json::to_text(meta, json::Style::Pretty),
                           FileEnv{.attempts = 1});
}

// A missing folder is success, and a file that cannot be removed is skipped. Bundles and their
// metadata files both count towards the limit, so one day's backup normally uses two places.
Status prune_identity_backups(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec)) || ec) return {};
  struct Item {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Item> items;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(folder)));
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name) || !is_identity_backup_name(name)) continue;
    std::error_code e;
    if (!fs::is_regular_file(fs::status(entry.path(), e)) || e) continue;
    auto modified = fs::last_write_time(entry.path(), e);
    // An unreadable time becomes the 1970 epoch, which puts the file among the first to go.
    if (e) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    items.push_back({entry.path(), modified});
  }
  std::ranges::stable_sort(items, {}, &Item::modified);
  // Oldest come first after the sort. Were the limit 4, six files would lose indexes 0 and 1.
  // Adding to i avoids an unsigned subtraction that would wrap for short lists.
  for (std::size_t i = 0; i + kBackupFilesKept < items.size(); ++i) {
    std::error_code e;
    fs::remove(items[i].path, e);
  }
  return {};
}

// An empty optional means no backup was needed; a path means one was written.
Result<std::optional<fs::path>> run_identity_auto_backup(const fs::path& data_dir, const SharedDatabase& db,
                                                         const AutoBackupOptions& options) {
  // One backup at a time; the library itself is locked only in the export's short turns.
  static std::mutex one_backup;
  std::lock_guard backup_turn(one_backup);
  auto doc = TRY(load_identity(data_dir));
  if (!doc) return fail("identidad no encontrada");
  if (!doc->auto_backup) return std::optional<fs::path>{};
  const auto now = std::chrono::system_clock::now();
  if (!identity_backup_due(*doc, options, now)) return std::optional<fs::path>{};
  const fs::path folder = identity_backup_folder(data_dir, *doc);
  std::error_code ec;
  make_private_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec));
  const fs::path backup = folder / ("backup-" + identity_detail::utc_date(now) + ".quob");
  TRY(export_vornix_account(data_dir, db, backup, options.settings_json, std::nullopt));
  const std::string reason = doc->last_change_reason.value_or("settings_changed");
  TRY(write_backup_meta(backup, reason));
  // Runs after the export and metadata have succeeded: an earlier failure returns first, leaving
  // the counter as it was so that a later run tries again.
  TRY(update_identity(data_dir, [&](VornixIdentityDocument& current) -> Status {
    current.change_counter = 0;
    current.last_auto_backup_at = identity_timestamp();
    current.last_auto_backup_reason = reason;
    current.last_change_reason.reset();
    return {};
  }));
  TRY(mark_identity_exported(data_dir));
  TRY(prune_identity_backups(folder));
  return std::optional<fs::path>(backup);
}

} // namespace vornix
