// Which output plays a track (the native engine or the page's own audio elements) and what sound processing
// it gets, from the user's sound settings and an estimate of the source's quality. Pure: no I/O, no clock.
import type { Track } from "../../../shared/tracks";
import type { EnhanceMode, SoundSettings } from "./settings";
import { EQ_BANDS, clamp } from "./gain";

export type SourceQualityLevel = "excellent" | "good" | "compressed" | "low";
export type DspProfile = "clean" | "enhanced" | "ultra";
export type LimiterStrength = "off" | "light" | "standard";
export type CodecKind = "flac" | "pcm" | "alac" | "opus" | "aac" | "mp3" | "unknown";

export interface SourceQuality {
  sourceQuality: SourceQualityLevel;
  dspProfile: DspProfile;
  codecKind: CodecKind;
  isLossless: boolean;
  label: string;
  detail: string;
  notes: string[];
  lufs: number | null;
  truePeakDb: number | null;
  dynamicRangeEst: number | null;
  sampleRate: number | null;
  bitrate: number | null;
  channels: number | null;
  needsTruePeakProtection: boolean;
  limiterStrength: LimiterStrength;
  processingFlags: { smartEq: boolean; loudnessMatch: boolean; truePeakProtection: boolean };
}

export interface SoundProfile {
  replaygainEnabled: boolean;
  bitPerfect: boolean;
  eqEnabled: boolean;
  eqGains: number[];
  bassBoost: number;
  preamp: number;
  volumeBoost: number;
  limiterStrength: LimiterStrength;
  truePeakCeilingDb: number;
  autoEqActive: boolean;
  dspProfile: DspProfile | "none";
}

export type OxeSupport = "native" | "network" | "unsupported";
export type RouteReason =
  | "file_missing"
  | "network_stream"
  | "unsupported_container"
  | "tiktok_guard"
  | "spatial_native"
  | "oxe_native"
  | "oxe_disabled";

export interface PlaybackRoute {
  engine: "oxe" | "html";
  reason: RouteReason;
  eqPath: "oxe-dsp" | "webaudio" | "none";
  container: string;
  oxeSupport: OxeSupport;
  spatialEffective: boolean;
}

const NETWORK_PREFIXES = ["http://", "https://", "blob:", "data:", "rtmp://", "rtsp://"];
const CONTAINERS: Record<string, string> = {
  mp3: "mp3", mpeg: "mp3", mpga: "mp3", flac: "flac", wav: "wav", wave: "wav", aac: "aac", m4a: "m4a", m4b: "m4a",
  mp4: "mp4", alac: "alac", ogg: "ogg", oga: "ogg", opus: "opus", webm: "webm", mkv: "mkv", mka: "mkv", wma: "wma",
  wv: "wv", ape: "ape", tta: "tta",
  aiff: "aiff", aif: "aiff", aifc: "aiff", m3u8: "hls", m3u: "hls", hls: "hls", ts: "mpegts", m2ts: "mpegts",
};
// What the engine's decoder reads (its format gate admits the same).
const NATIVE_CONTAINERS = new Set([
  "mp3", "flac", "wav", "aac", "m4a", "mp4", "alac", "ogg", "opus", "webm", "mkv", "wma", "aiff", "wv", "ape", "tta",
]);
const LOSSLESS = new Set(["flac", "wav", "aiff", "alac", "wv", "ape", "tta"]);
// The short-video service: its main site and its two short-link hosts.
const TIKTOK_HOSTS = ["tiktok.com", "vm.tiktok.com", "vt.tiktok.com"];

