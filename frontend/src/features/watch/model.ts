// The rules of the watched-playlists view apart from drawing it.
import type { PlaylistPollResult, PlaylistPollSummary, WatchedPlaylist } from "./api";

export const MIN_INTERVAL = 5;
export const MAX_INTERVAL = 1440;
export const INVALID_URL = "URL inválida";
const LINK = /^https?:\/\/[^\s]+$/;

/** The interval to store for what was typed: whole minutes within 5–1440; null when it is not a number. */
export function boundInterval(typed: string): number | null {
  const text = typed.trim();
  if (!/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(text)) return null;
  const n = Math.round(Number(text));
  return Math.min(MAX_INTERVAL, Math.max(MIN_INTERVAL, n));
}

/** A fresh version 4 UUID, lower case with hyphens. */
export function newPlaylistId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** A new record for the list, or the reason it cannot be added. */
export function newWatchedPlaylist(label: string, url: string, id = newPlaylistId()): WatchedPlaylist | string {
  const name = label.trim();
  const link = url.trim();
  if (!name) return "Escribe un nombre para la lista.";
  if (!LINK.test(link)) return INVALID_URL;
  return { id, label: name, url: link, knownUrls: [], lastQueued: 0 };
}

/** What one poll found, in a sentence. */
export function pollOutcome(r: PlaylistPollResult): string {
  if (r.error !== undefined) return r.error || "La comprobación falló sin dar detalles.";
  const found = r.newUrls.length;
  const fresh = found === 0 ? "Nada nuevo" : `${found} ${found === 1 ? "enlace nuevo" : "enlaces nuevos"}`;
  return `${fresh} · ${r.queued} en cola`;
}

export function summaryOutcome(s: PlaylistPollSummary): string {
  const n = s.playlists.length;
  const failed = s.playlists.filter((p) => p.error !== undefined).length;
  const lists = `${n} ${n === 1 ? "lista comprobada" : "listas comprobadas"}`;
  return `${lists} · ${s.totalQueued} en cola${failed > 0 ? ` · ${failed} con error` : ""}`;
}

export function formatStamp(stamp: string | undefined): string {
  if (!stamp) return "Nunca";
  const d = new Date(stamp);
  return Number.isNaN(d.getTime()) ? stamp : d.toLocaleString("es-ES");
}
