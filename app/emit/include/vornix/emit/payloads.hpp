#pragma once

// Payload records of the events whose layout this module fixes.

#include <cstdint>
#include <optional>
#include <string>

#include "vornix/base/json.hpp"

namespace vornix {

// "vornix-share-request": a remote listener asks for a track.
struct ShareRequest {
  std::string request_id;
  std::string track_id;
  std::string track_title;
  std::string track_artist;
  std::string requester;
};

// "vornix-update-download": progress of an update download.
struct UpdateDownloadProgress {
  std::string version;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double speed_mbps = 0;
  double remaining_secs = 0;
  double percent = 0;
  std::optional<std::string> download_kind; // "simulated", "differential", "full" or "native"
  bool differential = false;
  std::optional<std::string> phase;
};

// The derived figures of an update download: MiB/s over the elapsed time (at least 1 ms), the
// remaining time at that speed (at least 0.01 MiB/s; 0 before the first byte and once complete),
// the percentage (0 for an unknown size) and `differential` from the kind.
[[nodiscard]] UpdateDownloadProgress make_update_download_progress(std::string version, std::uint64_t downloaded,
                                                                   std::uint64_t total, double elapsed_secs,
                                                                   std::optional<std::string> download_kind,
                                                                   std::optional<std::string> phase);

// "vornix-sentinel-sync": the file watcher saw a change in a watched folder.
struct SentinelSyncEvent {
  std::string kind;
  std::string path;
  std::optional<std::string> track_id;
};

// "party-command": a remote-control command handed to the front-end, which owns the player.
struct PartyCommand {
  // "toggle_play", "next", "previous", "seek", "set_volume", "toggle_favorite", "play_queue_index",
  // "play_track_id" or "request_track_share".
  std::string action;
  std::optional<double> value; // written null when absent or not finite
  std::optional<std::string> track_id;
  std::optional<std::string> requester_name;
  std::optional<std::string> password; // passed on as the client sent it
};

// "vornix-mobile-library-patch" / "vornix-mobile-ws-patch": a library change phones must apply.
struct MobileLibraryPatch {
  std::string kind;
  std::uint64_t revision = 0;
  std::string at;
  std::optional<std::string> job_id; // left out when absent
  std::optional<std::string> label;  // left out when absent
};

template <> struct json::Record<ShareRequest> {
  static constexpr std::string_view name = "ShareRequest";
  static constexpr auto fields = std::tuple{
      json::required("requestId", &ShareRequest::request_id), json::required("trackId", &ShareRequest::track_id),
      json::required("trackTitle", &ShareRequest::track_title), json::required("trackArtist", &ShareRequest::track_artist),
      json::required("requester", &ShareRequest::requester)};
};

template <> struct json::Record<UpdateDownloadProgress> {
  static constexpr std::string_view name = "UpdateDownloadProgress";
  static constexpr auto fields = std::tuple{json::required("version", &UpdateDownloadProgress::version),
                                            json::required("downloaded_bytes", &UpdateDownloadProgress::downloaded_bytes),
                                            json::required("total_bytes", &UpdateDownloadProgress::total_bytes),
                                            json::required("speed_mbps", &UpdateDownloadProgress::speed_mbps),
                                            json::required("remaining_secs", &UpdateDownloadProgress::remaining_secs),
                                            json::required("percent", &UpdateDownloadProgress::percent),
                                            json::member("download_kind", &UpdateDownloadProgress::download_kind),
                                            json::required("differential", &UpdateDownloadProgress::differential),
                                            json::member("phase", &UpdateDownloadProgress::phase)};
};

template <> struct json::Record<SentinelSyncEvent> {
  static constexpr std::string_view name = "SentinelSyncEvent";
  static constexpr auto fields =
      std::tuple{json::required("kind", &SentinelSyncEvent::kind), json::required("path", &SentinelSyncEvent::path),
                 json::member("trackId", &SentinelSyncEvent::track_id)};
};

template <> struct json::Record<PartyCommand> {
  static constexpr std::string_view name = "PartyCommand";
  static constexpr auto fields =
      std::tuple{json::required("action", &PartyCommand::action), json::member("value", &PartyCommand::value),
                 json::member("track_id", &PartyCommand::track_id), json::member("requester_name", &PartyCommand::requester_name),
                 json::member("password", &PartyCommand::password)};
};

template <> struct json::Record<MobileLibraryPatch> {
  static constexpr std::string_view name = "MobileLibraryPatch";
  static constexpr auto fields = std::tuple{
      json::required("kind", &MobileLibraryPatch::kind), json::required("revision", &MobileLibraryPatch::revision),
      json::required("at", &MobileLibraryPatch::at), json::member("jobId", &MobileLibraryPatch::job_id, json::kOmitEmpty),
      json::member("label", &MobileLibraryPatch::label, json::kOmitEmpty)};
};

} // namespace vornix
