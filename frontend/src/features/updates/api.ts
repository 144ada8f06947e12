// Commands and events of Vornix Update: check, plan, download, hand-over, health, backups, changelog.

export interface UpdateChangelog {
  features: string[];
  improvements: string[];
  fixes: string[];
}

/** The signed release manifest as the check answers it; handed back unchanged to the download. */
export interface UpdateManifest {
  version: string;
  channel: string;
  critical: boolean;
  size_mb: number;
  release_date: string;
  notes: string[];
  changelog: UpdateChangelog | null;
  [key: string]: unknown;
}

export interface UpdateCheckResult {
  current_version: string;
  update_available: boolean;
  manifest: UpdateManifest;
  checked_at: string;
}

export interface UpdateDownloadPlan {
  kind: "simulated" | "differential" | "full" | "native";
  size_mb: number;
  savings_mb: number;
  differential_applicable: boolean;
  native_available: boolean;
}

/** Payload of the event "vornix-update-download". */
export interface UpdateDownloadProgress {
  version: string;
  downloaded_bytes: number;
  total_bytes: number;
  speed_mbps: number;
  remaining_secs: number;
  percent: number;
  download_kind: string;
  differential: boolean;
  phase: string;
}

export const DOWNLOAD_EVENT = "vornix-update-download";

export interface UpdateHealth {
  current_version: string;
  channel: "stable" | "beta" | "nightly";
  up_to_date: boolean;
  last_check_at: string | null;
  last_successful_update_at: string | null;
  integrity_score: number;
  backup_count: number;
  pending_version: string | null;
  schema_database: number;
  schema_config: number;
  schema_settings: number;
  phase: "idle" | "checking" | "downloading" | "ready" | "paused";
  ready_to_install: boolean;
  update_blocked: boolean;
  update_paused_until: string | null;
  consecutive_download_failures: number;
  last_download_error: string | null;
  restart_on_quit_version: string | null;
}

export interface UpdateBackupEntry {
  id: string;
  path: string;
  created_at: string;
  app_version: string;
  size_bytes: number;
}

export interface RestoreResult {
  settings_json: string | null;
  requires_restart: boolean;
  restored_files: string[];
}

declare module "../../shell/commands" {
  interface Commands {
    check_updates_cmd: { args: { channel?: string | null; feedBaseUrl?: string | null }; result: UpdateCheckResult };
    get_update_download_plan_cmd: { args: { manifest: UpdateManifest }; result: UpdateDownloadPlan };
    download_update_cmd: { args: { manifest: UpdateManifest; settingsJson?: string | null }; result: string };
    cancel_update_download_cmd: { args: NoArgs; result: null };
    restart_app_cmd: { args: NoArgs; result: null };
    commit_pending_update_cmd: { args: NoArgs; result: null };
    create_pre_update_backup_cmd: { args: { settingsJson?: string | null }; result: UpdateBackupEntry };
    list_update_backups_cmd: { args: NoArgs; result: UpdateBackupEntry[] };
    rollback_update_cmd: { args: { backupId: string }; result: RestoreResult };
    get_update_health_cmd: { args: NoArgs; result: UpdateHealth };
    should_show_changelog_cmd: { args: NoArgs; result: string | null };
    dismiss_changelog_cmd: { args: { version: string }; result: null };
    acknowledge_version_run_cmd: { args: NoArgs; result: null };
    set_update_channel_cmd: { args: { channel: string }; result: null };
    set_restart_on_quit_cmd: { args: { version?: string | null }; result: null };
  }
}

const PHASES: Record<string, string> = {
  idle: "En reposo",
  checking: "Buscando",
  downloading: "Descargando",
  ready: "Lista para instalar",
  paused: "En pausa",
  backing_up: "Copia de seguridad",
  preparing: "Preparando",
  verifying: "Verificando",
  staging: "Preparando archivos",
  done: "Completada",
};

export function phaseLabel(phase: string): string {
  return PHASES[phase] ?? phase;
}

export function formatSeconds(secs: number): string {
  if (!Number.isFinite(secs) || secs <= 0) return "—";
  const s = Math.round(secs);
  if (s < 60) return `${s} s`;
  return `${Math.floor(s / 60)} min ${s % 60} s`;
}

export function formatMb(mb: number): string {
  return `${mb.toFixed(mb >= 10 ? 0 : 1)} MB`;
}

const KINDS: Record<string, string> = {
  simulated: "Simulada",
  differential: "Parche diferencial",
  full: "Paquete completo",
  native: "Actualizador nativo",
};

export function kindLabel(kind: string): string {
  return KINDS[kind] ?? kind;
}
