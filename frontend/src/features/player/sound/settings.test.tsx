import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../../shell/client";
import { PreferencesProvider, type StoredPreferences } from "../../../shared/preferences";
import { installFakeShell } from "../../../test/fakeShell";
import { SoundChain } from "./chain";
import { nativeCrossfadeArgs, nativeGain, nativePlayArgs, playOnWebRoute, webGain } from "./playback";
import { RouteBadge } from "./RouteBadge";
import { FakeAudioContext, fakeElement } from "./testing/fakeAudio";
import { soundProfile } from "./profile";
import {
  DEFAULT_SOUND_SETTINGS,
  SOUND_SETTINGS_DAMAGED_KEY,
  SOUND_SETTINGS_KEY,
  SoundSettingsStore,
  readSoundSettings,
  resolveVolume,
  type StorageLike,
} from "./settings";
import { ENGINE_OFF_HINT, SoundSettingsSection } from "./SoundSettingsView";
import { SoundSync, applyIngestRuleEq } from "./sync";
import { track } from "./testing/tracks";

class MemoryStorage implements StorageLike {
  readonly items = new Map<string, string>();
  failWrites = false;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error("QuotaExceededError");
    this.items.set(key, value);
  }
}

afterEach(() => setShellClient(null));

describe("reading the settings", () => {
  it("holds every value to its bounds and falls back on anything unreadable", () => {
    interface Case {
      raw: Record<string, unknown>;
      want: Partial<typeof DEFAULT_SOUND_SETTINGS>;
    }
    const cases: Case[] = [
      { raw: {}, want: DEFAULT_SOUND_SETTINGS },
      { raw: { oxeDspPreset: "   " }, want: { oxeDspPreset: "transparent" } },
      { raw: { oxeDspPreset: " studio_dry " }, want: { oxeDspPreset: "studio_dry" } },
      { raw: { vornixEnhanceMode: "turbo" }, want: { vornixEnhanceMode: "enhanced" } },
      { raw: { vornixEnhanceMode: "max" }, want: { vornixEnhanceMode: "max" } },
      { raw: { eqGains: [20, -20, 1, 2, 3, 4, 5, 6, 7, "x"] }, want: { eqGains: [12, -12, 1, 2, 3, 4, 5, 6, 7, 0] } },
      { raw: { eqGains: [1, 2, 3] }, want: { eqGains: Array(10).fill(0) } },
      { raw: { eqBassBoost: 20, eqPreamp: -9, volumeBoost: 0.2 }, want: { eqBassBoost: 12, eqPreamp: -6, volumeBoost: 1 } },
      { raw: { bitPerfectMode: true, replaygainEnabled: true }, want: { bitPerfectMode: true, replaygainEnabled: false } },
      { raw: { replaygainMode: "Album" }, want: { replaygainMode: "track" } },
      { raw: { replaygainMode: "album" }, want: { replaygainMode: "album" } },
      { raw: { loudnessPreset: "loud" }, want: { loudnessPreset: "replaygain" } },
      { raw: { loudnessPreset: "ebu" }, want: { loudnessPreset: "ebu" } },
      { raw: { crossfadeMs: 99999 }, want: { crossfadeMs: 10000 } },
      { raw: { crossfadeMs: -5, smartCrossfadeEnabled: "yes" }, want: { crossfadeMs: 0, smartCrossfadeEnabled: false } },
      { raw: { eqPreset: "made-up" }, want: { eqPreset: "flat" } },
      { raw: {}, want: { labNewAlgorithms: false, focusModeEnabled: false, partyEnabled: false, gameModeEnabled: false } },
      { raw: { labNewAlgorithms: true, focusModeEnabled: true, partyEnabled: "on", gameModeEnabled: true }, want: { labNewAlgorithms: true, focusModeEnabled: true, partyEnabled: false, gameModeEnabled: true } },
    ];
    for (const c of cases) expect(readSoundSettings(c.raw), JSON.stringify(c.raw)).toMatchObject(c.want);
  });

  it("takes the volume from the preferences, 0.85 when unset", () => {
    expect([resolveVolume(null), resolveVolume(undefined), resolveVolume(0.3), resolveVolume(4), resolveVolume(Number.NaN)]).toEqual([0.85, 0.85, 0.3, 1, 0.85]);
    expect(readSoundSettings({ volume: 0.1 }).volume).toBe(0.85); // never from local storage
  });
});

