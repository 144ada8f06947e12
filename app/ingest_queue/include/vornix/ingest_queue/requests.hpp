#pragma once

// What the ingest commands do: queue a link (rules, profile, normalising, playlist expansion, links
// already in the library or the queue), look a link up, cancel and retry jobs, pause and size the
// queue, the discoveries pack, the audio upgrade and the tools check. Blocking; any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/shell/runtime_integrity.hpp"

namespace vornix {

class Application;
struct AppState;

inline constexpr std::string_view kIngestRuleEqEvent = "ingest-rule-eq";
inline constexpr std::string_view kAlreadyInLibrary = "Este enlace ya está en tu biblioteca";
inline constexpr std::uint32_t kPlaylistExpansionLimit = 500;

struct IngestRequest {
  std::string url;
  std::optional<std::string> quality; // none: "premium"
  std::optional<bool> normalize;      // none: on
  std::optional<bool> analyze;        // none: on
};

// The links of a playlist link, in order (the commands list them with yt-dlp).
using PlaylistExpander = std::function<Result<std::vector<std::string>>(std::string_view link)>;

// Applies the first matching ingest rule, checks the profile when dual profiles are on, refuses what
// the link check refuses and links already in the library, expands playlists, and inserts one pending
// job per link (a link already queued keeps its job); then dispatches. Returns the first job.
[[nodiscard]] Result<IngestJob> queue_ingest_request(Application& app, const IngestRequest& request,
                                                     const PlaylistExpander& expand_playlist = {});

struct IngestUrlLookup {
  std::string state; // "library", "queued" or "none"
  std::optional<std::string> track_id;
  std::optional<std::string> job_id;
};
[[nodiscard]] Result<IngestUrlLookup> lookup_ingest_url(AppState& state, std::string_view url);

// Marks the job cancelled and kills its running program tree; a pending job errors at once. Rows stay.
[[nodiscard]] Status cancel_ingest_job(Application& app, std::string_view job_id);
// A job in error goes back to pending (no retries counted, no longer cancelled) and is dispatched.
[[nodiscard]] Status retry_ingest_job(Application& app, std::string_view job_id);
[[nodiscard]] Status set_ingest_paused(Application& app, bool paused);
[[nodiscard]] Status set_ingest_max_workers(Application& app, std::uint32_t max_workers);

// What the downloads page shows of the queue's switches: the pause and the worker limit.
struct IngestQueueState {
  bool paused = false;
  std::uint32_t max_workers = 1;
};
[[nodiscard]] IngestQueueState ingest_queue_state(AppState& state);

struct LinkClassification {
  std::optional<std::string> platform;
  std::optional<std::string> display_name;
  std::optional<std::string> normalized_url;
  std::optional<std::string> refused_service; // "spotify", "apple_music", "deezer"
  std::optional<std::string> error;
};
[[nodiscard]] LinkClassification classify_link(std::string_view url);

struct DiscoveryPackEntry {
  std::string title;
  std::string artist;
  std::string source_url;
  std::optional<std::string> track_id;
  std::string ingested_at;
};
struct DiscoveriesPack {
  std::uint32_t version = 1;
  std::string exported_at;
  std::vector<DiscoveryPackEntry> entries;
};
struct DiscoveriesImport {
  std::uint32_t queued = 0;
  std::uint32_t skipped = 0;
};
inline constexpr std::int64_t kDiscoveriesExportLimit = 500;
[[nodiscard]] Result<DiscoveriesPack> export_discoveries(AppState& state);
// Each entry's link is queued as a request of its own; refused, known and queued links are skipped.
[[nodiscard]] Result<DiscoveriesImport> import_discoveries(Application& app, const DiscoveriesPack& pack);

struct UpgradeableTrack {
  std::string id;
  std::string title;
  std::string artist;
  std::string source_url;
  std::optional<std::string> codec;
  std::optional<std::int32_t> bitrate_kbps;
};
inline constexpr std::int64_t kAudioUpgradeLimit = 500;
[[nodiscard]] Result<std::vector<UpgradeableTrack>> preview_library_audio_upgrade(AppState& state);
// One "max" job per upgradeable track (its link, its track id); tracks with an active job are skipped.
[[nodiscard]] Result<std::uint32_t> start_library_audio_upgrade(Application& app);

// check_runtime_integrity of the running state's data folder and library file.
[[nodiscard]] RuntimeIntegrityReport check_runtime_integrity(Application& app, bool at_startup);

} // namespace vornix

namespace vornix::json {
template <>
struct Record<IngestUrlLookup> {
  static constexpr std::string_view name = "IngestUrlLookup";
  static constexpr auto fields = std::tuple{required("state", &IngestUrlLookup::state),
                                            member("trackId", &IngestUrlLookup::track_id, kOmitEmpty),
                                            member("jobId", &IngestUrlLookup::job_id, kOmitEmpty)};
};
template <>
struct Record<IngestQueueState> {
  static constexpr std::string_view name = "IngestQueueState";
  static constexpr auto fields = std::tuple{required("paused", &IngestQueueState::paused),
                                            required("maxWorkers", &IngestQueueState::max_workers)};
};
template <>
struct Record<LinkClassification> {
  static constexpr std::string_view name = "LinkClassification";
  static constexpr auto fields = std::tuple{member("platform", &LinkClassification::platform, kOmitEmpty),
                                            member("displayName", &LinkClassification::display_name, kOmitEmpty),
                                            member("normalizedUrl", &LinkClassification::normalized_url, kOmitEmpty),
                                            member("refusedService", &LinkClassification::refused_service, kOmitEmpty),
                                            member("error", &LinkClassification::error, kOmitEmpty)};
};
template <>
struct Record<DiscoveryPackEntry> {
  static constexpr std::string_view name = "DiscoveryEntry";
  static constexpr auto fields = std::tuple{required("title", &DiscoveryPackEntry::title),
                                            required("artist", &DiscoveryPackEntry::artist),
                                            required("sourceUrl", &DiscoveryPackEntry::source_url),
                                            member("trackId", &DiscoveryPackEntry::track_id, kOmitEmpty),
                                            required("ingestedAt", &DiscoveryPackEntry::ingested_at)};
};
template <>
struct Record<DiscoveriesPack> {
  static constexpr std::string_view name = "DiscoveriesPack";
  static constexpr auto fields = std::tuple{required("version", &DiscoveriesPack::version),
                                            required("exportedAt", &DiscoveriesPack::exported_at),
                                            // A pack this program writes holds at most the export's limit.
                                            required("entries", &DiscoveriesPack::entries, at_most(kDiscoveriesExportLimit))};
};
template <>
struct Record<DiscoveriesImport> {
  static constexpr std::string_view name = "DiscoveriesImport";
  static constexpr auto fields = std::tuple{required("queued", &DiscoveriesImport::queued),
                                            required("skipped", &DiscoveriesImport::skipped)};
};
template <>
struct Record<UpgradeableTrack> {
  static constexpr std::string_view name = "UpgradeableTrack";
  static constexpr auto fields = std::tuple{required("id", &UpgradeableTrack::id),
                                            required("title", &UpgradeableTrack::title),
                                            required("artist", &UpgradeableTrack::artist),
                                            required("sourceUrl", &UpgradeableTrack::source_url),
                                            member("codec", &UpgradeableTrack::codec),
                                            member("bitrateKbps", &UpgradeableTrack::bitrate_kbps)};
};
} // namespace vornix::json
