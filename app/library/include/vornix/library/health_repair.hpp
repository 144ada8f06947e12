#pragma once

// The whole-library repair: covers from beside the audio files or pulled out of them, a missing
// genre or tempo (and the key) from the file's own tags, then the file verification. External runs
// happen between two short holds of the database lock, never inside one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_updates.hpp"

namespace vornix {

struct AppState;
struct Database;

struct RepairReport {
  std::uint64_t covers_updated = 0;
  std::uint64_t bpm_updated = 0;
  std::uint64_t genres_updated = 0;
  std::uint64_t files_restored = 0;
  std::uint64_t files_still_missing = 0;
  std::uint64_t paths_remapped = 0;
};

struct CoverUpdate {
  std::string id;
  std::string cover_path;
};
struct TrackMetadataFix {
  std::string id;
  std::optional<double> bpm;
  std::optional<std::string> genre;
  std::optional<std::string> musical_key;
};
struct RepairPlan {
  std::vector<CoverUpdate> covers;
  std::vector<TrackMetadataFix> fixes;
};

struct RepairCounts {
  std::uint64_t covers_updated = 0;
  std::uint64_t bpm_updated = 0;
  std::uint64_t genres_updated = 0;
};
// Writes the plan statement by statement, without a transaction: rows written before a failure stay.
[[nodiscard]] Result<RepairCounts> apply_repair_updates(Database& db, const RepairPlan& plan);

// The tags the repair takes from a file.
struct RepairTags {
  std::optional<double> bpm;
  std::optional<std::string> genre;
  std::optional<std::string> musical_key;
};

// What the repair asks of the world outside the database.
struct RepairTools {
  // The image beside an audio file, if any.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& audio)> find_cover_beside;
  // Pulls the embedded art of `audio` out to `output`; its outcome is judged by the output existing.
  std::function<void(const std::filesystem::path& audio, const std::filesystem::path& output)> extract_art;
  // The file's tags; all absent when it cannot be read.
  std::function<RepairTags(const std::filesystem::path& audio)> probe_tags;
  const FileStatusProbe* files = nullptr; // the real file system when null
};

// The cover pass and the metadata pass over a snapshot of the tracks: at most one extraction and
// one probe per track.
[[nodiscard]] RepairPlan plan_library_repair(const std::vector<Track>& tracks, const RepairTools& tools);

// Snapshot, passes, then the write pass with the file verification and the cache invalidation.
[[nodiscard]] Result<RepairReport> repair_library(AppState& state, const RepairTools& tools);

// Writes the file's front cover (the first picture when none says front) to `output` when it is a JPEG,
// read through TagLib; nothing otherwise.
void extract_front_cover(const std::filesystem::path& audio, const std::filesystem::path& output);

// The program's tools: the cover lookup of the import, the front cover through TagLib, and the
// in-process tag probe.
[[nodiscard]] RepairTools default_repair_tools();

} // namespace vornix

namespace vornix::json {

template <>
struct Record<RepairReport> {
  static constexpr std::string_view name = "RepairReport";
  static constexpr auto fields = std::tuple{required("covers_updated", &RepairReport::covers_updated),
                                            required("bpm_updated", &RepairReport::bpm_updated),
                                            required("genres_updated", &RepairReport::genres_updated),
                                            required("files_restored", &RepairReport::files_restored),
                                            required("files_still_missing", &RepairReport::files_still_missing),
                                            required("paths_remapped", &RepairReport::paths_remapped)};
};

} // namespace vornix::json
