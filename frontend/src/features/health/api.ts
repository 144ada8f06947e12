// The sentinel's commands and events: its status, the folders it watches, the semantic-tag backfill and the
// engine's health.

/** The sentinel as the page sees it (status commands and "vornix-sentinel-health"). */
export interface SentinelStatus {
  watcherActive: boolean;
  watchRoots: string[];
  repairsLogged: boolean;
  shieldLevel: string;
  missingFiles: number;
  remappedFiles: number;
  cacheFlushed: number;
  integrityOk: boolean;
  criticalMessage: string | null;
  lastIdleCheckMs: number;
  pendingDuplicates: number;
  resolvedDuplicates: number;
  pendingSemanticTags: number;
  /** Those of watchRoots that are not a folder now (a disk unplugged): kept, and watched again once back. */
  missingWatchRoots: string[];
}

export interface RepairNotice {
  database: string;
  action: string;
  messageEs: string;
  messageEn: string;
}

export interface SentinelSyncEvent {
  kind: "missing" | "renamed" | "added" | "updated" | string;
  path: string;
  trackId: string | null;
}

export interface TrackDeletedEvent {
  trackId: string;
  path: string;
  wasPlaying: boolean;
  inQueue: boolean;
}

/** "vornix-sentinel-tracks-deleted": a whole folder gone comes as one message. */
export interface TracksDeletedEvent {
  tracks: TrackDeletedEvent[];
}

export interface PartyTrackUnavailable {
  trackId: string;
  wasPlaying: boolean;
  messageEs: string;
  messageEn: string;
}

export interface SemanticBackfillReport {
  processed: number;
  tagged: number;
  pending: number;
}

export interface EngineHealth {
  system: {
    vornix_ram_mb: number;
    vornix_cpu_percent: number;
    system_ram_used_gb: number;
    system_ram_total_gb: number;
    cpu_usage_percent: number;
  };
  ingest_pending: number;
  ingest_running: number;
  max_workers: number;
  sqlite: { page_count: number; freelist_count: number; wal_mode: boolean; track_count: number; ingest_active: number };
  party_running: boolean;
  party_latency_ms: number | null;
  db_query_latency_ms: number;
}

/** What the check at this start found (the programs it needs and the library file); `checked` false until it ran. */
export interface StartupIntegrity {
  checked: boolean;
  healthy: boolean;
  problems: string[];
}

export const SENTINEL_HEALTH_EVENT = "vornix-sentinel-health";
export const SENTINEL_REPAIR_EVENT = "vornix-sentinel-repair";
export const SENTINEL_SYNC_EVENT = "vornix-sentinel-sync";
export const TRACK_DELETED_EVENT = "vornix-sentinel-track-deleted";
export const TRACKS_DELETED_EVENT = "vornix-sentinel-tracks-deleted";
export const QUEUE_INVALIDATED_EVENT = "vornix-playback-queue-invalidated";
export const TRACK_UNAVAILABLE_EVENT = "vornix-party-track-unavailable";

declare module "../../shell/commands" {
  interface Commands {
    get_sentinel_status_cmd: { args: NoArgs; result: SentinelStatus };
    ensure_sentinel_started_cmd: { args: NoArgs; result: null };
    sentinel_set_watch_roots_cmd: { args: { roots: string[] }; result: SentinelStatus };
    run_semantic_backfill_cmd: { args: { batchSize?: number }; result: SemanticBackfillReport };
    get_engine_health_cmd: { args: NoArgs; result: EngineHealth };
    get_startup_integrity_cmd: { args: NoArgs; result: StartupIntegrity };
  }
}

export const SHIELD_TEXT: Record<string, string> = {
  green: "Biblioteca sana",
  yellow: "Revisión recomendada",
  red: "Atención necesaria",
};

/** "green", "yellow" or "red" as a badge tone; an empty shield (no pass yet) is neutral. */
export function shieldTone(level: string): "success" | "warning" | "danger" | "neutral" {
  return level === "green" ? "success" : level === "yellow" ? "warning" : level === "red" ? "danger" : "neutral";
}

/** The roots the page asks for after adding or removing one (the music root is always kept by the back-end). */
export function nextRoots(current: string[], change: { add: string } | { remove: string }): string[] {
  if ("add" in change) return current.includes(change.add) ? current : [...current, change.add];
  return current.filter((r) => r !== change.remove);
}

/** The other root that holds `root` (it is watched through that one), or null. */
export function enclosingRoot(roots: string[], root: string): string | null {
  return roots.find((r) => r !== root && root.startsWith(r.endsWith("/") ? r : `${r}/`)) ?? null;
}
