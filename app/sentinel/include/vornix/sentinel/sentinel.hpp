#pragma once

// The sentinel's shared state and its start: the data folder it keeps its health file in, the health
// record (in memory and in "sentinel-health.json"), the status view the page receives, the watch roots
// and the watcher's flag, and the lazy start of the boot thread. Any thread unless said otherwise.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/emit/sentinel_payloads.hpp"

namespace vornix {

class Application;
struct AppState;

// ---- the health record ----------------------------------------------------------------------------

inline constexpr std::string_view kSentinelHealthFile = "sentinel-health.json";
inline constexpr std::string_view kIntegrityCriticalMessage = "Integridad de biblioteca requiere revisión manual";

// What the idle pass found last; kept in memory for the process and mirrored in the health file.
// The default record (nothing stored yet) has an empty shield, no texts, zero counts and integrity false.
struct SentinelHealthSnapshot {
  std::string shield_level; // "green", "yellow" or "red"
  std::uint32_t missing_files = 0;
  std::uint32_t remapped_files = 0;
  std::uint32_t cache_flushed = 0;
  bool integrity_ok = false;
  std::optional<std::string> critical_message;
  std::uint64_t last_idle_check_ms = 0;
  std::optional<std::string> last_repair_action;
  std::uint32_t pending_duplicates = 0;
  std::uint32_t resolved_duplicates = 0;
  std::uint32_t pending_semantic_tags = 0;
  friend bool operator==(const SentinelHealthSnapshot&, const SentinelHealthSnapshot&) = default;
};

template <>
struct json::Record<SentinelHealthSnapshot> {
  using S = SentinelHealthSnapshot;
  static constexpr std::string_view name = "SentinelHealthSnapshot";
  static constexpr auto fields = std::tuple{json::required("shieldLevel", &S::shield_level),
                                            json::required("missingFiles", &S::missing_files),
                                            json::required("remappedFiles", &S::remapped_files),
                                            json::required("cacheFlushed", &S::cache_flushed),
                                            json::required("integrityOk", &S::integrity_ok),
                                            json::member("criticalMessage", &S::critical_message),
                                            json::member("lastIdleCheckMs", &S::last_idle_check_ms),
                                            json::member("lastRepairAction", &S::last_repair_action),
                                            json::member("pendingDuplicates", &S::pending_duplicates),
                                            json::member("resolvedDuplicates", &S::resolved_duplicates),
                                            json::member("pendingSemanticTags", &S::pending_semantic_tags)};
};

// The health file's text: the eleven keys pretty-printed, absent texts as null, no final line feed.
[[nodiscard]] std::string sentinel_health_text(const SentinelHealthSnapshot& snapshot);
// The file's reading rules: the first five keys required, the rest default when absent, unknown keys
// skipped, nothing but white space after the object, numbers range-checked.
[[nodiscard]] Result<SentinelHealthSnapshot> parse_sentinel_health(std::string_view text);

// Replaces the in-memory record, then writes a fresh copy of it to the context's folder (nothing
// written without a context; a failed write is ignored).
void store_sentinel_health(SentinelHealthSnapshot snapshot);
// A copy of the in-memory record; the default record when its lock is poisoned.
[[nodiscard]] SentinelHealthSnapshot read_sentinel_status();
// The boot's restore: reads data_dir/"sentinel-health.json" and stores it when it parses. True when
// it did; a missing, unreadable or malformed file changes nothing.
bool restore_sentinel_health(const std::filesystem::path& data_dir);
// The watcher followed a file to a new path: one more remap (saturating), shield "yellow", time now.
void record_sentinel_remap();
// The tracks flagged missing now (the watcher flags them between two idle passes): the count «Salud»
// shows, the shield recomputed from it, kept on disk as the idle pass keeps its findings.
void record_sentinel_missing_files(std::uint32_t missing_files);

// 2 (red) with a critical message or failed integrity; else 1 (yellow) when files are missing or
// remapped; else 0 (green).
[[nodiscard]] int sentinel_shield_level(bool integrity_ok, std::uint32_t missing_files, std::uint32_t remapped_files,
                                        const std::optional<std::string>& critical_message);
// "green", "yellow", "red".
[[nodiscard]] std::string_view shield_level_text(int level);
// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t unix_now_ms();

// The view the page receives (status commands and "vornix-sentinel-health"): the watcher's flag and
// roots beside the record's fields. Never fails.
[[nodiscard]] SentinelStatus build_sentinel_status();

// ---- context ----------------------------------------------------------------------------------------

// The folder that holds the health file; set by every boot check, never cleared.
void set_sentinel_context(std::filesystem::path data_dir);
// A copy of it, or nothing before the first boot check (or when its lock is poisoned).
[[nodiscard]] std::optional<std::filesystem::path> get_sentinel_context();

// ---- watch state --------------------------------------------------------------------------------------

// Roots are kept in their normal form ("a/./b/" is "a/b"), so every path the watcher builds from
// them names a file the way the library stores it.
[[nodiscard]] std::filesystem::path normal_folder_path(const std::filesystem::path& folder);

// A copy of the watch roots in their order; empty when the lock is poisoned.
[[nodiscard]] std::vector<std::filesystem::path> watch_roots_snapshot();
// The roots with the version of the set they belong to (0: nothing set yet, or a poisoned lock).
struct WatchRootsState {
  std::vector<std::filesystem::path> roots;
  std::uint64_t version = 0;
};
[[nodiscard]] WatchRootsState watch_roots_state();
// Empties the roots, then makes `folder` the only one when it is an existing directory (not a link).
void set_sentinel_watch_root(const std::optional<std::filesystem::path>& folder);
// Replaces the roots in one step with those of `folders` that are existing directories (not links),
// in order, without duplicates. Gives the version of the new set (0 when the lock is poisoned).
std::uint64_t set_sentinel_watch_roots(const std::vector<std::filesystem::path>& folders);
// The library's roots: its music folder, set first when it is a folder now, and the folders the user
// gave it, set whether they are there now or not (one out of reach is watched again once it is back,
// and reported missing meanwhile). They replace the set; with `keep_others`, the roots set before
// stay after them. Gives the version of the new set (0 when the lock is poisoned).
struct LibraryRoots {
  std::optional<std::filesystem::path> music;
  std::vector<std::filesystem::path> given;
};
struct LibraryRootsOptions {
  bool keep_others = false;
};
std::uint64_t set_library_watch_roots(const LibraryRoots& roots, const LibraryRootsOptions& options = {});
// The roots that are not a folder now (a disk unplugged, a folder moved away), in their order.
[[nodiscard]] std::vector<std::filesystem::path> missing_watch_roots(const std::vector<std::filesystem::path>& roots);
// The watcher's side: it watches the set of `version` now.
void note_watch_roots_followed(std::uint64_t version);
// Waits at most `limit` until the watcher follows the set of `version`, so that a change made after
// the return is seen. Gives up at once when no watcher runs and no boot is under way to start one.
// True when the set is followed.
bool wait_watch_roots_followed(std::uint64_t version, std::chrono::milliseconds limit);
// Lets the waiters look again (the watcher stopped, a boot ended).
void wake_watch_roots_waiters();
// True while the watcher thread runs.
[[nodiscard]] std::atomic<bool>& sentinel_watcher_active();

// ---- start ----------------------------------------------------------------------------------------------

// The body of "vornix-sentinel-boot". The upkeep side installs the full boot check; without one the
// boot registers the context, restores the health file and starts the watcher (run_sentinel_watch_boot).
using SentinelBoot = std::function<void(const std::shared_ptr<Application>&)>;
void set_sentinel_boot(SentinelBoot boot);
void run_sentinel_watch_boot(const std::shared_ptr<Application>& app);

// Starts the boot thread once per process (detached); a refused thread is logged under "thread_spawn"
// and the next call tries again.
void ensure_sentinel_started(const std::shared_ptr<Application>& app);
[[nodiscard]] bool sentinel_started();

// Starts "vornix-sentinel-watcher" unless one runs; the library's roots (its music folder first, when it
// is an existing directory, and the folders the library keeps) join the roots the page set meanwhile.
void start_sentinel_watcher(const std::shared_ptr<Application>& app);

// ---- deletions ----------------------------------------------------------------------------------------

inline constexpr std::string_view kSentinelTrackDeletedEvent = "vornix-sentinel-track-deleted";
// Many tracks at once: {"tracks": [TrackDeletedEvent…]} in one message.
inline constexpr std::string_view kSentinelTracksDeletedEvent = "vornix-sentinel-tracks-deleted";
// Past this many tracks handed over together the page hears of them in one message, and the party's
// listeners once.
inline constexpr std::size_t kDeletedTracksOneByOne = 32;
inline constexpr std::string_view kPlaybackQueueInvalidatedEvent = "vornix-playback-queue-invalidated";
inline constexpr std::string_view kPartyTrackUnavailableEvent = "vornix-party-track-unavailable";
inline constexpr std::string_view kTrackUnavailableEs = "Pista no disponible en el host — omitiendo.";
inline constexpr std::string_view kTrackUnavailableEn = "Track unavailable on host — skipping.";

// "vornix-sentinel-track-deleted": whether the saved state had the track current or queued.
struct TrackDeletedEvent {
  std::string track_id;
  std::string path;
  bool was_playing = false;
  bool in_queue = false;
};

template <>
struct json::Record<TrackDeletedEvent> {
  static constexpr std::string_view name = "TrackDeletedEvent";
  static constexpr auto fields = std::tuple{json::required("trackId", &TrackDeletedEvent::track_id),
                                            json::required("path", &TrackDeletedEvent::path),
                                            json::required("wasPlaying", &TrackDeletedEvent::was_playing),
                                            json::required("inQueue", &TrackDeletedEvent::in_queue)};
};

// "vornix-sentinel-tracks-deleted".
struct TracksDeletedEvent {
  std::vector<TrackDeletedEvent> tracks;
};

template <>
struct json::Record<TracksDeletedEvent> {
  static constexpr std::string_view name = "TracksDeletedEvent";
  static constexpr auto fields = std::tuple{json::required("tracks", &TracksDeletedEvent::tracks)};
};

// What the party does for a vanished track, installed by the party module (unset: no party). Both
// run without the library lock held.
struct SentinelPartyHooks {
  // Drops the track from the published snapshot's queue and, when it is current, clears the track
  // and publishes an empty sync packet.
  std::function<void(AppState& state, std::string_view track_id)> drop_track;
  // The sync hub runs as host.
  std::function<bool(AppState& state)> host_mode;
};
void set_sentinel_party_hooks(SentinelPartyHooks hooks);

// A track's file vanished (the caller marked it missing and holds no library lock): prunes the saved
// queue, clears it from the party's snapshot, stops the engine and moves the player on when it was
// current, and tells the page. Best effort; a poisoned library lock skips it all.
void handle_track_deleted(Application& app, std::string_view track_id, std::string_view path);

// The same for many tracks at once, with one look at the saved state and one prune of it: the events
// of each track in the given order (past kDeletedTracksOneByOne, all in one kSentinelTracksDeletedEvent),
// then one queue-invalidated event for the whole batch.
struct DeletedTrack {
  std::string track_id;
  std::string path;
};
void handle_tracks_deleted(Application& app, std::span<const DeletedTrack> tracks);

} // namespace vornix
