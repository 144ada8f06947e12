// Pure helpers of the ingest views.

import type { DiscoveriesPack, IngestJob, IngestQuality, IngestRule } from "./api";

/** The back-end's own refusal of a link that is no http(s) address. */
export const INVALID_URL = "URL inválida";

export function checkLink(text: string): string | null {
  return /^https?:\/\/\S+$/.test(text.trim()) ? null : INVALID_URL;
}

export const PLATFORM_NAMES: Record<string, string> = {
  youtube: "YouTube",
  tiktok: "TikTok",
  soundcloud: "SoundCloud",
  instagram: "Instagram",
  twitter: "X (Twitter)",
  bandcamp: "Bandcamp",
  generic: "Web",
  e2e: "Prueba",
};

export const platformName = (p: string | null | undefined) => (p ? PLATFORM_NAMES[p] ?? p : "Desconocida");

export const QUALITY_OPTIONS: { value: IngestQuality; label: string }[] = [
  { value: "premium", label: "Alta" },
  { value: "efficient", label: "Eficiente" },
  { value: "flac", label: "FLAC" },
  { value: "max", label: "Máxima" },
];

/** The "Descargas" list: what still moves first (running, then waiting), then the finished, newest kept. */
export function orderJobs(jobs: IngestJob[]): IngestJob[] {
  const rank: Record<IngestJob["status"], number> = { running: 0, pending: 1, error: 2, complete: 3 };
  return jobs.map((j, i) => ({ j, i })).sort((a, b) => rank[a.j.status] - rank[b.j.status] || a.i - b.i).map((x) => x.j);
}

/** "dentro de 3 min" style text for a retry time; null when none is set or it cannot be read. */
export function retryText(at: string | undefined, now: Date): string | null {
  if (!at) return null;
  // SQLite's "YYYY-MM-DD HH:MM:SS" (UTC) or an RFC 3339 text.
  const iso = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(at) ? `${at.replace(" ", "T")}Z` : at;
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return null;
  const secs = Math.round((t - now.getTime()) / 1000);
  if (secs <= 0) return "Reintento en breve";
  if (secs < 60) return `Reintento en ${secs} s`;
  const mins = Math.round(secs / 60);
  if (mins < 60) return `Reintento en ${mins} min`;
  return `Reintento a las ${new Date(t).toLocaleTimeString("es-ES", { hour: "2-digit", minute: "2-digit" })}`;
}

export function newRule(): IngestRule {
  return {
    id: crypto.randomUUID(),
    name: "",
    urlContains: "",
    ingestQuality: null,
    normalizeOnIngest: null,
    analyzeOnIngest: null,
    eqPreset: null,
  };
}

/** The rules as they go to the back-end: texts trimmed, empty optional texts as null. A blank name takes the link text. */
export function tidyRules(rules: IngestRule[]): IngestRule[] {
  const opt = (s: string | null) => (s && s.trim() ? s.trim() : null);
  return rules.map((r) => ({
    ...r,
    name: r.name.trim() || r.urlContains.trim(),
    urlContains: r.urlContains.trim(),
    ingestQuality: opt(r.ingestQuality),
    eqPreset: opt(r.eqPreset),
  }));
}

/** A discoveries file as read from disk: the pack, or the reason it is refused. */
export function readDiscoveries(text: string): { pack: DiscoveriesPack } | { error: string } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { error: "El archivo no es JSON válido." };
  }
  const v = value as Record<string, unknown> | null;
  if (!v || typeof v !== "object" || v["version"] !== 1 || !Array.isArray(v["entries"]))
    return { error: "El archivo no es una lista de descubrimientos de Vornix." };
  return { pack: v as unknown as DiscoveriesPack };
}
