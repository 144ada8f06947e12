// Commands of identity sync: the LAN server, pairing offers and their acceptance, peer discovery, the sync
// settings and status, and the sync folder poll.
import type { AccountImportResult, IdentityStorageKind, IdentityView } from "../api";

export type SyncState = "local_only" | "local_activity" | "never" | "pending" | "synced";

export interface IdentitySyncStatus {
  sync_state: SyncState;
  sync_mode: string;
  last_exported_at: string | null;
  last_synced_at: string | null;
  last_import_at: string | null;
  last_peer_name: string | null;
  last_auto_backup_at: string | null;
  change_counter: number;
  auto_backup: boolean;
  has_recovery_key: boolean;
  recovery_key_hint: string | null;
  last_change_reason: string | null;
  last_auto_backup_reason: string | null;
}

/** What one device hands another to pair: where its server listens, who it is, and the token. */
export interface IdentityPairingOffer {
  v: number;
  type: string;
  identity_id: string;
  name: string;
  host: string;
  port: number;
  token: string;
  exp: number;
  public_key: string;
}

export interface IdentityPeer {
  name: string;
  identity_id: string;
  host: string;
  port: number;
  public_key: string;
}

declare module "../../../shell/commands" {
  interface Commands {
    start_identity_sync_server_cmd: { args: { settingsJson?: string | null }; result: null };
    stop_identity_sync_server_cmd: { args: NoArgs; result: null };
    generate_identity_pairing_cmd: { args: NoArgs; result: IdentityPairingOffer };
    accept_identity_pairing_cmd: { args: { offer: IdentityPairingOffer }; result: AccountImportResult };
    discover_identity_peers_cmd: { args: { timeoutMs?: number | null }; result: IdentityPeer[] };
    set_identity_sync_config_cmd: {
      args: { mode: IdentityStorageKind; syncFolder?: string | null; autoSync: boolean; autoBackup: boolean };
      result: IdentityView;
    };
    get_identity_sync_status_cmd: { args: NoArgs; result: IdentitySyncStatus | null };
    poll_identity_sync_folder_cmd: { args: NoArgs; result: AccountImportResult | null };
  }
}

export const SYNC_STATE_WORDS: Record<SyncState, string> = {
  local_only: "Solo en este equipo, sin cambios",
  local_activity: "Solo en este equipo, con cambios",
  never: "Nunca sincronizada",
  pending: "Cambios pendientes de sincronizar",
  synced: "Sincronizada",
};

/** Reads a pasted offer; null when it is not one (all nine fields, of the right kinds). */
export function parseOffer(text: string): IdentityPairingOffer | null {
  let value: unknown;
  try {
    value = JSON.parse(text.trim());
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const o = value as Record<string, unknown>;
  const texts = ["type", "identity_id", "name", "host", "token", "public_key"];
  const numbers = ["v", "port", "exp"];
  if (!texts.every((k) => typeof o[k] === "string")) return null;
  if (!numbers.every((k) => typeof o[k] === "number" && Number.isInteger(o[k]))) return null;
  return o as unknown as IdentityPairingOffer;
}

/** "4:59" for the seconds left, never below zero. */
export function countdown(secondsLeft: number): string {
  const s = Math.max(0, Math.floor(secondsLeft));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
