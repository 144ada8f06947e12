/*
 * Ties fixed event names to the record types that travel under them, so a caller hands over an
 * EventSink and a filled record instead of spelling a name. Library patches are the exception,
 * since one record type serves two names and the caller picks. The serialised keys come from each
 * record's json::Record specialisation, not from here. Status is returned as nodiscard, so a
 * caller that ignores a failure has to discard it explicitly.
 */
#pragma once

// The emitters whose event name is fixed. Each checks the name, serialises the payload compactly
// and hands it to the sink; callers drop the returned error.

#include <string_view>

#include "vornix/emit/download_progress.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/emit/payloads.hpp"
#include "vornix/emit/playback_state_updated.hpp"
#include "vornix/emit/sentinel_payloads.hpp"

namespace vornix {

inline constexpr std::string_view kIngestProgressEvent = "ingest-progress";
inline constexpr std::string_view kPartyCommandEvent = "party-command";
inline constexpr std::string_view kMobileLibraryPatchEvent = "vornix-mobile-library-patch";
inline constexpr std::string_view kMobileWsPatchEvent = "vornix-mobile-ws-patch";
inline constexpr std::string_view kBrainUpdatedEvent = "vornix-brain-updated";
inline constexpr std::string_view kPlaybackStateUpdatedEvent = "vornix-playback-state-updated";
inline constexpr std::string_view kSentinelHealthEvent = "vornix-sentinel-health";
inline constexpr std::string_view kSentinelRepairEvent = "vornix-sentinel-repair";
inline constexpr std::string_view kSentinelSyncEvent = "vornix-sentinel-sync";
inline constexpr std::string_view kShareRequestEvent = "vornix-share-request";
inline constexpr std::string_view kUpdateDownloadEvent = "vornix-update-download";
// Passes the event name rule despite its URL look, because ":" and "/" are allowed; a "." or a
// space would be refused.
inline constexpr std::string_view kPlayTrackDeepLinkEvent = "vornix://play-track";

// Takes no throttle: emit_ingest_progress_bin tells beforehand whether this JSON event is due.
[[nodiscard]] Status emit_ingest_progress(EventSink &app, const DownloadProgress &progress);
[[nodiscard]] Status emit_ingest_progress_owned(EventSink &app, DownloadProgress &&progress);
[[nodiscard]] Status emit_party_command(EventSink &app, const PartyCommand &command);
// `name` is kMobileLibraryPatchEvent or kMobileWsPatchEvent.
[[nodiscard]] Status emit_library_patch(EventSink &app, std::string_view name, const MobileLibraryPatch &patch);
// Payload null.
[[nodiscard]] Status emit_brain_updated(EventSink &app);
[[nodiscard]] Status emit_playback_state_updated(EventSink &app, const PlaybackStateUpdated &state);
[[nodiscard]] Status emit_sentinel_health(EventSink& app, const SentinelStatus& snapshot);
[[nodiscard]] Status emit_sentinel_repair(EventSink &app, const RepairNotice &notice);
[[nodiscard]] Status emit_sentinel_sync(EventSink &app, const SentinelSyncEvent &event);
[[nodiscard]] Status emit_share_request(EventSink &app, const ShareRequest &request);
// Sends figures already derived; make_update_download_progress works them out from the byte counts
// and elapsed time.
[[nodiscard]] Status emit_update_download_progress(EventSink &app, const UpdateDownloadProgress &progress);

} // namespace vornix
