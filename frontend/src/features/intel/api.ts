// Commands of the library's upkeep: the intelligence report, the cold-storage archive and the repair of
// placeholder tags by acoustic fingerprint. Keys and shapes are the back-end's, byte for byte.
import type { FlaggedTrack } from "../../shared/tracks";

export interface StaleTrack {
  id: string;
  title: string;
  artist: string;
  filePath: string;
  lastPlayed: string | null;
  daysSincePlay: number | null;
}

export interface LowQualityEntry {
  id: string;
  title: string;
  artist: string;
  filePath: string;
  bitrate: number | null;
  format: string | null;
}

export interface IntelReport {
  staleTracks: StaleTrack[];
  lowQualityTracks: LowQualityEntry[];
  suspiciousTracks: FlaggedTrack[];
  staleTotal: number;
  lowQualityTotal: number;
  suspiciousTotal: number;
}

export interface ArchiveResult {
  archived: number;
  skipped: number;
  errors: string[];
}

/** One repaired track (this report's keys are snake_case). */
export interface AcousticRepair {
  track_id: string;
  old_title: string;
  new_title: string;
  new_artist: string;
  new_album: string;
  fingerprint: string;
}

export interface AcousticScanReport {
  scanned: number;
  matched: number;
  repairs: AcousticRepair[];
}

export interface ArchiveArgs {
  coldPath: string;
  staleDays?: number;
  limit?: number;
  trackIds?: string[];
}

declare module "../../shell/commands" {
  interface Commands {
    analyze_library_intel_cmd: { args: { staleDays?: number; limit?: number }; result: IntelReport };
    archive_stale_tracks_cmd: { args: ArchiveArgs; result: ArchiveResult };
    scan_acoustic_metadata_cmd: { args: { limit?: number }; result: AcousticScanReport };
  }
}
