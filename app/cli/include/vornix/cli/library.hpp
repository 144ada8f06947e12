#pragma once

// The offline library commands. They work on the library the application's start opens without a PIN
// (read from profiles.json without activating or migrating anything), never create a data folder, a
// library or the music folder, and open the library read-only except for the repair, which runs only
// while no Vornix holds the library.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/cli/cli.hpp"

namespace vornix {
struct Database;
struct DatabaseCheckReport;
struct LibraryHealthReport;
} // namespace vornix

namespace vornix::cli {

// VORNIX_DATA_DIR when set (used as it is, empty meaning the working folder), else the default.
[[nodiscard]] Result<std::filesystem::path> resolve_cli_data_dir();
// The application's data folder ($XDG_DATA_HOME/com.lumdo.vornix); without a home, an error as for the
// application (never a shared folder under $TMPDIR).
[[nodiscard]] Result<std::filesystem::path> default_cli_data_dir();

// The library the start opens: the folder holding its vornix.db, and the profile it belongs to.
struct CliLibrary {
  std::filesystem::path dir;
  std::optional<std::string> profile_id;
};
inline constexpr std::string_view kNeedsIdentityGate =
    "la biblioteca se elige en la pantalla de perfiles; abre Vornix para elegirla";
[[nodiscard]] Result<CliLibrary> locate_cli_library(const std::filesystem::path& data_dir);

// Opens the located library read-only with the memory-mapping setting; "No se pudo abrir la BD: {error}".
[[nodiscard]] Result<Database> open_cli_library(const CliLibrary& library);

enum class RepairMode { Repair, Diagnosis };
// Diagnosis reads only; a repair first makes sure no running Vornix holds the library.
[[nodiscard]] Result<DatabaseCheckReport> repair_cli_library(const CliLibrary& library, const std::filesystem::path& data_dir,
                                                             RepairMode mode);

struct DuplicateFileMember {
  std::string artist;
  std::string title;
  std::string file_path;
};
struct DuplicateFileGroup {
  std::string key;
  std::vector<DuplicateFileMember> members;
};
struct DuplicateFileReport {
  std::vector<DuplicateFileGroup> groups;
  std::uint64_t redundant_tracks = 0;
};
// "{artist}::{title}::{tenths}" with artist and title trimmed and fully lower-cased.
[[nodiscard]] std::string duplicate_metadata_key(std::string_view artist, std::string_view title, double duration_secs);
// What the library's vault hides while locked (the vault is always locked for this tool); a vault.json
// that cannot be read is an error, never "nothing hidden".
[[nodiscard]] Result<std::unordered_set<std::string>> locked_vault_track_ids(Database& db,
                                                                             const std::filesystem::path& library_dir);
// Reads the library once and the files' sizes; changes nothing. Tracks in `hidden` are left out.
[[nodiscard]] Result<DuplicateFileReport> scan_duplicate_files(Database& db, const std::unordered_set<std::string>& hidden = {});

// The configured music root, or the default music folder + "Vornix"; only read, never created.
[[nodiscard]] std::filesystem::path resolve_cli_music_root(const std::filesystem::path& library_dir);

} // namespace vornix::cli
