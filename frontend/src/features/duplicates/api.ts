// Commands of the duplicates view: the acoustic scan, the open groups and closing them. Keys and shapes are the
// back-end's, byte for byte.

/** One copy inside a group (camelCase, unlike the track record). */
export interface DuplicateTrack {
  id: string;
  title: string;
  artist: string;
  format: string | null;
  bitrate: number | null;
  durationSecs: number;
  createdAt: string;
  qualityScore: number;
  isSuggestedKeeper: boolean;
}

export interface DuplicateGroup {
  id: number;
  fingerprint: string;
  /** Every id of the group, also those whose track is gone. */
  trackIds: string[];
  tracks: DuplicateTrack[];
  similarityScore: number;
  suggestedKeeperId: string | null;
  createdAt: string;
}

export interface DuplicateScanReport {
  processed: number;
  duplicatesFound: number;
  pendingGroups: number;
}

export interface OptimizeReport {
  resolvedGroups: number;
  keptTracks: string[];
}

/** The payload of "vornix-sentinel-sync"; duplicates come as kind "duplicate_detected". A large batch of file changes
 * comes once per kind, with the folder the files share as `path` and `trackId` null. */
export interface SentinelSync {
  kind: string;
  path: string;
  trackId: string | null;
}

export const SENTINEL_SYNC_EVENT = "vornix-sentinel-sync";
export const DUPLICATE_DETECTED = "duplicate_detected";

declare module "../../shell/commands" {
  interface Commands {
    scan_library_duplicates_cmd: { args: NoArgs; result: DuplicateScanReport };
    get_library_duplicates_cmd: { args: NoArgs; result: DuplicateGroup[] };
    resolve_library_duplicate_cmd: { args: { groupId: number; keepTrackId?: string }; result: DuplicateGroup };
    dismiss_library_duplicate_cmd: { args: { groupId: number }; result: null };
    optimize_library_duplicates_cmd: { args: NoArgs; result: OptimizeReport };
    fpcalc_available_cmd: { args: NoArgs; result: boolean };
    probe_track_acoustic_fingerprint_cmd: { args: { trackId: string }; result: string | null };
  }
}
