#pragma once

// The library held against its files on disk: the health summary, relinking to a new music root,
// the verification that finds missing files again, and the deletion of a track's files. Every
// operation takes the handle already locked by its caller and writes only table `tracks`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/library_health.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_updates.hpp"

namespace vornix {

struct Database;

inline constexpr std::string_view kNewRootMissing = "La nueva carpeta no existe";

struct RelinkReport {
  std::uint64_t relinked = 0;
  std::uint64_t still_missing = 0;
  std::string new_root;
};

struct FileVerificationReport {
  std::uint64_t files_restored = 0;
  std::uint64_t files_still_missing = 0;
  std::uint64_t paths_remapped = 0;
};

// Where the organize template puts a track, relative to the music root, for a file extension.
using OrganizePlacement = std::function<std::string(const Track& track, std::string_view ext)>;
[[nodiscard]] OrganizePlacement organize_placement(std::string organize_template);

// The file checks below go through `probe` (the real file system when null): a path exists when
// its metadata can be read through links; it is a file when it exists and is itself neither a
// folder nor a symbolic link.
// Relinks the tracks whose files are gone to the same relative place under `new_root`: relative to
// `old_root` when the stored path lies under it, else after a "/Vornix/" folder (any letter case).
[[nodiscard]] Result<RelinkReport> relink_library_paths(Database& db, const std::filesystem::path& old_root,
                                                        const std::filesystem::path& new_root,
                                                        const FileStatusProbe* probe = nullptr);

// Refreshes every missing flag, then looks for each missing file at its template place under the
// root, then by title in that folder.
[[nodiscard]] Result<FileVerificationReport> verify_library_files(Database& db, const std::filesystem::path& root,
                                                                  const OrganizePlacement& placement,
                                                                  const FileStatusProbe* probe = nullptr);
// The same pass for the database check and one track's verification: the title search looks in the
// folder the file was recorded in (a numbered copy, a leftover of an interrupted write).
[[nodiscard]] Result<FileVerificationReport> reconcile_missing_files(Database& db, const std::filesystem::path& root,
                                                                     const OrganizePlacement& placement,
                                                                     const FileStatusProbe* probe = nullptr);

// The files of one folder that may be a track's file again, in listing order: audio extensions
// (mp3, m4a, ogg, wav, aac, opus, flac, any letter case), a stem (ASCII lower-cased) without
// "vornix-bak" that equals `wanted`, starts with `wanted` + " (", or with "." + `wanted` + ".vornix-new".
// `wanted` is already ASCII lower-cased; a folder that cannot be listed gives none.
[[nodiscard]] std::vector<std::filesystem::path> track_file_candidates(const std::filesystem::path& dir, std::string_view wanted,
                                                                       const FileStatusProbe* probe = nullptr);

// Whether a stored path lies inside `root`, compared by whole components.
[[nodiscard]] bool path_lies_under(const std::filesystem::path& root, const std::filesystem::path& path);

// The library databases of the other profiles of a data folder: its own vornix.db and
// profiles/<id>/vornix.db, without `active` (compared as files).
[[nodiscard]] std::vector<std::filesystem::path> other_library_databases(const std::filesystem::path& data_dir,
                                                                         const std::filesystem::path& active);

struct TrackFileRemoval {
  bool audio_removed = false;
  bool cover_removed = false;
};
// Deletes a track's audio file and cover where nothing else needs them: only inside the canonical
// music root; the audio file only when no other row of this library or of `other_databases` names
// it; the cover only when no other row refers to it and, for the folder's "cover.jpg", no other
// audio file remains beside it. A database that cannot be asked keeps the file. Failures are ignored.
[[nodiscard]] TrackFileRemoval remove_track_files(Database& db, const Track& track, const std::filesystem::path& canonical_root,
                                                  std::span<const std::filesystem::path> other_databases);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<LibraryHealthReport> {
  static constexpr std::string_view name = "LibraryHealthReport";
  static constexpr auto fields = std::tuple{required("configured_root", &LibraryHealthReport::configured_root),
                                            required("root_exists", &LibraryHealthReport::root_exists),
                                            required("total_tracks", &LibraryHealthReport::total_tracks),
                                            required("accessible_tracks", &LibraryHealthReport::accessible_tracks),
                                            required("missing_tracks", &LibraryHealthReport::missing_tracks),
                                            required("inconsistent_metadata", &LibraryHealthReport::inconsistent_metadata),
                                            required("needs_relink", &LibraryHealthReport::needs_relink),
                                            required("missing_covers", &LibraryHealthReport::missing_covers),
                                            required("missing_genre", &LibraryHealthReport::missing_genre),
                                            required("missing_bpm", &LibraryHealthReport::missing_bpm),
                                            required("missing_loudness", &LibraryHealthReport::missing_loudness),
                                            required("audio_corrupt", &LibraryHealthReport::audio_corrupt)};
};

template <>
struct Record<RelinkReport> {
  static constexpr std::string_view name = "RelinkReport";
  static constexpr auto fields = std::tuple{required("relinked", &RelinkReport::relinked),
                                            required("still_missing", &RelinkReport::still_missing),
                                            required("new_root", &RelinkReport::new_root)};
};

template <>
struct Record<FileVerificationReport> {
  static constexpr std::string_view name = "FileVerificationReport";
  static constexpr auto fields = std::tuple{required("files_restored", &FileVerificationReport::files_restored),
                                            required("files_still_missing", &FileVerificationReport::files_still_missing),
                                            required("paths_remapped", &FileVerificationReport::paths_remapped)};
};

} // namespace vornix::json
