// Loudness the library measures while a list plays (its idle pass, a scan) reaches the list's records: each
// play's gain is computed from the record it plays, and those records came with the list when it started.
import type { Track } from "../../shared/tracks";

const LOUDNESS_FIELDS = [
  "replaygain_lufs",
  "replaygain_track_peak",
  "replaygain_track_gain_db",
  "replaygain_album_lufs",
  "replaygain_album_peak",
  "replaygain_album_gain_db",
  "loudness_absent",
] as const;

/** How often the records of the playing and the next track are read again while playing. */
export const LOUDNESS_REFRESH_MS = 2000;

/**
 * Takes a fresh record's loudness into a held one, in place: the queue keeps its records (and with them its
 * drawn next entry), and the next gain computed from one is the measured one. True when something changed.
 */
export function takeLoudness(into: Track, from: Track): boolean {
  let changed = false;
  const target = into as unknown as Record<string, unknown>;
  const source = from as unknown as Record<string, unknown>;
  for (const key of LOUDNESS_FIELDS) {
    if (!(key in source) || target[key] === source[key]) continue;
    target[key] = source[key];
    changed = true;
  }
  return changed;
}

export class LoudnessRefresh {
  private last = Number.NEGATIVE_INFINITY;
  private busy = false;

  constructor(private readonly deps: { now(): number; read(ids: string[]): Promise<Track[]>; changed(): void }) {}

  /** Reads the tracks' records again when it is time (one question at a time; a failure waits for the next). */
  due(tracks: (Track | null | undefined)[]): void {
    const now = this.deps.now();
    if (this.busy || now - this.last < LOUDNESS_REFRESH_MS) return;
    const held = tracks.filter((t): t is Track => !!t);
    if (held.length === 0) return;
    this.last = now;
    this.busy = true;
    this.deps
      .read([...new Set(held.map((t) => t.id))])
      .then(
        (fresh) => {
          const byId = new Map(fresh.map((t) => [t.id, t]));
          let changed = false;
          for (const t of held) {
            const f = byId.get(t.id);
            if (f && takeLoudness(t, f)) changed = true;
          }
          if (changed) this.deps.changed();
        },
        () => {},
      )
      .finally(() => {
        this.busy = false;
      });
  }
}
