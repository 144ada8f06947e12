// When a track hands over to the next one: whether a crossfade may start, where it starts and how long it
// lasts, and the native engine's status as the page holds it. Pure; times come from the caller.
import type { Track } from "../../shared/tracks";
import type { Repeat } from "./queue";

export interface TransitionSettings {
  crossfadeEnabled: boolean;
  gaplessPlayback: boolean;
  crossfadeMs: number;
  smartCrossfadeEnabled: boolean;
}

export const DEFAULT_TRANSITIONS: TransitionSettings = {
  crossfadeEnabled: true,
  gaplessPlayback: true,
  crossfadeMs: 280,
  smartCrossfadeEnabled: false,
};

/** The settings with their bounds applied; anything unreadable takes its default. */
export function readTransitions(raw: Partial<Record<keyof TransitionSettings, unknown>> | null | undefined): TransitionSettings {
  const bool = (v: unknown, d: boolean) => (typeof v === "boolean" ? v : d);
  const ms = raw?.crossfadeMs;
  return {
    crossfadeEnabled: bool(raw?.crossfadeEnabled, DEFAULT_TRANSITIONS.crossfadeEnabled),
    gaplessPlayback: bool(raw?.gaplessPlayback, DEFAULT_TRANSITIONS.gaplessPlayback),
    crossfadeMs: typeof ms === "number" && Number.isFinite(ms) ? Math.min(10_000, Math.max(0, ms)) : DEFAULT_TRANSITIONS.crossfadeMs,
    smartCrossfadeEnabled: bool(raw?.smartCrossfadeEnabled, DEFAULT_TRANSITIONS.smartCrossfadeEnabled),
  };
}

export function crossfadeAllowed(s: TransitionSettings, currentIsTikTok: boolean, nextIsTikTok: boolean): boolean {
  return s.crossfadeEnabled && s.gaplessPlayback && !currentIsTikTok && !nextIsTikTok;
}

/** Where the current track counts as ended: its tail trim is skipped under the smart crossfade. */
export function effectiveEnd(durationSecs: number, s: TransitionSettings, track: Track | null, isTikTok: boolean): number {
  const trim = track?.tail_trim_secs;
  if (s.smartCrossfadeEnabled && !isTikTok && typeof trim === "number" && Number.isFinite(trim)) {
    return Math.max(s.crossfadeMs / 1000 + 0.1, durationSecs - trim);
  }
  return durationSecs;
}

/** Where the next track starts: after its lead trim under the smart crossfade, else at 0. */
export function nextStartSecs(s: TransitionSettings, next: Track | null, isTikTok: boolean): number {
  const trim = next?.lead_trim_secs;
  if (s.smartCrossfadeEnabled && !isTikTok && typeof trim === "number" && Number.isFinite(trim)) return Math.max(0, trim);
  return 0;
}

export interface CrossfadeInput {
  settings: TransitionSettings;
  crossfading: boolean;
  triggered: boolean;
  repeat: Repeat;
  positionSecs: number;
  durationSecs: number;
  current: Track | null;
  next: Track | null;
  currentIsTikTok: boolean;
  nextIsTikTok: boolean;
  /** Whether the next track plays on the same route (the page's elements cannot fade into the engine). */
  nextPlaysNative: boolean;
  /**
   * Seconds before the fade is due that it may be planned: the incoming track then loads meanwhile and starts
   * when the fade is due, rather than on the first decision that finds it due (decisions are 250 ms apart).
   */
  aheadSecs?: number;
}

export interface CrossfadePlan {
  startSecs: number;
  fadeMs: number;
  /** Where the current track counts as ended: the fade is due `fadeMs` before it. */
  endSecs: number;
}

/** Whether to start a crossfade now, and how. */
export function decideCrossfade(i: CrossfadeInput): CrossfadePlan | null {
  if (i.crossfading || i.triggered || i.repeat === "one" || !(i.durationSecs > 0) || !i.next) return null;
  if (!crossfadeAllowed(i.settings, i.currentIsTikTok, i.nextIsTikTok) || !i.nextPlaysNative) return null;
  const fade = i.settings.crossfadeMs / 1000;
  if (!(fade > 0) || !(i.durationSecs > fade)) return null;
  const end = effectiveEnd(i.durationSecs, i.settings, i.current, i.currentIsTikTok);
  const remaining = end - i.positionSecs;
  if (remaining <= fade + Math.max(0, i.aheadSecs ?? 0) && remaining > 0.05) {
    return { startSecs: nextStartSecs(i.settings, i.next, i.nextIsTikTok), fadeMs: i.settings.crossfadeMs, endSecs: end };
  }
  return null;
}

