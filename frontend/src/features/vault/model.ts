import type { PrivateStats } from "./api";

/** The back-end's texts start with these codes when the vault is in the way. */
export function isVaultLocked(error: string): boolean {
  return error.startsWith("VAULT_LOCKED");
}

/** The back-end's refusal of a private playlist's tracks while the vault is locked. */
export const PRIVATE_PLAYLIST_LOCKED = "Vornix Vault bloqueado — playlist privada";

export function isPrivatePlaylistLocked(error: string): boolean {
  return error === PRIVATE_PLAYLIST_LOCKED;
}

export function isVaultBusy(error: string): boolean {
  return error.startsWith("VAULT_BUSY");
}

/** How many files a batch direction still has to do. */
export function remaining(stats: PrivateStats, sealing: boolean): number {
  return sealing ? stats.pending : stats.encrypted;
}

/**
 * Runs batches until nothing remains, reporting each answer. Stops early when a batch made no progress
 * (a file that cannot be changed would otherwise loop forever) or when cancelled.
 */
export async function runBatches(
  batch: () => Promise<PrivateStats>,
  sealing: boolean,
  onProgress: (stats: PrivateStats) => void,
  cancelled: () => boolean = () => false,
): Promise<PrivateStats> {
  let last = await batch();
  onProgress(last);
  while (remaining(last, sealing) > 0 && !cancelled()) {
    const next = await batch();
    onProgress(next);
    if (remaining(next, sealing) >= remaining(last, sealing)) return next;
    last = next;
  }
  return last;
}

/** A folder's label as the back-end would give it: its last path component. */
export function defaultFolderLabel(path: string): string {
  const trimmed = path.trim().replace(/[\\/]+$/, "");
  const name = trimmed.split(/[\\/]/).pop() ?? "";
  if (!name || name === "." || name === ".." || /^[A-Za-z]:$/.test(name)) return "Carpeta segura";
  return name;
}

/** Clamps the auto-lock field to what the back-end stores (0–120 minutes). */
export function clampAutoLock(value: number): number {
  if (!Number.isFinite(value) || value < 0) return 0;
  return Math.min(120, Math.floor(value));
}

/**
 * The private playlist ids after one playlist's switch. Ids of playlists that no longer exist stay as they are
 * (the user's list is never thinned behind their back); turning one off drops every copy of its id.
 */
export function withPrivatePlaylist(ids: readonly string[], id: string, isPrivate: boolean): string[] {
  if (isPrivate) return ids.includes(id) ? [...ids] : [...ids, id];
  return ids.filter((x) => x !== id);
}