describe("the settings store", () => {
  it("stores every setting but the volume under one versioned key and reads it back", () => {
    const storage = new MemoryStorage();
    const store = new SoundSettingsStore(storage);
    store.setVolume(0.4);
    store.update({ oxeEnabled: true, crossfadeMs: 20000, labNewAlgorithms: true, focusModeEnabled: true });
    const stored = JSON.parse(storage.items.get(SOUND_SETTINGS_KEY)!);
    expect(stored).toMatchObject({ version: 2, oxeEnabled: true, crossfadeMs: 10000, labNewAlgorithms: true, focusModeEnabled: true });
    expect(stored).not.toHaveProperty("volume");
    const again = new SoundSettingsStore(storage).get();
    expect([again.oxeEnabled, again.crossfadeMs, again.volume, again.labNewAlgorithms, again.focusModeEnabled]).toEqual([true, 10000, 0.85, true, true]);
  });

  it("keeps a damaged or unknown-version record aside and starts from the defaults", () => {
    for (const text of ["{not json", JSON.stringify({ version: 7, oxeEnabled: false }), "null"]) {
      const storage = new MemoryStorage();
      storage.items.set(SOUND_SETTINGS_KEY, text);
      const store = new SoundSettingsStore(storage);
      expect(store.get(), text).toEqual(DEFAULT_SOUND_SETTINGS);
      expect(storage.items.get(SOUND_SETTINGS_DAMAGED_KEY), text).toBe(text);
    }
  });

  it("an older record's engine switch, written when off was the default, reads as on; a choice since is kept", () => {
    const cases: [string, Record<string, unknown>, boolean][] = [
      ["version 1, engine off (the old default)", { version: 1, oxeEnabled: false, crossfadeMs: 1500 }, true],
      ["version 1, engine on", { version: 1, oxeEnabled: true, crossfadeMs: 1500 }, true],
      ["version 2, the listener turned it off", { version: 2, oxeEnabled: false, crossfadeMs: 1500 }, false],
      ["version 2, on", { version: 2, oxeEnabled: true, crossfadeMs: 1500 }, true],
    ];
    for (const [name, record, on] of cases) {
      const storage = new MemoryStorage();
      storage.items.set(SOUND_SETTINGS_KEY, JSON.stringify(record));
      const store = new SoundSettingsStore(storage);
      // The rest of the record is read as it was.
      expect([store.get().oxeEnabled, store.get().crossfadeMs], name).toEqual([on, 1500]);
      expect(storage.items.has(SOUND_SETTINGS_DAMAGED_KEY), name).toBe(false);
      store.update({ eqEnabled: true });
      expect(JSON.parse(storage.items.get(SOUND_SETTINGS_KEY)!), name).toMatchObject({ version: 2, oxeEnabled: on });
    }
  });

  it("keeps a change for the run when storage refuses it", () => {
    const storage = new MemoryStorage();
    storage.failWrites = true;
    const store = new SoundSettingsStore(storage);
    expect(store.update({ eqEnabled: true }).eqEnabled).toBe(true);
    expect(store.get().eqEnabled).toBe(true);
  });

  it("applies presets and hand-moved bands", () => {
    const store = new SoundSettingsStore(new MemoryStorage());
    expect(store.applyEqPreset(" Rock ")).toBe(true);
    expect(store.get()).toMatchObject({ eqEnabled: true, eqPreset: "rock", eqGains: [3, 2, 1, 0, -1, 0, 1, 2, 3, 2] });
    store.setBand(4, 15);
    expect(store.get()).toMatchObject({ eqPreset: "custom", eqGains: [3, 2, 1, 0, 12, 0, 1, 2, 3, 2] });
    expect(store.applyEqPreset("loudest")).toBe(false);
    // an ingest rule is free text: the label works too
    expect(store.applyEqPreset(" ELECTRÓNICA ")).toBe(true);
    expect(store.get().eqPreset).toBe("electronic");
  });

  it("applies an ingest rule's equaliser preset and ignores anything else", () => {
    const store = new SoundSettingsStore(new MemoryStorage());
    expect(applyIngestRuleEq({ eqPreset: "vocal" }, store)).toBe(true);
    expect(store.get().eqGains).toEqual([-1, 0, 0, 1, 3, 3, 2, 1, 0, -1]);
    for (const bad of [null, "vocal", { eqPreset: 3 }, { eqPreset: "nope" }]) expect(applyIngestRuleEq(bad, store)).toBe(false);
    expect(store.get().eqPreset).toBe("vocal");
  });
});

