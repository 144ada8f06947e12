#pragma once

// vornix-dual-qa: the dual-profile machinery (registry, manager, switch journal, data bridge,
// maintenance, legacy migration) driven through a fixed sequence of cases on a throw-away
// installation in the temporary folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornix {

struct DualQaCase {
  std::string name;
  bool passed = false;
  std::string detail;

  friend bool operator==(const DualQaCase&, const DualQaCase&) = default;
};

// Every failure, the set-up's included, is a failed case. Without a root a fresh
// "vornix-dual-qa-{uuid}" folder of the temporary folder is used; the root is removed at the end.
[[nodiscard]] std::vector<DualQaCase> run_dual_qa(const std::optional<std::filesystem::path>& root = std::nullopt);
[[nodiscard]] std::string format_dual_qa_report(const std::vector<DualQaCase>& cases);

// The database file judged as found: it opens without being set aside and passes the integrity and
// foreign-key checks. A file that is not SQLite, or a missing one, is not sound.
[[nodiscard]] bool database_is_sound(const std::filesystem::path& db_path);

} // namespace vornix
