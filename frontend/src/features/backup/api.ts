// Full backups, crate files and share requests: their commands, results and events.
import type { SmartCrateFilter } from "../crates";
import "../updates"; // restart_app_cmd, which the restore's prompt sends

export interface RestoreResult {
  settings_json: string | null;
  requires_restart: boolean;
  restored_files: string[];
  /** The folder of the data folder that keeps what the restore replaced; null when it replaced nothing. */
  replaced_kept_in?: string | null;
}

/** The answer when the user said no to the window's question before a restore: nothing to report. */
export function isRestoreCancelled(text: string): boolean {
  return text.startsWith("RESTORE_CANCELLED");
}

export interface CrateExportAnswer {
  path: string;
  compatibilityHash: string;
  trackCount: number;
}

export type SignatureStatus = "missing" | "invalid" | "valid" | "trusted";

export interface CrateImportPreview {
  crateName: string;
  suggestedName: string;
  filter: SmartCrateFilter;
  trackCount: number;
  compatibilityHash: string;
  duplicate: boolean;
  lowCompatibility: boolean;
  compatibilityMessage: string | null;
  signatureStatus: SignatureStatus;
  originalAuthor: string;
  authorId: string;
  witnessMissing: number;
  witnessMismatch: number;
}

export interface ImportedCrate {
  crateDef: { id: string; name: string };
  trackCount: number;
  duplicate: boolean;
  lowCompatibility: boolean;
  signatureStatus: SignatureStatus;
}

export interface ShareRequest {
  requestId: string;
  trackId: string;
  trackTitle: string;
  trackArtist: string;
  requester: string;
}

export interface ShareReady {
  requestId: string;
  downloadUrl: string;
  trackTitle: string;
}

export const SHARE_REQUEST_EVENT = "vornix-share-request";
export const BACKUP_PROGRESS_EVENT = "vornix-backup-progress";

/** One step of a running backup or restore, as the back-end reports it. */
export interface BackupProgress {
  operation: "export" | "restore";
  phase: "checkpoint" | "writing" | "reading" | "done" | "failed";
  message: string | null;
}

const PHASE_TEXTS: Record<string, string> = {
  "export:checkpoint": "Preparando la biblioteca…",
  "export:writing": "Escribiendo el respaldo…",
  "restore:reading": "Leyendo y comprobando el respaldo…",
};

/** What the page says while a step runs; nothing once it ended (or for a step it does not know). */
export function backupStepText(p: BackupProgress): string | null {
  return PHASE_TEXTS[`${p.operation}:${p.phase}`] ?? null;
}
export const SHARE_READY_EVENT = "vornix-share-ready";

declare module "../../shell/commands" {
  interface Commands {
    export_v_backup_cmd: { args: { destPath: string; settingsJson?: string | null }; result: null };
    restore_v_backup_cmd: { args: { zipPath: string }; result: RestoreResult };
    export_crate_cmd: {
      args: { crateId: string; destPath: string; includeListeningContext?: boolean | null; passphrase?: string | null };
      result: CrateExportAnswer;
    };
    preview_import_crate_cmd: { args: { filePath: string; passphrase?: string | null }; result: CrateImportPreview };
    import_crate_cmd: { args: { filePath: string; allowDuplicate?: boolean | null; passphrase?: string | null }; result: ImportedCrate };
    approve_share_request_cmd: { args: { requestId: string }; result: ShareReady };
    decline_share_request_cmd: { args: { requestId: string }; result: null };
  }
}

/** The page's own settings (the "vornix" keys of local storage) as one JSON text, and back. */
export function collectPageSettings(storage: Storage): string {
  const out: Record<string, string> = {};
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key && key.startsWith("vornix")) out[key] = storage.getItem(key) ?? "";
  }
  return JSON.stringify(out);
}

/** Writes back what collectPageSettings gathered; a text that is not such an object changes nothing. */
export function applyPageSettings(storage: Storage, text: string | null): number {
  if (!text) return 0;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return 0;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return 0;
  let n = 0;
  for (const [key, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (key.startsWith("vornix") && typeof value === "string") {
      storage.setItem(key, value);
      n++;
    }
  }
  return n;
}

export const SIGNATURE_LABELS: Record<SignatureStatus, string> = {
  missing: "Sin firma",
  invalid: "Firma inválida",
  valid: "Firma válida",
  trusted: "Firma tuya",
};
