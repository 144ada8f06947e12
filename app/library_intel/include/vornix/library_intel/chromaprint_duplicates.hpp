#pragma once

// Acoustic duplicate groups from the stored Chromaprint texts: the check of one newly fingerprinted
// track against its bucket, the full scan, the groups as the duplicate commands show them (each
// track with its quality score and one suggested keeper) and their resolution. Nothing here deletes a
// track or a file; a resolved group is only marked so.
//
// The operations on `Database&` run under the caller's lock. The full scan takes the shared handle
// instead: it reads the fingerprints through a read-only connection of its own and compares them
// without the lock, which it takes only to record each group, so the library stays usable meanwhile.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/emit/payloads.hpp"

namespace vornix {

struct Database;
struct Track;

inline constexpr float kDuplicateSimilarityThreshold = 0.95f;
inline constexpr std::int64_t kDuplicateCandidateLimit = 128;
inline constexpr std::size_t kDuplicateBucketCap = 256;
inline constexpr std::string_view kDuplicateDetectedKind = "duplicate_detected";

struct DuplicateTrackEntry {
  std::string id;
  std::string title;
  std::string artist;
  std::optional<std::string> format;
  std::optional<std::int32_t> bitrate;
  double duration_secs = 0;
  std::string created_at;
  std::int64_t quality_score = 0;
  bool is_suggested_keeper = false;
};

struct DuplicateGroup {
  std::int64_t id = 0;
  std::string fingerprint;
  std::vector<std::string> track_ids; // as stored, also ids whose track is gone
  std::vector<DuplicateTrackEntry> tracks;
  double similarity_score = 0;
  std::optional<std::string> suggested_keeper_id;
  std::string created_at;
};

struct DuplicateScanReport {
  std::uint32_t processed = 0;
  std::uint32_t duplicates_found = 0;
  std::uint32_t pending_groups = 0;
};

struct KeeperResolution {
  std::vector<std::string> kept_track_ids; // in group order
  std::uint32_t resolved_groups = 0;
};

// Writes the text and its bucket on the track, then checks it (below).
[[nodiscard]] Result<std::optional<SentinelSyncEvent>> store_track_fingerprint(Database& db, const Track& track,
                                                                               std::string_view fingerprint);
// The same in two short holds of the shared library: the text written and the bucket read, then the
// group recorded; the comparison runs between them without the lock.
[[nodiscard]] Result<std::optional<SentinelSyncEvent>> store_track_fingerprint(Guarded<Database>& db, const Track& track,
                                                                               std::string_view fingerprint);
// Compares the track with at most 128 present tracks of its bucket; those at 0.95 or more form a
// group with it. Nothing when the text is not a Chromaprint text or nothing matched.
[[nodiscard]] Result<std::optional<SentinelSyncEvent>> check_track_duplicates(Database& db, const Track& track,
                                                                              std::string_view fingerprint);
// Stores a group of two or more distinct ids (merged into an open group sharing one) and gives its
// notice: the path and the first id by bytes.
[[nodiscard]] Result<std::optional<SentinelSyncEvent>> record_duplicate_group(Database& db, std::string_view fingerprint,
                                                                              std::span<const std::string> track_ids,
                                                                              double similarity, std::string_view path);

// The full scan over every stored Chromaprint text of a present track, bucket by bucket (buckets of
// more than 256 are passed over), grouping through chains of matching pairs.
[[nodiscard]] Result<DuplicateScanReport> scan_fingerprint_duplicates(Guarded<Database>& db);

// Open groups, newest first, each with the tracks that still exist and its suggested keeper.
[[nodiscard]] Result<std::vector<DuplicateGroup>> load_duplicate_groups(Database& db);

// 10 to 100 by format and bitrate.
[[nodiscard]] int format_bitrate_score(const Track& track);
// 0 to 15 by the metadata the row holds.
[[nodiscard]] int metadata_completeness_score(const Track& track);
// The first track strictly best by: format and bitrate score, metadata score, later `created_at`,
// higher bitrate, higher loudness; nothing for no tracks.
[[nodiscard]] std::optional<std::string> choose_suggested_keeper(std::span<const Track> tracks);

// An id that matches no row changes nothing and is no error.
[[nodiscard]] Status set_duplicate_group_resolved(Database& db, std::int64_t group_id, bool resolved);
// Resolves every open group that has a suggested keeper, one by one; stops at the first failure.
[[nodiscard]] Result<KeeperResolution> resolve_duplicates_by_keeper(Database& db);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::DuplicateTrackEntry> {
  using T = vornix::DuplicateTrackEntry;
  static constexpr std::string_view name = "DuplicateTrackEntry";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("title", &T::title),
      json::required("artist", &T::artist),
      json::member("format", &T::format),
      json::member("bitrate", &T::bitrate),
      json::required("durationSecs", &T::duration_secs),
      json::required("createdAt", &T::created_at),
      json::required("qualityScore", &T::quality_score),
      json::required("isSuggestedKeeper", &T::is_suggested_keeper),
  };
};

template <>
struct vornix::json::Record<vornix::DuplicateGroup> {
  using T = vornix::DuplicateGroup;
  static constexpr std::string_view name = "DuplicateGroup";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("fingerprint", &T::fingerprint),
      json::required("trackIds", &T::track_ids),
      json::required("tracks", &T::tracks),
      json::required("similarityScore", &T::similarity_score),
      json::member("suggestedKeeperId", &T::suggested_keeper_id),
      json::required("createdAt", &T::created_at),
  };
};

template <>
struct vornix::json::Record<vornix::DuplicateScanReport> {
  using T = vornix::DuplicateScanReport;
  static constexpr std::string_view name = "DuplicateScanReport";
  static constexpr auto fields = std::tuple{
      json::required("processed", &T::processed),
      json::required("duplicatesFound", &T::duplicates_found),
      json::required("pendingGroups", &T::pending_groups),
  };
};
