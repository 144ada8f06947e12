#pragma once

// Single-column writes on existing track rows, and the two passes over the library's files.
// The handle is locked by the caller; every write runs on the writer and joins the caller's
// transaction when one is open.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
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
// The cover given from the page; no row for the id is not an error.
[[nodiscard]] Status set_track_cover_path(Database& db, std::string_view id, std::string_view cover_path);

struct TrackAudioFacts {
  std::optional<std::int32_t> sample_rate;
  std::optional<std::int32_t> channels;
  std::optional<std::int32_t> bitrate;
  std::optional<std::string> musicbrainz_id;
};
[[nodiscard]] Status update_track_audio_facts(Database& db, std::string_view id, const TrackAudioFacts& facts);

// The six ReplayGain figures of a track; an absent one keeps what is stored.
struct ReplayGainFigures {
  std::optional<double> lufs;
  std::optional<double> track_peak;
  std::optional<double> track_gain_db;
  std::optional<double> album_lufs;
  std::optional<double> album_peak;
  std::optional<double> album_gain_db;
};
// One UPDATE of the row: each figure given replaces the stored one.
[[nodiscard]] Status update_track_replaygain(Database& db, std::string_view id, const ReplayGainFigures& figures);

// The gated loudness blocks of a measurement (their stored form is the analysis's), with the loudness they gave
// (none for a measurement no block passed the gate of); replaces what the track had.
[[nodiscard]] Status set_track_loudness_blocks(Database& db, std::string_view id, std::optional<double> lufs,
                                               std::span<const std::uint8_t> blocks);

// The track's stored blocks are those of the loudness its row holds now.
[[nodiscard]] Result<bool> track_loudness_blocks_current(Database& db, std::string_view id);

// Why the track's file does not hold the gains the row has; none once it does.
[[nodiscard]] Status set_track_replaygain_file_note(Database& db, std::string_view id, const std::optional<std::string>& note);

// The upper 16 bits of the first value of a "cp:" fingerprint, or none.
[[nodiscard]] std::optional<std::int64_t> fingerprint_bucket(std::string_view fingerprint);
[[nodiscard]] Status set_track_acoustic_fingerprint(Database& db, std::string_view id, std::string_view fingerprint);
[[nodiscard]] Status mark_track_integrity_ok(Database& db, std::string_view id);
// Sets audio_corrupt and the check time: the file was checked and failed.
[[nodiscard]] Status mark_track_audio_corrupt(Database& db, std::string_view id);

struct MissingFlagRefresh {
  std::uint32_t newly_missing = 0;
  std::uint32_t restored = 0;
  std::vector<std::string> missing_ids;
};
// One pass over the library: flags files that are gone (not a readable regular file) and
// clears the flag of files that came back. A relative stored path lies inside `music_root` (when given).
[[nodiscard]] Result<MissingFlagRefresh> refresh_missing_flags(Database& db, const std::filesystem::path& music_root = {});

// The same pass in three steps, so that the files are looked at without the library lock: the rows
// (locked), the files (unlocked), the flags written (locked) only for rows whose path is unchanged.
struct TrackFileState {
  std::string id;
  std::string file_path;
  bool missing = false;
};
[[nodiscard]] Result<std::vector<TrackFileState>> list_track_file_states(Database& db);
struct MissingFlagChanges {
  std::vector<TrackFileState> now_missing; // present before, gone now
  std::vector<TrackFileState> back;        // flagged before, a regular file again
};
[[nodiscard]] MissingFlagChanges compare_missing_flags(std::span<const TrackFileState> rows,
                                                       const std::filesystem::path& music_root = {});
[[nodiscard]] Result<MissingFlagRefresh> apply_missing_flags(Database& db, const MissingFlagChanges& changes);

// What the pass over the library's files asks of the file system. Tests derive from
// SystemFileStatus and replace one answer (a permission failure cannot be made by chmod as root).
enum class EntryKind { File, Directory, Symlink, Other };
struct MountPoint {
  std::filesystem::path path;
  bool mounted = false;
};
class FileStatusProbe {
public:
  virtual ~FileStatusProbe() = default;
  // The entry itself (a link is not followed), or the errno of the failure.
  [[nodiscard]] virtual std::expected<EntryKind, int> entry(const std::filesystem::path& path) const = 0;
  // What the path leads to through every link, or the errno of the failure.
  [[nodiscard]] virtual std::expected<EntryKind, int> target(const std::filesystem::path& path) const = 0;
  // Whether the folder can be listed and holds an entry, or the errno that kept it from being listed.
  [[nodiscard]] virtual std::expected<bool, int> folder_has_entries(const std::filesystem::path& dir) const = 0;
  // Mount points the system is configured with or has mounted, and whether each is mounted now.
  [[nodiscard]] virtual std::vector<MountPoint> mount_points() const = 0;
};
class SystemFileStatus : public FileStatusProbe {
public:
  [[nodiscard]] std::expected<EntryKind, int> entry(const std::filesystem::path& path) const override;
  [[nodiscard]] std::expected<EntryKind, int> target(const std::filesystem::path& path) const override;
  [[nodiscard]] std::expected<bool, int> folder_has_entries(const std::filesystem::path& dir) const override;
  // From /etc/fstab and /proc/self/mounts.
  [[nodiscard]] std::vector<MountPoint> mount_points() const override;
};

struct RemoveMissingOptions {
  // The library's music folders. A track is removed only when its file is definitely gone (see
  // file_definitely_gone); any other absence only flags it missing.
  std::vector<std::filesystem::path> music_roots;
  const FileStatusProbe* probe = nullptr; // the real file system when null
  // Paths the caller has just found present (a scan that read each file's facts): not looked at again.
  const std::unordered_set<std::string>* present = nullptr;
};
struct RemoveMissingOutcome {
  std::uint64_t removed = 0;
  // Unreadable, permission-denied or not provably gone: flagged missing, kept.
  std::uint64_t marked_missing = 0;
};
[[nodiscard]] Result<RemoveMissingOutcome> remove_tracks_without_files(Database& db, const RemoveMissingOptions& options);

// Whether a file is definitely gone, as opposed to out of reach: the path names nothing
// (ENOENT/ENOTDIR); it lies under one of the roots, which is a folder with entries; every folder
// from that root down to the file's own folder exists, none is a configured mount point that is
// not mounted, and every symbolic link among them leads to a folder; and the file's own folder can
// be listed and is not empty (an unmounted drive leaves an empty mount point).
[[nodiscard]] bool file_definitely_gone(const std::filesystem::path& file, const std::vector<std::filesystem::path>& roots,
                                        const FileStatusProbe& probe, std::span<const MountPoint> mounts);

} // namespace vornix