export function containerOf(path: string | null | undefined, format: string | null | undefined): {
  container: string;
  support: OxeSupport;
} {
  const p = (path ?? "").trim();
  const lower = p.toLowerCase();
  if (NETWORK_PREFIXES.some((prefix) => lower.startsWith(prefix))) return { container: "unknown", support: "network" };
  const cut = p.split(/[?#]/, 1)[0] ?? "";
  const last = cut.split(/[\\/]/).pop() ?? "";
  const dot = last.lastIndexOf(".");
  const ext = dot >= 0 ? last.slice(dot + 1).toLowerCase() : "";
  const container = CONTAINERS[ext] ?? CONTAINERS[(format ?? "").trim().toLowerCase()] ?? "unknown";
  return { container, support: NATIVE_CONTAINERS.has(container) ? "native" : "unsupported" };
}

function hostOf(url: string): string | null {
  try {
    return new URL(url.trim()).hostname.toLowerCase();
  } catch {
    return null;
  }
}

export function isTikTokTrack(track: Pick<Track, "album" | "file_path" | "source_url">): boolean {
  if (track.album === "TikTok") return true;
  const host = track.source_url ? hostOf(track.source_url.toLowerCase()) : null;
  if (host && TIKTOK_HOSTS.some((h) => host === h || host === `www.${h}`)) return true;
  const path = (track.file_path ?? "").toLowerCase();
  return /[\\/]tiktok[\\/]/.test(path);
}

const positive = (v: number | null | undefined): number | null => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null);
const finite = (v: number | null | undefined): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function codecKindOf(format: string): CodecKind {
  switch (format) {
    case "flac":
      return "flac";
    case "wav":
    case "aiff":
      return "pcm";
    case "alac":
      return "alac";
    case "opus":
    case "ogg":
    case "webm":
      return "opus";
    case "m4a":
    case "aac":
    case "mp4":
      return "aac";
    case "mp3":
      return "mp3";
    default:
      return "unknown";
  }
}

const LABELS: Record<SourceQualityLevel, string> = {
  excellent: "Excellent Source",
  good: "Good Source",
  compressed: "Compressed Source",
  low: "Low Quality Source",
};

export function estimateSourceQuality(track: Track): SourceQuality {
  const format = (track.format ?? "").trim().toLowerCase();
  const isLossless = LOSSLESS.has(format);
  const codecKind = codecKindOf(format);
  const bitrate = positive(track.bitrate);
  const br = bitrate ?? 0;
  const peak = positive(track.replaygain_track_peak);
  const truePeakDb = peak !== null ? 20 * Math.log10(peak) : null;
  const lufs = finite(track.replaygain_lufs);
  const sampleRate = positive(track.sample_rate);

  const notes: string[] = [];
  let sourceQuality: SourceQualityLevel;
  if (isLossless || (codecKind === "opus" && br >= 160) || (codecKind === "aac" && br >= 256)) sourceQuality = "excellent";
  else if ((codecKind === "mp3" && br >= 320) || (codecKind === "opus" && br >= 128) || (codecKind === "aac" && br >= 192))
    sourceQuality = "good";
  else if (br > 0 && br < 96) {
    sourceQuality = "low";
    notes.push("bitrate bajo");
  } else if (br > 0 || codecKind === "opus" || codecKind === "aac") sourceQuality = "compressed";
  else sourceQuality = "good";
  if (truePeakDb !== null && truePeakDb > -0.3) notes.push("true peak alto");
  if (lufs !== null && lufs > -8) notes.push("muy loud");
  if (lufs !== null && lufs < -20) notes.push("pista quieta");

  const narrow = lufs !== null && truePeakDb !== null && Math.abs(truePeakDb - lufs) < 6;
  const lossy = sourceQuality === "low" || sourceQuality === "compressed";
  let dspProfile: DspProfile;
  if (sourceQuality === "excellent" && notes.length === 0 && !narrow) dspProfile = "clean";
  else if (lossy && ((truePeakDb !== null && truePeakDb > -0.5) || narrow || (lufs !== null && lufs < -18))) dspProfile = "ultra";
  else dspProfile = "enhanced";

  const needsTruePeakProtection = truePeakDb !== null && truePeakDb > -0.95;
  let limiterStrength: LimiterStrength;
  if (dspProfile === "clean" && !needsTruePeakProtection) limiterStrength = "off";
  else if (dspProfile === "enhanced" && !needsTruePeakProtection) limiterStrength = "light";
  else if ((truePeakDb !== null && truePeakDb > -0.3) || dspProfile === "ultra" || needsTruePeakProtection) limiterStrength = "standard";
  else limiterStrength = "light";

  const detail = [
    codecKind.toUpperCase(),
    ...(bitrate !== null ? [`${bitrate} kbps`] : []),
    ...(sampleRate !== null ? [`${Math.round(sampleRate / 1000)} kHz`] : []),
  ].join(" · ");

  return {
    sourceQuality,
    dspProfile,
    codecKind,
    isLossless,
    label: LABELS[sourceQuality],
    detail,
    notes,
    lufs,
    truePeakDb,
    dynamicRangeEst: lufs !== null && truePeakDb !== null ? Math.min(40, Math.abs(truePeakDb - lufs)) : null,
    sampleRate,
    bitrate,
    channels: positive(track.channels),
    needsTruePeakProtection,
    limiterStrength,
    processingFlags: {
      smartEq: dspProfile !== "clean",
      loudnessMatch: lufs !== null,
      truePeakProtection: needsTruePeakProtection || dspProfile === "ultra",
    },
  };
}

export function enhanceIntensity(mode: EnhanceMode): number {
  return mode === "original" ? 0 : mode === "max" ? 1 : 0.65;
}

const zeros = () => EQ_BANDS.map(() => 0);

/** Automatic equaliser offsets in dB, lowest band first. */
export function autoEq(track: Track | null, mode: EnhanceMode, quality: SourceQuality | null = track ? estimateSourceQuality(track) : null): number[] {
  const out = zeros();
  if (!track || !quality || mode === "original" || quality.dspProfile === "clean") return out;
  const ultra = quality.dspProfile === "ultra";
  const k = enhanceIntensity(mode) * (ultra ? 1 : 0.75);
  if (k === 0) return out;
  const lossy = !LOSSLESS.has((track.format ?? "").trim().toLowerCase());
  const br = quality.bitrate ?? 0;
  const { lufs, truePeakDb } = quality;
  const set = (band: number, db: number) => (out[band - 1] = db);
  if (lufs !== null && lufs > -9) {
    set(2, -1.2);
    set(3, -1.6);
  } else if (truePeakDb !== null && truePeakDb > -0.8) {
    set(2, -0.6);
    set(3, -0.9);
  }
  if (lossy && br > 0 && br < 160) {
    set(4, -0.8);
    set(5, -1);
  }
  if (lufs !== null && lufs < -16) {
    set(6, 0.8);
    set(7, 1);
  }
  if (lossy && ((br > 0 && br < 192) || ultra)) {
    set(9, -1.2);
    set(10, -1.5);
  }
  if (ultra && (truePeakDb === null || truePeakDb < -1.5)) set(8, 0.6);
  return out.map((db) => clamp(db * k, -3, 2));
}

const FLAT_PROFILE = (over: Partial<SoundProfile>): SoundProfile => ({
  replaygainEnabled: false,
  bitPerfect: false,
  eqEnabled: false,
  eqGains: zeros(),
  bassBoost: 0,
  preamp: 0,
  volumeBoost: 1,
  limiterStrength: "off",
  truePeakCeilingDb: -1,
  autoEqActive: false,
  dspProfile: "none",
  ...over,
});

export function soundProfile(track: Track | null, s: SoundSettings): SoundProfile {
  if (track && isTikTokTrack(track)) return FLAT_PROFILE({ bitPerfect: true });
  const mode = s.vornixEnhanceMode;
  if (s.bitPerfectMode || mode === "original") {
    return FLAT_PROFILE({ bitPerfect: s.bitPerfectMode, replaygainEnabled: mode === "original" && s.replaygainEnabled });
  }
  const quality = track ? estimateSourceQuality(track) : null;
  const r = enhanceIntensity(mode);
  const scale = mode === "max" ? 1 : r;
  const dsp: DspProfile = quality?.dspProfile ?? "enhanced";
  const auto = autoEq(track, mode, quality);
  const autoEqActive = auto.some((db) => Math.abs(db) > 0.05);
  const userOn = s.eqEnabled && r > 0;
  const eqEnabled = userOn || autoEqActive;
  const eqGains = eqEnabled
    ? auto.map((db, i) => clamp((userOn ? (s.eqGains[i] ?? 0) * r : 0) + db, -3, 2))
    : zeros();
  const shaping = dsp === "clean" ? 0 : scale * (dsp === "ultra" ? 1 : 0.7);
  let limiterStrength: LimiterStrength;
  if (mode === "max") limiterStrength = quality ? (quality.limiterStrength === "off" ? "light" : quality.limiterStrength) : "standard";
  else limiterStrength = quality?.limiterStrength ?? "light";
  return {
    replaygainEnabled: s.replaygainEnabled,
    bitPerfect: false,
    eqEnabled,
    eqGains,
    bassBoost: s.eqBassBoost * shaping,
    preamp: s.eqPreamp * shaping,
    volumeBoost: mode === "max" ? s.volumeBoost : 1 + (s.volumeBoost - 1) * r,
    limiterStrength,
    truePeakCeilingDb: -1,
    autoEqActive,
    dspProfile: dsp,
  };
}

export function profileNeedsProcessing(p: SoundProfile): boolean {
  if (p.bitPerfect) return false;
  return p.eqEnabled || p.volumeBoost > 1.001 || p.bassBoost > 0.05 || Math.abs(p.preamp) > 0.05 || p.limiterStrength !== "off";
}

/**
 * The track's route. Every file the engine opens plays on the engine, processed there when its profile asks
 * (the page's elements lose sound at joins, cannot follow the chosen output and publish a second media player);
 * the elements play only what the engine cannot open, and everything once the listener turns the engine off.
 * A short-video track plays on the engine too, never processed.
 */
export function playbackRoute(track: Track, s: SoundSettings, profile: SoundProfile = soundProfile(track, s)): PlaybackRoute {
  const { container, support } = containerOf(track.file_path, track.format);
  const needs = profileNeedsProcessing(profile);
  const webPath = needs ? "webaudio" : "none";
  const spatial = s.spatialAudioEnabled && s.oxeEnabled && !s.bitPerfectMode;
  const route = (engine: PlaybackRoute["engine"], reason: RouteReason, eqPath: PlaybackRoute["eqPath"]): PlaybackRoute => ({
    engine,
    reason,
    eqPath,
    container,
    oxeSupport: support,
    spatialEffective: engine === "oxe" && support === "native" && spatial,
  });
  if (track.file_missing === true) return route("html", "file_missing", "none");
  if (support === "network") return route("html", "network_stream", webPath);
  if (support === "unsupported") return route("html", "unsupported_container", webPath);
  if (!s.oxeEnabled) return route("html", "oxe_disabled", webPath);
  if (isTikTokTrack(track)) return route("oxe", "tiktok_guard", "none");
  const eqPath = needs ? "oxe-dsp" : "none";
  if (spatial) return route("oxe", "spatial_native", eqPath);
  return route("oxe", "oxe_native", eqPath);
}

/** The processing the engine applies to a track's samples; null plays it untouched (bit-perfect). */
export interface SoundProfileArg {
  preampDb: number;
  /** Ten band gains in dB, lowest band first; zeros while the equaliser is off. */
  eqGainsDb: number[];
  bassBoostDb: number;
  limiter: LimiterStrength;
  ceilingDb: number;
  volumeBoost: number;
}

export function engineSoundProfile(profile: SoundProfile): SoundProfileArg | null {
  if (!profileNeedsProcessing(profile)) return null;
  return {
    preampDb: clamp(profile.preamp, -6, 6),
    eqGainsDb: profile.eqEnabled ? EQ_BANDS.map((_, i) => clamp(profile.eqGains[i] ?? 0, -12, 12)) : zeros(),
    bassBoostDb: clamp(profile.bassBoost, 0, 8),
    limiter: profile.limiterStrength,
    ceilingDb: clamp(profile.truePeakCeilingDb, -3, 0),
    volumeBoost: clamp(profile.volumeBoost, 1, 3),
  };
}

/** What the player bar shows for the route and quality: a short label and the detail line. */
export function routeQuality(track: Track, route: PlaybackRoute): { label: string; detail: string; engine: string } {
  const q = estimateSourceQuality(track);
  const engine = route.engine === "oxe" ? "OXE" : route.eqPath === "webaudio" ? "Web Audio" : "HTML5";
  return { label: q.label, detail: q.detail, engine };
}