describe("native route arguments", () => {
  it("send the preset, the start and the gain with ReplayGain unless bit-perfect", () => {
    const t = track({ id: "abc", replaygain_album_lufs: -12, replaygain_album_peak: 0.9 });
    const s = { ...DEFAULT_SOUND_SETTINGS, oxeDspPreset: "concert_hall" };
    expect(nativePlayArgs(t, s)).toEqual({ trackId: "abc", preset: "concert_hall", gainLinear: expect.closeTo(0.85 * 10 ** (-6 / 20), 9), soundProfile: null });
    // A lossy track's enhancement goes with it to the engine; bit-perfect sends none.
    const lossy = track({ id: "m", file_path: "/m/a.mp3", format: "mp3", bitrate: 128, replaygain_lufs: -7, replaygain_track_peak: 1 });
    expect(nativePlayArgs(lossy, s).soundProfile).toMatchObject({ limiter: "standard", ceilingDb: -1, volumeBoost: 1 });
    expect(nativePlayArgs(lossy, { ...s, bitPerfectMode: true }).soundProfile).toBeNull();
    expect(nativePlayArgs(t, s, 12.5).startSecs).toBe(12.5);
    expect(nativeGain(t, { ...s, bitPerfectMode: true })).toBe(0.85);
    expect(nativeCrossfadeArgs(t, s, 1.5, 279.6)).toMatchObject({ startSecs: 1.5, fadeMs: 280 });
    // the web route follows the profile: a TikTok track is bit-perfect, so the volume alone
    const tiktok = track({ album: "TikTok", replaygain_lufs: -30 });
    expect(webGain(tiktok, s, soundProfile(tiktok, s))).toBe(0.85);
    expect(webGain(t, s, soundProfile(t, s), 0.5)).toBeCloseTo(0.5 * 0.85 * 10 ** (-6 / 20), 9);
  });
});

describe("the web view route", () => {
  it("keeps bit-perfect out of the chain even for a gain the element cannot reach", async () => {
    const chain = new SoundChain({ createContext: () => new FakeAudioContext(), pageUrl: () => "http://127.0.0.1:1/" });
    const quiet = track({ format: "mp3", bitrate: 320, replaygain_lufs: -30, replaygain_track_peak: 0.1, file_path: "/m/q.mp3" });
    const el = fakeElement("http://127.0.0.1:1/vornix-asset/x", { crossOrigin: "anonymous" });
    const on = await playOnWebRoute(chain, el, quiet, { ...DEFAULT_SOUND_SETTINGS, vornixEnhanceMode: "original" });
    expect([on.path, on.gain]).toEqual(["chain", expect.closeTo(0.85 * 10 ** (12 / 20), 9)]); // +12 dB
    const el2 = fakeElement("http://127.0.0.1:1/vornix-asset/y", { crossOrigin: "anonymous" });
    const bp = await playOnWebRoute(chain, el2, quiet, { ...DEFAULT_SOUND_SETTINGS, bitPerfectMode: true, replaygainEnabled: false });
    expect([bp.path, bp.gain, el2.volume]).toEqual(["direct", 0.85, 0.85]);
  });

  it("shows the route and the source for the player bar", () => {
    render(<RouteBadge track={track({ sample_rate: 48000 })} />);
    const badge = screen.getByTestId("sound-route");
    expect(badge.dataset["reason"]).toBe("oxe_native");
    expect(badge.textContent).toContain("Excellent Source");
    expect(badge.textContent).toContain("FLAC · 48 kHz");
  });
});

