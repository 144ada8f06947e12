// Ingest: a link checked, queued and followed until it is a track in the library; the queue's jobs and
// controls; the per-link rules, the post-ingest script, the tools check, discoveries and audio upgrade.

import type { IngestStage } from "../../shell/frames";

export type IngestStatus = "pending" | "running" | "complete" | "error";
export type IngestQuality = "premium" | "efficient" | "flac" | "max";

export interface IngestJob {
  id: string;
  url: string;
  status: IngestStatus;
  stage: IngestStage;
  progress: number;
  title: string | null;
  artist: string | null;
  error: string | null;
  track_id: string | null;
  normalize_on_ingest?: boolean;
  ingest_quality?: string;
  analyze_on_ingest?: boolean;
  retry_count?: number;
  next_retry_at?: string;
}

/** The payload of "ingest-progress". */
export interface DownloadProgress {
  job_id: string;
  stage: IngestStage;
  /** A fraction 0..1, or a percentage above 1. */
  progress: number;
  message: string | null;
  speed_bps?: number | null;
  eta_secs?: number | null;
  bytes_downloaded?: number;
  bytes_total?: number;
  title?: string;
  url?: string;
}

/** The payload of "vornix-user-notice". */
export interface UserNotice {
  level: string;
  message: string;
  source: string;
}

export interface LinkPreflightResult {
  url: string;
  ok: boolean;
  platform: string | null;
  normalized_url: string | null;
  title: string | null;
  artist: string | null;
  thumbnail_url: string | null;
  duration_secs: number | null;
  is_playlist: boolean;
  entry_count: number;
  estimated_hours: number | null;
  warnings: string[];
  error: string | null;
  from_cache: boolean;
}

export interface IngestUrlLookup {
  state: "library" | "queued" | "none";
  trackId?: string;
  jobId?: string;
}

export interface IngestRule {
  id: string;
  name: string;
  urlContains: string;
  ingestQuality: string | null;
  normalizeOnIngest: boolean | null;
  analyzeOnIngest: boolean | null;
  eqPreset: string | null;
}

export interface RuntimeIntegrityReport {
  healthy: boolean;
  problems: string[];
}

export interface DiscoveryEntry {
  title: string;
  artist: string;
  sourceUrl: string;
  trackId?: string;
  ingestedAt: string;
}

export interface DiscoveriesPack {
  version: number;
  exportedAt: string;
  entries: DiscoveryEntry[];
}

export interface DiscoveriesImport {
  queued: number;
  skipped: number;
}

export interface UpgradeableTrack {
  id: string;
  title: string;
  artist: string;
  sourceUrl: string;
  codec?: string | null;
  bitrateKbps?: number | null;
}

export interface AudioUpgradeStart {
  queued: number;
}

/** The queue's switches as the back-end holds them. */
export interface IngestQueueState {
  paused: boolean;
  maxWorkers: number;
}

export interface StartIngestArgs {
  url: string;
  quality?: IngestQuality;
  normalize?: boolean;
  analyze?: boolean;
}

declare module "../../shell/commands" {
  interface Commands {
    check_link_metadata_cmd: {
      args: { url: string; maxPlaylistEntries?: number; maxDurationSecs?: number; autoAdaptPlaylist?: boolean };
      result: LinkPreflightResult;
    };
    lookup_ingest_url_cmd: { args: { url: string }; result: IngestUrlLookup };
    start_ingest: { args: StartIngestArgs; result: IngestJob };
    get_ingest_jobs: { args: NoArgs; result: IngestJob[] };
    cancel_ingest_job_cmd: { args: { jobId: string }; result: null };
    retry_ingest_job_cmd: { args: { jobId: string }; result: null };
    get_ingest_queue_state: { args: NoArgs; result: IngestQueueState };
    set_ingest_paused: { args: { paused: boolean }; result: null };
    set_ingest_max_workers: { args: { maxWorkers: number }; result: null };
    get_ingest_rules_cmd: { args: NoArgs; result: IngestRule[] };
    set_ingest_rules_cmd: { args: { rules: IngestRule[] }; result: null };
    get_post_ingest_script_cmd: { args: NoArgs; result: string | null };
    set_post_ingest_script_cmd: { args: { script: string | null }; result: null };
    verify_runtime_integrity_cmd: { args: NoArgs; result: RuntimeIntegrityReport };
    export_discoveries_cmd: { args: NoArgs; result: DiscoveriesPack };
    import_discoveries_cmd: { args: { pack: DiscoveriesPack }; result: DiscoveriesImport };
    preview_library_audio_upgrade_cmd: { args: NoArgs; result: UpgradeableTrack[] };
    start_library_audio_upgrade_cmd: { args: NoArgs; result: AudioUpgradeStart };
  }
}
