// The sound, transition and shuffle settings. `volume` lives in the application preferences; the rest, which the
// back-end does not keep, in the page's local storage under one versioned key, read with their bounds.
import { useSyncExternalStore } from "react";
import { EQ_BANDS, clamp, eqPreset, findEqPreset, type ReplayGainMode } from "./gain";

export type EnhanceMode = "original" | "enhanced" | "max";
export type LoudnessPreset = "ebu" | "replaygain" | "streaming";

export interface SoundSettings {
  volume: number;
  oxeEnabled: boolean;
  oxeDspPreset: string;
  spatialAudioEnabled: boolean;
  bitPerfectMode: boolean;
  vornixEnhanceMode: EnhanceMode;
  eqEnabled: boolean;
  eqGains: number[];
  /** The equaliser preset last chosen; "custom" once a band is moved by hand. */
  eqPreset: string;
  eqBassBoost: number;
  eqPreamp: number;
  volumeBoost: number;
  replaygainEnabled: boolean;
  replaygainMode: ReplayGainMode;
  loudnessPreset: LoudnessPreset;
  crossfadeEnabled: boolean;
  gaplessPlayback: boolean;
  crossfadeMs: number;
  smartCrossfadeEnabled: boolean;
  /** The smart shuffle: the next track is weighed (similarity, profile, held-back genre) instead of drawn evenly. */
  labNewAlgorithms: boolean;
  /** Moods of the shuffle: "focus" first, else "energy" for the party or game mode. */
  focusModeEnabled: boolean;
  partyEnabled: boolean;
  gameModeEnabled: boolean;
}

export const SOUND_SETTINGS_KEY = "vornix-sound-settings-v1";
/** Where an unreadable stored value is kept before the next save replaces it. */
export const SOUND_SETTINGS_DAMAGED_KEY = "vornix-sound-settings-v1.damaged";
export const DEFAULT_VOLUME = 0.85;
export const OXE_DSP_PRESETS = ["transparent", "vinyl_warmth", "concert_hall", "studio_dry"] as const;

export const DEFAULT_SOUND_SETTINGS: SoundSettings = {
  volume: DEFAULT_VOLUME,
  // The engine is the player: the page's elements lose sound at joins and cannot follow the chosen output.
  oxeEnabled: true,
  oxeDspPreset: "transparent",
  spatialAudioEnabled: false,
  bitPerfectMode: false,
  vornixEnhanceMode: "enhanced",
  eqEnabled: false,
  eqGains: EQ_BANDS.map(() => 0),
  eqPreset: "flat",
  eqBassBoost: 0,
  eqPreamp: 0,
  volumeBoost: 1,
  replaygainEnabled: true,
  replaygainMode: "album",
  loudnessPreset: "replaygain",
  crossfadeEnabled: true,
  gaplessPlayback: true,
  crossfadeMs: 280,
  smartCrossfadeEnabled: false,
  labNewAlgorithms: false,
  focusModeEnabled: false,
  partyEnabled: false,
  gameModeEnabled: false,
};

type Raw = Record<string, unknown>;
const numberIn = (v: unknown, lo: number, hi: number, fallback: number) =>
  typeof v === "number" && Number.isFinite(v) ? clamp(v, lo, hi) : fallback;
const bool = (v: unknown, fallback: boolean) => (typeof v === "boolean" ? v : fallback);

/** The stored volume of the preferences, 0.85 when it was never set. */
export function resolveVolume(stored: number | null | undefined): number {
  return numberIn(stored, 0, 1, DEFAULT_VOLUME);
}

/** Settings from an untrusted record: each value held to its bounds, anything unreadable its default. */
export function readSoundSettings(raw: unknown, volume: number | null = null): SoundSettings {
  const r: Raw = raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Raw) : {};
  const d = DEFAULT_SOUND_SETTINGS;
  const preset = typeof r["oxeDspPreset"] === "string" && r["oxeDspPreset"].trim() ? r["oxeDspPreset"].trim() : d.oxeDspPreset;
  const mode = r["vornixEnhanceMode"];
  const gains = r["eqGains"];
  const eqGains =
    Array.isArray(gains) && gains.length === EQ_BANDS.length
      ? gains.map((g) => numberIn(g, -12, 12, 0))
      : [...d.eqGains];
  const loud = r["loudnessPreset"];
  const bitPerfectMode = bool(r["bitPerfectMode"], d.bitPerfectMode);
  return {
    volume: resolveVolume(volume),
    oxeEnabled: bool(r["oxeEnabled"], d.oxeEnabled),
    oxeDspPreset: preset,
    spatialAudioEnabled: bool(r["spatialAudioEnabled"], d.spatialAudioEnabled),
    bitPerfectMode,
    vornixEnhanceMode: mode === "original" || mode === "enhanced" || mode === "max" ? mode : d.vornixEnhanceMode,
    eqEnabled: bool(r["eqEnabled"], d.eqEnabled),
    eqGains,
    eqPreset: typeof r["eqPreset"] === "string" && (r["eqPreset"] === "custom" || eqPreset(r["eqPreset"])) ? r["eqPreset"] : d.eqPreset,
    eqBassBoost: numberIn(r["eqBassBoost"], 0, 12, d.eqBassBoost),
    eqPreamp: numberIn(r["eqPreamp"], -6, 6, d.eqPreamp),
    volumeBoost: numberIn(r["volumeBoost"], 1, 3, d.volumeBoost),
    replaygainEnabled: bitPerfectMode ? false : bool(r["replaygainEnabled"], d.replaygainEnabled),
    // Only "album" is kept as written; any other stored value reads as "track".
    replaygainMode: r["replaygainMode"] === undefined ? d.replaygainMode : r["replaygainMode"] === "album" ? "album" : "track",
    loudnessPreset: loud === "ebu" || loud === "streaming" || loud === "replaygain" ? loud : d.loudnessPreset,
    crossfadeEnabled: bool(r["crossfadeEnabled"], d.crossfadeEnabled),
    gaplessPlayback: bool(r["gaplessPlayback"], d.gaplessPlayback),
    crossfadeMs: Math.round(numberIn(r["crossfadeMs"], 0, 10_000, d.crossfadeMs)),
    smartCrossfadeEnabled: bool(r["smartCrossfadeEnabled"], d.smartCrossfadeEnabled),
    labNewAlgorithms: bool(r["labNewAlgorithms"], d.labNewAlgorithms),
    focusModeEnabled: bool(r["focusModeEnabled"], d.focusModeEnabled),
    partyEnabled: bool(r["partyEnabled"], d.partyEnabled),
    gameModeEnabled: bool(r["gameModeEnabled"], d.gameModeEnabled),
  };
}

