// The linear gain a track plays at (volume, ReplayGain with its peak limit, fade level) and the presets the
// sound settings offer. Pure.
import type { Track } from "../../../shared/tracks";

export const EQ_BANDS = [32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000] as const;

export function bandLabel(hz: number): string {
  return hz >= 1000 ? `${hz / 1000}k` : String(hz);
}

export type EqPresetKey = "flat" | "bass" | "vocal" | "rock" | "electronic" | "warm";

export const EQ_PRESETS: { key: EqPresetKey; label: string; gains: readonly number[] }[] = [
  { key: "flat", label: "Plano", gains: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] },
  { key: "bass", label: "Graves", gains: [4, 3, 2, 1, 0, 0, 0, 0, 0, 0] },
  { key: "vocal", label: "Voz", gains: [-1, 0, 0, 1, 3, 3, 2, 1, 0, -1] },
  { key: "rock", label: "Rock", gains: [3, 2, 1, 0, -1, 0, 1, 2, 3, 2] },
  { key: "electronic", label: "Electrónica", gains: [3, 2, 1, 0, -1, 0, 1, 2, 3, 3] },
  { key: "warm", label: "Cálido", gains: [2, 1, 1, 0, 0, -1, 0, 0, 1, 1] },
];

export function eqPreset(key: string): (typeof EQ_PRESETS)[number] | undefined {
  return EQ_PRESETS.find((p) => p.key === key);
}

/** A preset named by its key or its label, as a user may write it in an ingest rule ("Rock", " graves "). */
export function findEqPreset(name: string): (typeof EQ_PRESETS)[number] | undefined {
  const n = name.trim().toLocaleLowerCase("es");
  return EQ_PRESETS.find((p) => p.key === n || p.label.toLocaleLowerCase("es") === n);
}

export type LoudnessPresetKey = "ebu" | "replaygain" | "streaming";

export const LOUDNESS_PRESETS: {
  key: LoudnessPresetKey;
  targetLufs: number;
  label: { es: string; en: string };
  description: { es: string; en: string };
}[] = [
  {
    key: "ebu",
    targetLufs: -23,
    label: { es: "EBU R128 (-23 LUFS)", en: "EBU R128 (-23 LUFS)" },
    description: {
      es: "Estándar broadcast europeo — máximo rango dinámico",
      en: "European broadcast standard — maximum dynamic range",
    },
  },
  {
    key: "replaygain",
    targetLufs: -18,
    label: { es: "ReplayGain (-18 LUFS)", en: "ReplayGain (-18 LUFS)" },
    description: { es: "Referencia audiófilo clásica de Vornix", en: "Vornix classic audiophile reference" },
  },
  {
    key: "streaming",
    targetLufs: -14,
    label: { es: "Streaming (-14 LUFS)", en: "Streaming (-14 LUFS)" },
    description: {
      es: "Nivel tipo Spotify/Apple — más loudness, menos sorpresas",
      en: "Spotify/Apple-like level — louder, fewer surprises",
    },
  },
];

export function loudnessTarget(key: string | null | undefined): number {
  return LOUDNESS_PRESETS.find((p) => p.key === key)?.targetLufs ?? -18;
}

export const GAIN_CEILING = 4;
export const TRUE_PEAK_CEILING_DB = -1;

export type ReplayGainMode = "album" | "track";
type GainTrack = Pick<
  Track,
  | "replaygain_lufs"
  | "replaygain_track_peak"
  | "replaygain_track_gain_db"
  | "replaygain_album_lufs"
  | "replaygain_album_peak"
  | "replaygain_album_gain_db"
>;

const num = (v: number | null | undefined): v is number => typeof v === "number" && Number.isFinite(v);
/** v held between lo and hi. */
export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The ReplayGain correction in dB, or null when the track carries nothing to correct with. */
export function replayGainCorrection(track: GainTrack, mode: ReplayGainMode, targetLufs: number): number | null {
  const album = mode === "album";
  if (album && num(track.replaygain_album_lufs)) return targetLufs - track.replaygain_album_lufs;
  if (num(track.replaygain_lufs)) return targetLufs - track.replaygain_lufs;
  if (album && num(track.replaygain_album_gain_db)) return track.replaygain_album_gain_db;
  if (num(track.replaygain_track_gain_db)) return track.replaygain_track_gain_db;
  return null;
}

export function limitingPeak(track: GainTrack, mode: ReplayGainMode): number {
  const order = mode === "album"
    ? [track.replaygain_album_peak, track.replaygain_track_peak]
    : [track.replaygain_track_peak, track.replaygain_album_peak];
  const peak = order.find(num) ?? 1;
  return Math.max(0.0001, peak);
}

export interface GainOptions {
  replaygain: boolean;
  bitPerfect: boolean;
  mode?: ReplayGainMode;
  targetLufs?: number;
  loudnessPreset?: string;
  /** Fade level 0..1 during a crossfade. */
  fade?: number;
}

/** The linear gain of a track at volume v (0..1). */
export function trackGain(track: GainTrack | null, volume: number, o: GainOptions): number {
  let g = clamp(Number.isFinite(volume) ? volume : 0, 0, 1);
  if (!o.bitPerfect && o.replaygain && track) {
    const mode = o.mode ?? "album";
    const target = o.targetLufs ?? loudnessTarget(o.loudnessPreset);
    const c = replayGainCorrection(track, mode, target);
    if (c !== null) g = Math.min(g * 10 ** (c / 20), 1 / limitingPeak(track, mode));
  }
  const fade = o.fade ?? 1;
  return clamp(clamp(g, 0, GAIN_CEILING) * fade, 0, GAIN_CEILING);
}
