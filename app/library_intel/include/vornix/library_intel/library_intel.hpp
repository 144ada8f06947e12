#pragma once

// The library intelligence report (stale, low-quality and suspicious tracks with their totals) and
// the cold-storage archive, which moves tracks' files out of the library folder into an
// artist/album/track layout below a folder the user chose and points the rows at them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_listings.hpp"

namespace vornix {

struct Database;

inline constexpr std::string_view kColdPathMissing = "Configura una carpeta de cold storage";
inline constexpr std::string_view kColdPathRefused = "Carpeta de cold storage no permitida: ";
inline constexpr std::string_view kArchiveFileMissing = "Archivo no encontrado: ";
inline constexpr std::string_view kArchiveSamePath = "Origen y destino son iguales";
inline constexpr std::string_view kArchiveTargetTaken = "Ya existe un archivo en destino: ";

// The most stale tracks a report lists, and so the most an archive can be asked to move by id.
inline constexpr std::int64_t kMaxStaleTracks = 200;

struct IntelBounds {
  std::int64_t stale_days = 365; // at least 30
  std::int64_t limit = 50;       // 0 is 1, at most kMaxStaleTracks
};
// The bounds both commands apply to what the front-end sent.
[[nodiscard]] IntelBounds intel_bounds(std::optional<std::uint32_t> stale_days, std::optional<std::uint32_t> limit);

struct LibraryIntelReport {
  std::vector<StaleTrack> stale_tracks;
  std::vector<LowQualityTrack> low_quality_tracks;
  std::vector<SuspiciousTrack> suspicious_tracks;
  std::int64_t stale_total = 0;
  std::int64_t low_quality_total = 0;
  std::int64_t suspicious_total = 0;
};

struct ArchiveResult {
  std::uint32_t archived = 0;
  std::uint32_t skipped = 0;
  std::vector<std::string> errors; // "artist — title: cause", one per failed track
};

struct ArchiveRequest {
  std::string cold_path;
  IntelBounds bounds;
  std::optional<std::vector<std::string>> track_ids; // all of them, in order; else the stale list
  std::filesystem::path music_root;                  // relative file paths lie below it
  std::filesystem::path data_dir;                    // the archive never goes into it
  const TrackFilter* hidden = nullptr;               // tracks the locked vault hides: neither moved nor named
};

// Under the caller's lock; the first failure ends it with that error.
// Without the tracks `hidden` keeps out (the locked vault's), in the lists and in the totals.
[[nodiscard]] Result<LibraryIntelReport> analyze_library_intel(Database& db, const IntelBounds& bounds,
                                                               const TrackFilter* hidden = nullptr);

// The lock is taken to read the rows and for each row's update, never while files move. The cold
// folder must be absolute, acceptable as a music folder (not "/", no system folder, not holding the
// data folder) and outside the data folder. A file is never moved onto one that exists, and a row
// update that fails after a move moves the file back.
[[nodiscard]] Result<ArchiveResult> archive_stale_tracks(Guarded<Database>& db, const ArchiveRequest& request);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::StaleTrack> {
  using T = vornix::StaleTrack;
  static constexpr std::string_view name = "StaleTrack";
  static constexpr auto fields = std::tuple{json::required("id", &T::id),
                                            json::required("title", &T::title),
                                            json::required("artist", &T::artist),
                                            json::required("filePath", &T::file_path),
                                            json::member("lastPlayed", &T::last_played),
                                            json::member("daysSincePlay", &T::days_since_play)};
};

template <>
struct vornix::json::Record<vornix::LowQualityTrack> {
  using T = vornix::LowQualityTrack;
  static constexpr std::string_view name = "LowQualityTrack";
  static constexpr auto fields = std::tuple{json::required("id", &T::id),         json::required("title", &T::title),
                                            json::required("artist", &T::artist), json::required("filePath", &T::file_path),
                                            json::member("bitrate", &T::bitrate), json::member("format", &T::format)};
};

template <>
struct vornix::json::Record<vornix::LibraryIntelReport> {
  using T = vornix::LibraryIntelReport;
  static constexpr std::string_view name = "LibraryIntelReport";
  static constexpr auto fields = std::tuple{json::required("staleTracks", &T::stale_tracks),
                                            json::required("lowQualityTracks", &T::low_quality_tracks),
                                            json::required("suspiciousTracks", &T::suspicious_tracks),
                                            json::required("staleTotal", &T::stale_total),
                                            json::required("lowQualityTotal", &T::low_quality_total),
                                            json::required("suspiciousTotal", &T::suspicious_total)};
};

template <>
struct vornix::json::Record<vornix::ArchiveResult> {
  using T = vornix::ArchiveResult;
  static constexpr std::string_view name = "ArchiveResult";
  static constexpr auto fields = std::tuple{json::required("archived", &T::archived), json::required("skipped", &T::skipped),
                                            json::required("errors", &T::errors)};
};
