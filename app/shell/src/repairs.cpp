#include "vornix/shell/repairs.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/fs_util/fs_util.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool parses_as_json(std::string_view text) { return json::parse(text).has_value(); }

} // namespace

void repair_unreadable_state_files(const fs::path& data_dir, const BreadcrumbWriter& breadcrumb) {
  auto note = [&](const std::string& message) {
    if (breadcrumb) breadcrumb(kStartupRepairTag, message);
  };
  for (auto name : kRepairedStateFiles) {
    const auto file = data_dir / name;
    if (!is_file(file)) continue;
    auto text = read_to_string_with_retry(file);
    if (!text) {
      note(fmt::format("{}: no se pudo leer {} ({})", name, path_to_text(file), text.error().to_string()));
      continue;
    }
    if (parses_as_json(*text)) continue;

    // Moved aside under a stamped name, so that an earlier damaged copy is never overwritten; a file
    // that cannot be kept aside stays for its loader, which goes on with defaults.
    if (!keep_damaged_file_aside(file)) continue;
    std::error_code ec;
    fs::remove(file, ec);

    if (auto cut = cut_json_after_last_brace(*text); cut && parses_as_json(*cut)) {
      if (write_json_atomic(file, *cut)) {
        note(fmt::format("{} reparado automáticamente tras JSON corrupto", name));
        continue;
      }
    }
    if (fs::remove(file, ec) && !ec)
      note(fmt::format("{} eliminado (JSON inválido); la app usará valores por defecto en el próximo arranque", name));
  }
}

Status apply_pending_database_restore(const fs::path& data_dir) {
  static constexpr std::array<std::string_view, 3> kSuffixes{"", "-wal", "-shm"};
  for (const auto name : kRestoredDatabases) {
    if (!is_file(data_dir / fmt::format("{}.restore", name))) continue;
    for (auto suffix : kSuffixes) {
      const auto source = data_dir / fmt::format("{}.restore{}", name, suffix);
      const auto target = data_dir / fmt::format("{}{}", name, suffix);
      std::error_code ec;
      fs::remove(target, ec);
      if (!is_file(source)) continue;
      fs::rename(source, target, ec);
      if (ec) return fail(Error::from_code(ec, fmt::format("{} → {}", path_to_text(source), path_to_text(target))));
    }
  }
  return {};
}

Result<std::uint64_t> clear_stale_corrupt_marks(Database& db) {
  auto changed = TRY(db.writer.execute("UPDATE tracks SET audio_corrupt = 0 WHERE audio_corrupt = 1"));
  const auto count = static_cast<std::uint64_t>(changed);
  if (count > 0) std::fputs(fmt::format("Vornix: se limpiaron {} marcas «corrupto» obsoletas de la biblioteca\n", count).c_str(), stderr);
  return count;
}

} // namespace vornix
