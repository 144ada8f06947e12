#include "vornix/shell/repairs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/shell/start_notices.hpp"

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
    // A state file is a few kilobytes: one far past that (a runaway writer) is moved aside whole, so no start reads
    // it again, and its loader begins afresh.
    std::error_code size_ec;
    if (const auto size = fs::file_size(file, size_ec); !size_ec && size > kStateFileMaxBytes) {
      auto kept = keep_damaged_file_aside(file);
      if (!kept) {
        note(fmt::format("{}: mide {} bytes y no se pudo guardar aparte ({})", name, size, kept.error().to_string()));
        continue;
      }
      fs::remove(file, size_ec);
      const auto text = fmt::format("{} medía {} MB y se guardó aparte en {}; Vornix empieza ese estado de nuevo", name,
                                    size >> 20, path_to_text(kept->filename()));
      note(text);
      hold_start_notice({.level = "warn", .message = text, .source = std::string(kStartupRepairTag)});
      continue;
    }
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

std::string database_apply_note(const fs::path& keep) {
  return json::to_text(json::Value::object({{"phase", json::Value("aside")}, {"keep", json::Value(keep.native())}}));
}

namespace {

struct ApplyNote {
  std::string phase; // "aside": the old files move out; "placing": the staged ones move in
  fs::path keep;
};

std::optional<ApplyNote> read_apply_note(const fs::path& file) {
  auto text = read_to_string_with_retry(file, FileEnv{.attempts = 1});
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* phase = doc->find("phase");
  const auto* keep = doc->find("keep");
  if (phase == nullptr || !phase->is_string() || keep == nullptr || !keep->is_string() || keep->text.empty()) return std::nullopt;
  return ApplyNote{phase->text, keep->text};
}

Status write_apply_note(const fs::path& file, const ApplyNote& note) {
  return write_json_atomic(file, json::to_text(json::Value::object(
                                     {{"phase", json::Value(note.phase)}, {"keep", json::Value(note.keep.native())}})));
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Status rename_step(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(Error::from_code(ec, fmt::format("{} → {}", path_to_text(from), path_to_text(to))));
  return {};
}

} // namespace

fs::path new_restore_keeping_folder(const fs::path& data_dir) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string stem = std::string(kRestoreKeptPrefix) + fmt::format("{:%Y%m%d_%H%M%S}", now);
  fs::path at = data_dir / stem;
  for (int n = 2; present(at); ++n) at = data_dir / fmt::format("{}_{}", stem, n);
  return at;
}

void prune_restore_keeping_folders(const fs::path& data_dir) {
  std::vector<fs::path> kept;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (it->path().filename().string().starts_with(kRestoreKeptPrefix) && fs::is_directory(fs::symlink_status(it->path(), st_ec)))
      kept.push_back(it->path());
  }
  if (kept.size() <= kKeptRestores) return;
  std::ranges::sort(kept); // the stamps sort by time
  for (std::size_t i = 0; i + kKeptRestores < kept.size(); ++i) fs::remove_all(kept[i], ec);
}

Status apply_pending_database_restore(const fs::path& data_dir) {
  static constexpr std::array<std::string_view, 3> kSuffixes{"-wal", "-shm", ""};
  // Databases staged without a note (by an older restore) keep their old files together, in one folder.
  std::optional<fs::path> this_start;
  for (const auto name : kRestoredDatabases) {
    const fs::path staged = data_dir / fmt::format("{}.restore", name);
    const fs::path note_file = data_dir / fmt::format("{}{}", name, kDatabaseApplySuffix);
    const bool staged_there = is_file(staged);
    auto note = read_apply_note(note_file);
    if (!staged_there) {
      // An apply that placed its database and was stopped before its note went; or a note with nothing to apply.
      if (present(note_file)) fs::remove(note_file);
      continue;
    }
    if (!note) {
      if (!this_start) this_start = new_restore_keeping_folder(data_dir);
      note = ApplyNote{"aside", *this_start};
    }
    if (note->phase == "aside") {
      TRY(write_apply_note(note_file, *note));
      // The old database leaves with its log and shared memory, before anything new comes in.
      for (const auto suffix : kSuffixes) {
        const fs::path old = data_dir / fmt::format("{}{}", name, suffix);
        if (!present(old)) continue;
        TRY(create_private_directories(note->keep));
        TRY(rename_step(old, note->keep / old.filename()));
      }
      if (present(note->keep)) (void)real_file_ops().sync_directory(note->keep);
      note->phase = "placing";
      TRY(write_apply_note(note_file, *note));
    }
    // Companions first: the database's ".restore" is what marks an apply still to do.
    for (const auto suffix : kSuffixes) {
      const fs::path from = data_dir / fmt::format("{}.restore{}", name, suffix);
      if (is_file(from)) TRY(rename_step(from, data_dir / fmt::format("{}{}", name, suffix)));
    }
    (void)real_file_ops().sync_directory(data_dir);
    std::error_code ec;
    fs::remove(note_file, ec);
    prune_restore_keeping_folders(data_dir);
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
