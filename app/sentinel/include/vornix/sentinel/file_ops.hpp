#pragma once

// What the watcher does to the library for one path: mark a vanished file's track missing, follow a
// moved file, import a new one. Each takes the library handle its caller holds locked and returns the
// "vornix-sentinel-sync" event to send, or nothing; database failures end in nothing, never an error.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vornix/emit/payloads.hpp"

namespace vornix {

class EventSink;
struct Database;
struct ProbeReport;

// a type the engine plays (kPlayableAudioExtensions), ASCII case ignored, as the folder import takes them
// (is_audio_file_path); a name whose only dot comes first has no extension.
[[nodiscard]] bool has_library_audio_extension(const std::filesystem::path& path);

// The path as text with ASCII letters lowered and every "/" read as a backslash.
[[nodiscard]] std::string sentinel_path_key(const std::filesystem::path& path);
// The stored path of the newest track whose path key matches and whose own file is absent (names
// are case-sensitive here, so a track whose file is still there is another file).
[[nodiscard]] std::optional<std::string> find_library_path_by_key(Database& db, const std::filesystem::path& path);

// Sets file_missing on the track stored under the path (or its key); not while an ingest job of the
// track is pending or running, nor for the temporary names of a file being swapped in.
[[nodiscard]] std::optional<SentinelSyncEvent> mark_track_missing(Database& db, const std::filesystem::path& path);
// What vouches that the file at a move's new name is the track's file: the kernel's own rename (both
// halves share a move cookie: the same file by definition), or only a name the two share (a delete and
// a create), where the new file must prove it by what it is (judge_same_file).
enum class MoveProof { Renamed, SameName };
struct MoveCheck {
  MoveProof proof = MoveProof::Renamed;
  const ProbeReport* probe = nullptr; // the new file read, when the batch read it
  // The new file's fingerprint in the kind of the track's stored one, when the batch had to take it.
  const std::string* print = nullptr;
};
inline constexpr double kSameFileDurationSlackSecs = 1.0;

// What tells a file from another of its name: its size in bytes and its duration (0: not known).
struct FileIdentity {
  std::optional<std::int64_t> size;
  double duration_secs = 0;
};
enum class SameFileVerdict { Same, Different, AskTheSound };
// The same size with no duration against it is the same file. Where size or duration disagree, or the
// track's size was never kept, the sound settles it when the track has a fingerprint (AskTheSound);
// without one, two known durations within kSameFileDurationSlackSecs make a file whose size was never
// kept the same file, and anything else is another file.
[[nodiscard]] SameFileVerdict judge_same_file(const FileIdentity& stored, const FileIdentity& found, bool stored_has_print);
// Whether a fingerprint taken now is the stored one's: Chromaprint texts by similarity, internal
// texts by equality.
[[nodiscard]] bool prints_match(std::string_view stored, std::string_view candidate);

struct Track;
// The new file is the track's file by judge_same_file, with the sound in `check.print` when asked.
[[nodiscard]] bool is_same_track_file(Database& db, const Track& track, const std::filesystem::path& file,
                                      const MoveCheck& check);
// Points the track stored under `from` at `to` (a "renamed" event); `to` without a library audio
// extension makes it a missing file; no track under `from` offers `to` to the import. A move shown only
// by a shared name, onto another path than its own, whose new file is not the track's file gives
// nothing: the caller takes it as a deletion and a new file.
[[nodiscard]] std::optional<SentinelSyncEvent> remap_moved_track(Database& db, const std::filesystem::path& from,
                                                                 const std::filesystem::path& to, const MoveCheck& check = {});
// Registers a new audio file (an "added" event) as the folder import does: with the file's probe, what
// its tags say (title, artist, album, year, genre, numbers, album artist, ReplayGain, lyrics; its own
// cover where `embedded_cover` holds it), and artist and album from its folders below `root` only where the tags say nothing; a
// link, a folder, another extension, a rewrite's work file or a path the library holds (also as the file's real path) gives
// nothing. One in which no sound was found is added flagged damaged, so that «Salud» lists it; a track the library holds flagged
// damaged whose file now has sound is sound again, and one whose file changed since the library last
// read it is read again (reread_track_file: an "updated" event).
[[nodiscard]] std::optional<SentinelSyncEvent> import_watched_file(Database& db, const std::filesystem::path& path,
                                                                   const std::optional<std::filesystem::path>& root,
                                                                   const ProbeReport* probe = nullptr,
                                                                   const std::filesystem::path* embedded_cover = nullptr);

// A copy of thousands of files is one batch: past this many file changes the page is told of them by kind.
inline constexpr std::size_t kSyncEventsOneByOne = 32;

// Sends one pass's "vornix-sentinel-sync" events in their order. Up to kSyncEventsOneByOne changes of files
// ("added", "missing", "renamed", "updated", "fingerprint_remap") go one by one; past it each of those kinds is sent once, where
// it first came, with the deepest folder its files share and no track (the page reads the library again either way). Other kinds
// (a duplicate found) always go one by one. Failed emissions are ignored.
void emit_sentinel_sync_events(EventSink& sink, std::span<const SentinelSyncEvent> events);

} // namespace vornix
