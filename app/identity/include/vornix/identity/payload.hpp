#pragma once

// The sync payload: playlists with portable track references, the pinned tracks' fingerprints and
// three listening totals; "sync/payload.json" of an account bundle.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct Database;

struct TrackRef {
  std::string fingerprint;
  std::uint32_t fingerprint_version = 0;
  std::string title;
  std::string artist;
  std::string album;
  double duration_secs = 0;
  std::optional<std::int32_t> bitrate;
  std::optional<std::int64_t> file_size;
  std::optional<std::int32_t> sample_rate;
  std::optional<std::int32_t> channels;
  std::optional<std::string> musicbrainz_id;
  friend bool operator==(const TrackRef&, const TrackRef&) = default;
};

struct SyncPlaylistEntry {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> accent_color;
  std::string created_at;
  std::vector<TrackRef> track_refs;
  friend bool operator==(const SyncPlaylistEntry&, const SyncPlaylistEntry&) = default;
};

struct ListenSummaryExport {
  std::int64_t total_listens = 0;
  double total_hours = 0;
  std::int64_t weekly_listens = 0;
  friend bool operator==(const ListenSummaryExport&, const ListenSummaryExport&) = default;
};

struct IdentitySyncPayload {
  std::vector<SyncPlaylistEntry> playlists;
  std::vector<std::string> pinned_fingerprints;
  ListenSummaryExport listen_summary;
  friend bool operator==(const IdentitySyncPayload&, const IdentitySyncPayload&) = default;
};

// One step of work on the library, run with the library locked.
using LibraryStep = std::function<Status(Database&)>;
// Runs each step it is given: under a fresh lock per step (short holds a library page can slip between),
// or on a database the caller already holds.
using LibraryTurns = std::function<Status(const LibraryStep&)>;

// At most this many rows are read or written in one turn.
inline constexpr std::size_t kRowsPerLibraryTurn = 100;

// Rows are read in short turns; the fingerprints (a file status each) are made between them, unlocked. A
// track deleted between turns is left out. A database error ends the build unchanged.
[[nodiscard]] Result<IdentitySyncPayload> build_identity_sync_payload(const LibraryTurns& turns);
// Under the caller's library lock.
[[nodiscard]] Result<IdentitySyncPayload> build_identity_sync_payload(Database& db);
[[nodiscard]] std::string serialize_sync_payload(const IdentitySyncPayload& payload);
[[nodiscard]] Result<IdentitySyncPayload> parse_sync_payload(std::span<const std::uint8_t> bytes);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::TrackRef> {
  using T = vornix::TrackRef;
  static constexpr std::string_view name = "TrackRef";
  static constexpr auto fields = std::tuple{json::required("fingerprint", &T::fingerprint),
                                            json::required("fingerprint_version", &T::fingerprint_version),
                                            json::required("title", &T::title),
                                            json::required("artist", &T::artist),
                                            json::required("album", &T::album),
                                            json::required("duration_secs", &T::duration_secs),
                                            json::member("bitrate", &T::bitrate, json::kOmitEmpty),
                                            json::member("file_size", &T::file_size, json::kOmitEmpty),
                                            json::member("sample_rate", &T::sample_rate, json::kOmitEmpty),
                                            json::member("channels", &T::channels, json::kOmitEmpty),
                                            json::member("musicbrainz_id", &T::musicbrainz_id, json::kOmitEmpty)};
};

template <>
struct vornix::json::Record<vornix::SyncPlaylistEntry> {
  using T = vornix::SyncPlaylistEntry;
  static constexpr std::string_view name = "SyncPlaylistEntry";
  static constexpr auto fields = std::tuple{json::required("id", &T::id),
                                            json::required("name", &T::name),
                                            json::member("description", &T::description),
                                            json::member("accent_color", &T::accent_color),
                                            json::required("created_at", &T::created_at),
                                            json::required("track_refs", &T::track_refs)};
};

template <>
struct vornix::json::Record<vornix::ListenSummaryExport> {
  using T = vornix::ListenSummaryExport;
  static constexpr std::string_view name = "ListenSummaryExport";
  static constexpr auto fields = std::tuple{json::required("total_listens", &T::total_listens),
                                            json::required("total_hours", &T::total_hours),
                                            json::required("weekly_listens", &T::weekly_listens)};
};

template <>
struct vornix::json::Record<vornix::IdentitySyncPayload> {
  using T = vornix::IdentitySyncPayload;
  static constexpr std::string_view name = "IdentitySyncPayload";
  static constexpr auto fields = std::tuple{json::required("playlists", &T::playlists),
                                            json::required("pinned_fingerprints", &T::pinned_fingerprints),
                                            json::required("listen_summary", &T::listen_summary)};
};
