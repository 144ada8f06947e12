// Which line and word of the lyrics are sung at a playback position, with the track's offset applied.
import type { LyricCue, TrackLyrics } from "./api";

/** A cue's time on the track's clock: the stored offset (milliseconds) moves every stamp. */
export function cueTime(time: number | null, offsetMs: number): number | null {
  if (time === null || !Number.isFinite(time)) return null;
  return time + offsetMs / 1000;
}

/** The index of the last cue that has started at `positionSecs`, or -1 before the first (untimed cues never count). */
export function currentCueIndex(cues: readonly LyricCue[], positionSecs: number, offsetMs: number): number {
  let found = -1;
  for (let i = 0; i < cues.length; i++) {
    const t = cueTime(cues[i]!.time, offsetMs);
    if (t === null) continue;
    if (t <= positionSecs) found = i;
    else break;
  }
  return found;
}

/** The index of the last word of the cue that has started, or -1. */
export function currentWordIndex(cue: LyricCue | undefined, positionSecs: number, offsetMs: number): number {
  const words = cue?.words ?? [];
  let found = -1;
  for (let i = 0; i < words.length; i++) {
    const t = cueTime(words[i]!.time, offsetMs);
    if (t !== null && t <= positionSecs) found = i;
  }
  return found;
}

/** Whether the lines follow the playback: a synced record with cues that carry times. */
export function isTimed(l: TrackLyrics | null): boolean {
  return !!l && l.synced && (l.cues ?? []).some((c) => c.time !== null);
}

/** The lines to show: the cues with their texts, or the plain text's lines when there are none. */
export function displayLines(l: TrackLyrics | null): LyricCue[] {
  if (!l) return [];
  if (l.cues && l.cues.length > 0) {
    const texts = l.lines ?? [];
    return l.cues.map((c) => {
      const cue: LyricCue = { time: c.time, text: texts[c.line] ?? "" };
      if (c.words) cue.words = c.words;
      return cue;
    });
  }
  const text = l.plain_lyrics ?? "";
  return text
    .split("\n")
    .map((t) => t.trim())
    .filter((t) => t.length > 0)
    .map((text) => ({ time: null, text }));
}

export function hasContent(l: TrackLyrics | null): boolean {
  return !!l && ((l.plain_lyrics ?? "").trim() !== "" || (l.synced_lyrics ?? "").trim() !== "");
}

const QUALITY: Record<string, string> = {
  synced: "sincronizada",
  estimated: "sincronía estimada",
  plain: "sin sincronía",
  rejected: "descartada",
};

const SOURCE: Record<string, string> = {
  lrclib: "LRCLIB",
  genius: "Genius",
  lyrics_ovh: "lyrics.ovh",
  musixmatch: "Musixmatch",
  youtube: "subtítulos de YouTube",
  embedded: "etiquetas del archivo",
  local: "archivo .lrc",
  manual: "escrita a mano",
  import: "importada",
  auto_sync: "sincronía automática",
};

/** "LRCLIB · sincronizada"; an estimated source names its origin ("genius_estimated" → "Genius"). */
export function describeSource(l: TrackLyrics): string {
  const base = l.source.replace(/_estimated$/, "");
  const source = SOURCE[base] ?? base;
  const quality = QUALITY[l.sync_quality];
  return quality ? `${source} · ${quality}` : source;
}

/** The offset moved by a step, kept inside the signed 32-bit range. */
export function shiftOffset(offsetMs: number, stepMs: number): number {
  return Math.max(-2147483648, Math.min(2147483647, Math.round(offsetMs + stepMs)));
}

const LINE_STAMP = /^\s*\[\d{1,3}:\d{2}(?:[.:]\d{1,3})?\]/;
const FIRST_STAMP = /\[[\d:.]+\]\s*/;

/** What the editor saves: with a line stamp anywhere the text is the timed candidate and the plain text is its lines without their first stamp. */
export function splitEditedLyrics(text: string): { plain: string; synced: string | null } {
  const lines = text.split("\n");
  if (!lines.some((l) => LINE_STAMP.test(l))) return { plain: text, synced: null };
  const plain = lines
    .map((l) => l.replace(FIRST_STAMP, "").trim())
    .filter((l) => l.length > 0)
    .join("\n");
  return { plain, synced: text };
}