/** The web view's fade length: never under 120 ms, or what the crossfade analysis suggests. */
export function webFadeMs(s: TransitionSettings, suggestedMs: number | null): number {
  return Math.max(120, suggestedMs ?? s.crossfadeMs);
}

/** Fade level of the incoming element (the outgoing one plays at 1 − level). */
export function fadeLevel(elapsedMs: number, fadeMs: number): number {
  if (!(fadeMs > 0)) return 1;
  return Math.min(1, Math.max(0, elapsedMs / fadeMs));
}

/** How often the web view's route decides a crossfade. */
export const DECIDE_EVERY_MS = 250;

/**
 * How long before it is due the page plans a fade: more than the second a wired element's decoder runs ahead of
 * what is heard (its end is reported that early, and the fade must be planned by then), and time for the
 * incoming track to load.
 */
export const WEB_FADE_AHEAD_SECS = 1.5;

/** How close to its end an inactive engine counts as having played the file out. */
export const NATIVE_STOPPED_AT_END_SECS = 1.5;

/**
 * What the native route makes of a tick, from the held engine status (null when none is current), the engine's
 * position and the duration. The engine plays a track to its last sample and moves to the track handed to it on
 * its own, so an active engine never ends a track here; an inactive one ends it when it stopped at the end, and
 * otherwise is a stop of the engine's own. Without a current status nothing is decided. `settled` is false while
 * a new track's first reports may still describe the one before.
 */
export function nativeVerdict(status: EngineValues | null, enginePosition: number | null, durationSecs: number, settled: boolean): "ended" | "stopped" | null {
  if (!status || status.active || !settled) return null;
  if (durationSecs > 0 && (enginePosition ?? 0) >= durationSecs - NATIVE_STOPPED_AT_END_SECS) return "ended";
  return "stopped";
}

export interface HandAheadInput {
  settings: TransitionSettings;
  repeat: Repeat;
  durationSecs: number;
  current: Track;
  next: Track | null;
  currentIsTikTok: boolean;
  nextIsTikTok: boolean;
  /** Whether the next track plays on the engine too: only then can the engine join them. */
  nextPlaysNative: boolean;
}

export interface HandAheadPlan {
  /** 0: the next track's first sample follows the current one's last; else the overlap of a crossfade. */
  fadeMs: number;
  startSecs: number;
  /** Where the current track counts as ended (its trimmed tail under the smart crossfade); none: its end. */
  endSecs: number | null;
}

/**
 * What the native route hands the engine ahead of the current track's end: the next entry, with gapless playback
 * on and the next track on the engine too, and the crossfade the settings allow (never with repeat "one").
 */
export function planHandAhead(i: HandAheadInput): HandAheadPlan | null {
  if (!i.settings.gaplessPlayback || !i.next || !i.nextPlaysNative) return null;
  const fade = i.settings.crossfadeMs / 1000;
  const fades =
    crossfadeAllowed(i.settings, i.currentIsTikTok, i.nextIsTikTok) && i.repeat !== "one" && fade > 0 && (!(i.durationSecs > 0) || i.durationSecs > fade);
  if (!fades) return { fadeMs: 0, startSecs: 0, endSecs: null };
  const end = effectiveEnd(i.durationSecs, i.settings, i.current, i.currentIsTikTok);
  return {
    fadeMs: i.settings.crossfadeMs,
    startSecs: nextStartSecs(i.settings, i.next, i.nextIsTikTok),
    endSecs: i.durationSecs > 0 && end < i.durationSecs ? end : null,
  };
}

// ---- the native engine's status --------------------------------------------------------------

export interface EngineValues {
  position: number;
  duration: number;
  active: boolean;
  crossfading: boolean;
  gain: number;
}

/** Sequence numbers wrap at 32 bits: `seq` is older when it lies more than half the circle behind. */
export function isOlderSequence(seq: number, last: number): boolean {
  return ((seq - last) >>> 0) > 2_147_483_647;
}

export const STATUS_FRESH_MS = 2500;
/** How far a report may lie from where a command put the track (output buffers run ahead of the clock). */
export const EXPECT_SLACK_SECS = 1;