// Records of version 1 were written while the engine was off by default: their «Motor nativo» is not a choice.
export const SOUND_SETTINGS_VERSION = 2;

/** The stored record: every setting but the volume, with the version. */
export function storedForm(s: SoundSettings): Raw {
  const { volume: _volume, ...rest } = s;
  return { version: SOUND_SETTINGS_VERSION, ...rest };
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function pageStorage(): StorageLike | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}

export type SoundSettingsPatch = Partial<Omit<SoundSettings, "volume">>;

/** The page's one copy of the settings, with subscribers (React views and the player). */
export class SoundSettingsStore {
  private value: SoundSettings;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly storage: StorageLike | null = pageStorage()) {
    this.value = this.load();
  }

  private load(): SoundSettings {
    let text: string | null = null;
    try {
      text = this.storage?.getItem(SOUND_SETTINGS_KEY) ?? null;
    } catch {
      return readSoundSettings(null);
    }
    if (text === null) return readSoundSettings(null);
    try {
      const parsed: unknown = JSON.parse(text);
      const version = parsed && typeof parsed === "object" ? (parsed as Raw)["version"] : undefined;
      if (version === SOUND_SETTINGS_VERSION) return readSoundSettings(parsed);
      // Every change wrote the whole record, the engine's switch with it: an older record's "off" was the
      // default of its day, and the engine now plays unless the listener turns it off.
      if (version === 1) return readSoundSettings({ ...(parsed as Raw), oxeEnabled: undefined });
    } catch {
      // falls through: kept aside below
    }
    // Unreadable or of an unknown version: the defaults apply, and the stored text is kept aside so that
    // the next save does not silently lose it.
    try {
      this.storage?.setItem(SOUND_SETTINGS_DAMAGED_KEY, text);
    } catch {
      // storage full or refused: nothing more to do
    }
    return readSoundSettings(null);
  }

  get = (): SoundSettings => this.value;

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  private set(next: SoundSettings, persist: boolean) {
    this.value = next;
    if (persist) {
      try {
        this.storage?.setItem(SOUND_SETTINGS_KEY, JSON.stringify(storedForm(next)));
      } catch {
        // A storage failure keeps the change for this run.
      }
    }
    for (const cb of [...this.listeners]) cb();
  }

  /** Applies a change, held to the bounds, and stores it. */
  update(patch: SoundSettingsPatch): SoundSettings {
    const next = readSoundSettings({ ...storedForm(this.value), ...patch }, this.value.volume);
    this.set(next, true);
    return next;
  }

  /** The volume as the preferences hold it (not stored here). */
  setVolume(volume: number): void {
    const v = resolveVolume(volume);
    if (v !== this.value.volume) this.set({ ...this.value, volume: v }, false);
  }

  /** Moves one equaliser band (dB); the preset becomes "custom". */
  setBand(index: number, db: number): void {
    if (index < 0 || index >= EQ_BANDS.length) return;
    const eqGains = [...this.value.eqGains];
    eqGains[index] = db;
    this.update({ eqGains, eqPreset: "custom" });
  }

  /** Puts a named equaliser preset (key or label) in place and switches the equaliser on; false for an unknown name. */
  applyEqPreset(name: string): boolean {
    const preset = findEqPreset(name);
    if (!preset) return false;
    this.update({ eqGains: [...preset.gains], eqPreset: preset.key, eqEnabled: true });
    return true;
  }
}

export const soundSettings = new SoundSettingsStore();

export function useSoundSettings(store: SoundSettingsStore = soundSettings): SoundSettings {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}
