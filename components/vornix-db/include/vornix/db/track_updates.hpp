#pragma once

// Single-column writes on existing track rows, and the two passes over the library's files.
// The handle is locked by the caller; every write runs on the writer and joins the caller's
// transaction when one is open.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

struct Database;

struct TrackMetadataUpdate {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::int32_t> year;
};

// Fails with "pista no encontrada" or "año inválido (usa 1900–2100)"; returns the stored track.
[[nodiscard]] Result<Track> update_track_tags(Database& db, std::string_view id, const TrackMetadataUpdate& update);
[[nodiscard]] Status update_track_title_artist(Database& db, std::string_view id, const std::optional<std::string>& title,
                                               const std::optional<std::string>& artist);

struct TrackIngestFacts {
  std::optional<std::string> source_url;
  std::optional<double> lead_trim_secs;
  std::optional<double> tail_trim_secs;
  std::optional<bool> audio_suspicious;
};
[[nodiscard]] Status update_track_ingest_facts(Database& db, std::string_view id, const TrackIngestFacts& facts);
[[nodiscard]] Status update_track_file_path(Database& db, std::string_view id, std::string_view file_path,
                                            const std::optional<std::string>& cover_path);
[[nodiscard]] Status set_track_file_missing(Database& db, std::string_view id, bool missing);

struct TrackAudioFacts {
  std::optional<std::int32_t> sample_rate;
  std::optional<std::int32_t> channels;
  std::optional<std::int32_t> bitrate;
  std::optional<std::string> musicbrainz_id;
};
[[nodiscard]] Status update_track_audio_facts(Database& db, std::string_view id, const TrackAudioFacts& facts);

// The upper 16 bits of the first value of a "cp:" fingerprint, or none.
[[nodiscard]] std::optional<std::int64_t> fingerprint_bucket(std::string_view fingerprint);
[[nodiscard]] Status set_track_acoustic_fingerprint(Database& db, std::string_view id, std::string_view fingerprint);
[[nodiscard]] Status mark_track_integrity_ok(Database& db, std::string_view id);

struct MissingFlagRefresh {
  std::uint32_t newly_missing = 0;
  std::uint32_t restored = 0;
  std::vector<std::string> missing_ids;
};
// One pass over the library: flags files that are gone (not a readable regular file) and
// clears the flag of files that came back.
[[nodiscard]] Result<MissingFlagRefresh> refresh_missing_flags(Database& db);

struct RemoveMissingOptions {
  // The library's music folders. A track is removed only when its file is definitely gone:
  // the path does not exist (ENOENT/ENOTDIR) and lies under one of these roots, which itself
  // exists and is not empty (an unmounted drive leaves an empty mount point or nothing).
  std::vector<std::filesystem::path> music_roots;
};
struct RemoveMissingOutcome {
  std::uint64_t removed = 0;
  // Unreadable, permission-denied or not provably gone: flagged missing, kept.
  std::uint64_t marked_missing = 0;
};
[[nodiscard]] Result<RemoveMissingOutcome> remove_tracks_without_files(Database& db, const RemoveMissingOptions& options);

// Whether a file is definitely gone by the rule above (pure apart from the file-system queries).
[[nodiscard]] bool file_definitely_gone(const std::filesystem::path& file, const std::vector<std::filesystem::path>& roots);

} // namespace vornix