/**
 * The engine's values: a full status seeds them, each delta changes the fields it carries, and a delta
 * older than the last one taken is dropped. A status counts for 2.5 s after it was taken.
 *
 * A crossfade or a seek is taken by the engine on its own time, so the reports sent meanwhile still describe
 * the moment before the command. `expect` seeds what the command brings about; until a report lies where the
 * command put the track (moved on by the time since, at most), reports that lie elsewhere are dropped, and so
 * are stops unless `stopIsNews` (after a seek a stop is the engine's whenever it was sent; before a crossfade
 * is taken it may be the outgoing track's end). If no report lands, the values grow old and the player asks
 * the engine itself.
 */
export class EngineStatusHolder {
  private values: EngineValues | null = null;
  private takenAt = 0;
  private lastSeq: number | null = null;
  private awaiting: { position: number; at: number; stopIsNews: boolean } | null = null;
  private changes = 0;

  /** Changes with every seed and forget: a status asked for before one of them may describe the engine before it. */
  get epoch(): number {
    return this.changes;
  }

  seed(values: EngineValues, now: number): void {
    this.values = { ...values };
    this.takenAt = now;
    this.awaiting = null;
    this.changes++;
  }

  /** Seeds the values a command brings about once the engine takes it. */
  expect(values: EngineValues, now: number, { stopIsNews = false }: { stopIsNews?: boolean } = {}): void {
    this.seed(values, now);
    this.awaiting = { position: values.position, at: now, stopIsNews };
  }

  /** Applies a delta; false when it was dropped (older than the last one taken, or from before an expected command). */
  apply(seq: number, delta: Partial<EngineValues>, now: number): boolean {
    if (this.lastSeq !== null && isOlderSequence(seq, this.lastSeq)) return false;
    if (this.awaiting) {
      if (!this.arrived(delta, now)) return false;
      this.awaiting = null;
    }
    this.lastSeq = seq;
    const base = this.values ?? { position: 0, duration: 0, active: false, crossfading: false, gain: 0 };
    this.values = { ...base, ...delta };
    this.takenAt = now;
    return true;
  }

  private arrived(delta: Partial<EngineValues>, now: number): boolean {
    const a = this.awaiting!;
    if (delta.active === false) return a.stopIsNews;
    if (delta.position === undefined) return false;
    return delta.position >= a.position - EXPECT_SLACK_SECS && delta.position <= a.position + Math.max(0, now - a.at) / 1000 + EXPECT_SLACK_SECS;
  }

  forget(): void {
    this.values = null;
    this.awaiting = null;
    this.changes++;
  }

  current(now: number): EngineValues | null {
    if (!this.values || now - this.takenAt > STATUS_FRESH_MS) return null;
    return this.values;
  }

  /** The position moved on by the time since it was taken, while the engine plays. */
  positionAt(now: number): number | null {
    const v = this.current(now);
    if (!v) return null;
    if (!v.active) return v.position;
    const p = v.position + Math.max(0, now - this.takenAt) / 1000;
    return v.duration > 0 ? Math.min(v.duration, p) : p;
  }
}

export interface PlaybackDelta {
  seq: number;
  values: Partial<EngineValues>;
}

/** Payload of a kind-1 frame: version 1, u32 sequence, change mask, then the changed fields (little-endian). */
export function decodePlaybackDelta(payload: Uint8Array): PlaybackDelta | null {
  if (payload.length < 6 || payload[0] !== 1) return null;
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const seq = view.getUint32(1, true);
  const mask = payload[5]!;
  let at = 6;
  const values: Partial<EngineValues> = {};
  const f32 = (): number | null => {
    if (at + 4 > payload.length) return null;
    const v = view.getFloat32(at, true);
    at += 4;
    return v;
  };
  const byte = (): number | null => (at < payload.length ? payload[at++]! : null);
  const fields: [number, () => boolean][] = [
    [1, () => { const v = f32(); if (v === null) return false; values.position = v; return true; }],
    [2, () => { const v = f32(); if (v === null) return false; values.duration = v; return true; }],
    [4, () => { const v = byte(); if (v === null) return false; values.active = v !== 0; return true; }],
    [8, () => { const v = f32(); if (v === null) return false; values.gain = v; return true; }],
    [16, () => { const v = byte(); if (v === null) return false; values.crossfading = v !== 0; return true; }],
    [32, () => f32() !== null],
    [64, () => f32() !== null],
    [128, () => f32() !== null],
  ];
  for (const [bit, read] of fields) if (mask & bit && !read()) return null;
  return { seq, values };
}
