#include "vornix/emit/emitters.hpp"

namespace vornix {

Status emit_ingest_progress(EventSink &app, const DownloadProgress &progress) {
  return emit_json(app, kIngestProgressEvent, progress);
}

Status emit_ingest_progress_owned(EventSink &app, DownloadProgress &&progress) {
  DownloadProgress owned = std::move(progress);
  return emit_json(app, kIngestProgressEvent, owned);
}

Status emit_party_command(EventSink &app, const PartyCommand &command) { return emit_json(app, kPartyCommandEvent, command); }

Status emit_library_patch(EventSink &app, std::string_view name, const MobileLibraryPatch &patch) {
  return emit_json(app, name, patch);
}

Status emit_brain_updated(EventSink &app) { return emit_json_text(app, kBrainUpdatedEvent, "null"); }

Status emit_playback_state_updated(EventSink &app, const PlaybackStateUpdated &state) {
  return emit_json(app, kPlaybackStateUpdatedEvent, state);
}

Status emit_sentinel_health(EventSink& app, const SentinelStatus& snapshot) {
  return emit_json(app, kSentinelHealthEvent, snapshot);
}

Status emit_sentinel_repair(EventSink &app, const RepairNotice &notice) { return emit_json(app, kSentinelRepairEvent, notice); }

Status emit_sentinel_sync(EventSink &app, const SentinelSyncEvent &event) { return emit_json(app, kSentinelSyncEvent, event); }

Status emit_share_request(EventSink &app, const ShareRequest &request) { return emit_json(app, kShareRequestEvent, request); }

Status emit_update_download_progress(EventSink &app, const UpdateDownloadProgress &progress) {
  return emit_json(app, kUpdateDownloadEvent, progress);
}

} // namespace vornix
