#pragma once

// Dated automatic backups of the account: "backup-YYYY-MM-DD.quob" (the unencrypted signed export)
// with "<name>.meta.json" beside it, in the sync folder or "identity-backups" of the data directory;
// the 14 newest such files are kept. Nothing else in the folder is ever counted or removed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"
#include "vornix/identity/document.hpp"

namespace vornix {

inline constexpr std::uint64_t kDefaultBackupThreshold = 100;
inline constexpr std::size_t kBackupFilesKept = 14;

struct AutoBackupOptions {
  std::optional<std::string> settings_json;
  std::uint64_t change_threshold = kDefaultBackupThreshold;
  bool daily = true;
};

// Whether a backup is due: the counter at the threshold, or (daily) 24 hours since the last backup,
// or no backup yet and some change. An unreadable stamp makes one due.
[[nodiscard]] bool identity_backup_due(const VornixIdentityDocument& doc, const AutoBackupOptions& options,
                                       std::chrono::system_clock::time_point now);
// The sync folder when it is set and not blank, else "identity-backups" in the data directory.
[[nodiscard]] std::filesystem::path identity_backup_folder(const std::filesystem::path& data_dir,
                                                           const VornixIdentityDocument& doc);
// Whether a file name is one this feature writes.
[[nodiscard]] bool is_identity_backup_name(std::string_view name);

// Holds the library lock for the whole run. The backup's path, or nothing when none was due or
// automatic backups are off; "identidad no encontrada" without an identity.
[[nodiscard]] Result<std::optional<std::filesystem::path>> run_identity_auto_backup(const std::filesystem::path& data_dir,
                                                                                    const SharedDatabase& db,
                                                                                    const AutoBackupOptions& options);
// Atomic (temporary file and rename), pretty JSON {created_at, reason}.
[[nodiscard]] Status write_backup_meta(const std::filesystem::path& backup, std::string_view reason);
[[nodiscard]] Status prune_identity_backups(const std::filesystem::path& folder);

} // namespace vornix