describe("page-wide sync and the settings view", () => {
  const prefs = (volume: number | null) => ({ volume }) as unknown as StoredPreferences;

  it("takes the stored volume, saves a changed one, tells the engine and follows ingest rules", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let stored = prefs(null);
    const shell = installFakeShell({
      get_app_preferences_cmd: () => stored,
      save_app_preferences_cmd: (a) => {
        stored = prefs((a as { input: { volume: number } }).input.volume);
        return null;
      },
      set_oxe_dsp_preset_cmd: () => null,
      set_oxe_spatial_cmd: () => null,
    });
    const store = new SoundSettingsStore(new MemoryStorage());
    store.setVolume(0.2);
    render(
      <PreferencesProvider>
        <SoundSync store={store} />
      </PreferencesProvider>,
    );
    await waitFor(() => expect(store.get().volume).toBe(0.85));
    await waitFor(() => expect(shell.calls.find((c) => c.cmd === "set_oxe_spatial_cmd")?.args).toEqual({ enabled: false, bitPerfect: false }));
    expect(shell.names()).not.toContain("set_oxe_dsp_preset_cmd"); // the engine's device profile is left alone at start

    act(() => store.setVolume(0.5));
    act(() => store.setVolume(0.55));
    await act(async () => void (await vi.advanceTimersByTimeAsync(500)));
    await waitFor(() => expect(stored.volume).toBe(0.55));
    expect(shell.calls.filter((c) => c.cmd === "save_app_preferences_cmd")).toHaveLength(1);

    act(() => void store.update({ oxeEnabled: true, spatialAudioEnabled: true, oxeDspPreset: "studio_dry" }));
    await waitFor(() => expect(shell.calls.filter((c) => c.cmd === "set_oxe_spatial_cmd").at(-1)?.args).toEqual({ enabled: true, bitPerfect: false }));
    expect(shell.calls.filter((c) => c.cmd === "set_oxe_dsp_preset_cmd").at(-1)?.args).toEqual({ preset: "studio_dry" });

    act(() => shell.push("ingest-rule-eq", { eqPreset: "bass" }));
    expect(store.get()).toMatchObject({ eqEnabled: true, eqPreset: "bass" });
    vi.useRealTimers();
  });

  it("keeps a volume moved while the previous one is being saved, and saves it too", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let stored = prefs(0.3);
    const shell = installFakeShell({
      get_app_preferences_cmd: () => stored,
      save_app_preferences_cmd: (a) => {
        stored = prefs((a as { input: { volume: number } }).input.volume);
        return null;
      },
      set_oxe_dsp_preset_cmd: () => null,
      set_oxe_spatial_cmd: () => null,
    });
    const store = new SoundSettingsStore(new MemoryStorage());
    render(
      <PreferencesProvider>
        <SoundSync store={store} />
      </PreferencesProvider>,
    );
    await waitFor(() => expect(store.get().volume).toBe(0.3));
    act(() => store.setVolume(0.5));
    act(() => {
      vi.advanceTimersByTime(400); // the save of 0.5 starts
      store.setVolume(0.7); // and the slider moves on before its answer
    });
    await act(async () => void (await vi.advanceTimersByTimeAsync(50)));
    expect(store.get().volume).toBe(0.7);
    await act(async () => void (await vi.advanceTimersByTimeAsync(500)));
    await waitFor(() => expect(stored.volume).toBe(0.7));
    expect(store.get().volume).toBe(0.7);
    expect(shell.calls.filter((c) => c.cmd === "save_app_preferences_cmd").map((c) => c.args)).toEqual([
      { input: { volume: 0.5 } },
      { input: { volume: 0.7 } },
    ]);
    vi.useRealTimers();
  });

  it("changes the settings from the view", () => {
    const store = new SoundSettingsStore(new MemoryStorage());
    render(<SoundSettingsSection store={store} />);
    expect(screen.queryByText(ENGINE_OFF_HINT.es)).toBeNull();
    // Off, the switch says what the page's own player lacks.
    fireEvent.click(screen.getByTestId("sound-oxe"));
    expect(store.get().oxeEnabled).toBe(false);
    expect(screen.getByText(ENGINE_OFF_HINT.es)).toBeTruthy();
    fireEvent.click(screen.getByTestId("sound-oxe"));
    fireEvent.change(screen.getByTestId("sound-eq-preset"), { target: { value: "warm" } });
    fireEvent.change(screen.getByTestId("sound-band-0"), { target: { value: "-4" } });
    fireEvent.change(screen.getByTestId("sound-crossfade-ms"), { target: { value: "1500" } });
    fireEvent.click(screen.getByTestId("sound-enhance-max"));
    fireEvent.change(screen.getByTestId("sound-loudness"), { target: { value: "streaming" } });
    fireEvent.click(screen.getByTestId("sound-replaygain-mode-track"));
    fireEvent.click(screen.getByTestId("sound-smart-crossfade"));
    fireEvent.click(screen.getByTestId("sound-smart-shuffle"));
    fireEvent.click(screen.getByTestId("sound-focus-mode"));
    expect(store.get()).toMatchObject({
      oxeEnabled: true,
      eqEnabled: true,
      eqPreset: "custom",
      eqGains: [-4, 1, 1, 0, 0, -1, 0, 0, 1, 1],
      crossfadeMs: 1500,
      vornixEnhanceMode: "max",
      loudnessPreset: "streaming",
      replaygainMode: "track",
      smartCrossfadeEnabled: true,
      labNewAlgorithms: true,
      focusModeEnabled: true,
      partyEnabled: false,
      gameModeEnabled: false,
    });
    expect(screen.getByText("Nivel tipo Spotify/Apple — más loudness, menos sorpresas")).toBeTruthy();
  });
});
