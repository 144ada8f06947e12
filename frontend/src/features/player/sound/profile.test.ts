import { describe, expect, it } from "vitest";
import type { Track } from "../../../shared/tracks";
import {
  autoEq,
  containerOf,
  engineSoundProfile,
  estimateSourceQuality,
  isTikTokTrack,
  playbackRoute,
  profileNeedsProcessing,
  soundProfile,
  type SoundProfileArg,
} from "./profile";
import { DEFAULT_SOUND_SETTINGS, type SoundSettings } from "./settings";
import { track } from "./testing/tracks";

const settings = (over: Partial<SoundSettings> = {}): SoundSettings => ({ ...DEFAULT_SOUND_SETTINGS, ...over });
const mp3Loud = (over: Partial<Track> = {}) =>
  track({ file_path: "/m/a.mp3", format: "mp3", bitrate: 128, replaygain_lufs: -7, replaygain_track_peak: 1.0, ...over });

describe("container and short-video guard", () => {
  it("maps paths and formats to containers and engine support", () => {
    const cases: [string, string | null, string, string][] = [
      ["/m/a.MP3", null, "mp3", "native"],
      ["/m/a.flac?x=1#y", null, "flac", "native"],
      ["/m/a.ogg", "flac", "ogg", "native"],
      ["/m/a.opus", null, "opus", "native"],
      ["/m/a.webm", null, "webm", "native"],
      ["/m/a.wma", null, "wma", "native"],
      ["/m/noext", "M4A", "m4a", "native"],
      ["/m/a.wave", null, "wav", "native"],
      ["/m/a.aif", null, "aiff", "native"],
      ["/m/v.mkv", null, "mkv", "native"],
      ["/m/a.mka", null, "mkv", "native"],
      ["/m/a.wv", null, "wv", "native"],
      ["/m/a.APE", null, "ape", "native"],
      ["/m/a.tta", null, "tta", "native"],
      ["/m/list.m3u8", null, "hls", "unsupported"],
      ["/m/v.m2ts", null, "mpegts", "unsupported"],
      ["/m/x.y.unknown", null, "unknown", "unsupported"],
      ["C:\\música\\a.alac", null, "alac", "native"],
      ["  HTTPS://host/a.mp3", "mp3", "unknown", "network"],
      ["blob:http://x/1", null, "unknown", "network"],
      ["rtsp://cam/1", null, "unknown", "network"],
    ];
    for (const [path, format, container, support] of cases) {
      expect(containerOf(path, format), path).toEqual({ container, support });
    }
  });

  it("recognises TikTok tracks by album, link host and folder", () => {
    const cases: [Partial<Track>, boolean][] = [
      [{ album: "TikTok" }, true],
      [{ album: "tiktok" }, false],
      [{ source_url: "https://www.tiktok.com/@u/video/1" }, true],
      [{ source_url: "https://VM.TIKTOK.COM/abc" }, true],
      [{ source_url: "https://vt.tiktok.com/abc" }, true],
      [{ source_url: "https://tiktok.com.evil.example/x" }, false],
      [{ file_path: "/home/u/Music/TikTok/a.mp4" }, true],
      [{ file_path: "C:\\Music\\tiktok\\a.mp4" }, true],
      [{ file_path: "/home/u/Music/tiktoks/a.mp4" }, false],
    ];
    for (const [over, want] of cases) expect(isTikTokTrack(track(over)), JSON.stringify(over)).toBe(want);
  });
});

describe("source quality estimate", () => {
  it("rates the source, notes and limiter", () => {
    interface Case {
      over: Partial<Track>;
      quality: string;
      profile: string;
      limiter: string;
      notes: string[];
    }
    const cases: Case[] = [
      { over: {}, quality: "excellent", profile: "clean", limiter: "off", notes: [] },
      { over: { format: "mp3", bitrate: 128, replaygain_lufs: -7, replaygain_track_peak: 1.0 }, quality: "compressed", profile: "ultra", limiter: "standard", notes: ["true peak alto", "muy loud"] },
      { over: { format: "mp3", bitrate: 320 }, quality: "good", profile: "enhanced", limiter: "light", notes: [] },
      { over: { format: "opus", bitrate: 160 }, quality: "excellent", profile: "clean", limiter: "off", notes: [] },
      { over: { format: "opus", bitrate: 0 }, quality: "compressed", profile: "enhanced", limiter: "light", notes: [] },
      { over: { format: "aac", bitrate: 192 }, quality: "good", profile: "enhanced", limiter: "light", notes: [] },
      { over: { format: "mp3", bitrate: 64 }, quality: "low", profile: "enhanced", limiter: "light", notes: ["bitrate bajo"] },
      { over: { format: "mp3", bitrate: 64, replaygain_lufs: -19 }, quality: "low", profile: "ultra", limiter: "standard", notes: ["bitrate bajo"] },
      { over: { format: "flac", replaygain_lufs: -25 }, quality: "excellent", profile: "enhanced", limiter: "light", notes: ["pista quieta"] },
      // a true peak of -0.5 dB asks for protection even on a clean-sounding source
      { over: { format: "flac", replaygain_lufs: -14, replaygain_track_peak: 10 ** (-0.5 / 20) }, quality: "excellent", profile: "clean", limiter: "standard", notes: [] },
      // narrow range: loudness and peak less than 6 dB apart
      { over: { format: "flac", replaygain_lufs: -9, replaygain_track_peak: 10 ** (-4 / 20) }, quality: "excellent", profile: "enhanced", limiter: "light", notes: [] },
      { over: { format: null }, quality: "good", profile: "enhanced", limiter: "light", notes: [] },
    ];
    for (const c of cases) {
      const q = estimateSourceQuality(track(c.over));
      expect([q.sourceQuality, q.dspProfile, q.limiterStrength, q.notes], JSON.stringify(c.over)).toEqual([c.quality, c.profile, c.limiter, c.notes]);
    }
  });

  it("writes the label, detail and flags", () => {
    const q = estimateSourceQuality(mp3Loud({ sample_rate: 44100, channels: 2 }));
    expect(q.label).toBe("Compressed Source");
    expect(q.detail).toBe("MP3 · 128 kbps · 44 kHz");
    expect(q.truePeakDb).toBeCloseTo(0, 9);
    expect(q.dynamicRangeEst).toBeCloseTo(7, 9);
    expect(q.processingFlags).toEqual({ smartEq: true, loudnessMatch: true, truePeakProtection: true });
    expect(estimateSourceQuality(track({ sample_rate: 96000 })).detail).toBe("FLAC · 96 kHz");
    expect(estimateSourceQuality(track()).label).toBe("Excellent Source");
  });
});

describe("automatic equaliser", () => {
  it("shapes by loudness, peak and bitrate, scaled by the mode and held to -3..+2", () => {
    const k = 0.65; // "enhanced" on an "ultra" profile
    const want = [0, -1.2, -1.6, -0.8, -1, 0, 0, 0, -1.2, -1.5].map((v) => v * k);
    const got = autoEq(mp3Loud(), "enhanced");
    got.forEach((v, i) => expect(v, `band ${i + 1}`).toBeCloseTo(want[i]!, 9));
    expect(autoEq(mp3Loud(), "original")).toEqual(Array(10).fill(0));
    expect(autoEq(track(), "max")).toEqual(Array(10).fill(0)); // clean
    expect(autoEq(null, "max")).toEqual(Array(10).fill(0));
    // quiet, low-bitrate mp3 in "max": ultra, missing peak gives the presence lift
    const quiet = autoEq(track({ format: "mp3", bitrate: 128, replaygain_lufs: -19, file_path: "/m/q.mp3" }), "max");
    expect(quiet).toEqual([0, 0, 0, -0.8, -1, 0.8, 1, 0.6, -1.2, -1.5]);
    // a peak above -0.8 dB on a moderately loud source: the gentler low cut, at 0.75 off an "ultra" profile
    const peak = autoEq(track({ format: "mp3", bitrate: 256, replaygain_lufs: -12, replaygain_track_peak: 10 ** (-0.6 / 20) }), "max");
    expect(peak.slice(1, 3).map((v) => +v.toFixed(6))).toEqual([-0.45, -0.675]);
  });
});

describe("sound profile", () => {
  it("scales the user's equaliser by the mode and holds it to +2", () => {
    const s = settings({ eqEnabled: true, eqGains: [6, 0, 0, 0, 0, 0, 0, 0, 0, 0] });
    const p = soundProfile(track(), s);
    expect(p.eqEnabled).toBe(true);
    expect(p.eqGains[0]).toBe(2);
    const unclamped = soundProfile(track(), settings({ eqEnabled: true, eqGains: [-3, 0, 0, 0, 0, 0, 0, 0, 0, 0] }));
    expect(unclamped.eqGains[0]).toBeCloseTo(-1.95, 9);
    expect(p.autoEqActive).toBe(false);
  });

  it("gives TikTok, bit-perfect and original their flat forms", () => {
    const tiktok = soundProfile(track({ album: "TikTok" }), settings({ eqEnabled: true, eqGains: Array(10).fill(3), volumeBoost: 2 }));
    expect(tiktok).toMatchObject({ bitPerfect: true, replaygainEnabled: false, eqEnabled: false, volumeBoost: 1, limiterStrength: "off", dspProfile: "none" });
    const bp = soundProfile(mp3Loud(), settings({ bitPerfectMode: true, replaygainEnabled: false }));
    expect(bp).toMatchObject({ bitPerfect: true, replaygainEnabled: false, eqEnabled: false, dspProfile: "none" });
    const original = soundProfile(mp3Loud(), settings({ vornixEnhanceMode: "original", eqEnabled: true, eqBassBoost: 6 }));
    expect(original).toMatchObject({ bitPerfect: false, replaygainEnabled: true, eqEnabled: false, bassBoost: 0, limiterStrength: "off" });
    expect(profileNeedsProcessing(original)).toBe(false);
  });

  it("derives bass, preamp, boost and limiter from mode and profile", () => {
    interface Case {
      name: string;
      t: Track;
      s: Partial<SoundSettings>;
      bass: number;
      boost: number;
      limiter: string;
    }
    const cases: Case[] = [
      { name: "clean keeps no bass", t: track(), s: { eqBassBoost: 6, volumeBoost: 2 }, bass: 0, boost: 1.65, limiter: "off" },
      { name: "ultra enhanced", t: mp3Loud(), s: { eqBassBoost: 6, volumeBoost: 2 }, bass: 6 * 0.65, boost: 1.65, limiter: "standard" },
      { name: "enhanced profile in max", t: track({ format: "mp3", bitrate: 320 }), s: { vornixEnhanceMode: "max", eqBassBoost: 6, volumeBoost: 2 }, bass: 6 * 0.7, boost: 2, limiter: "light" },
      { name: "clean in max gets a light limiter", t: track(), s: { vornixEnhanceMode: "max", volumeBoost: 3 }, bass: 0, boost: 3, limiter: "light" },
    ];
    for (const c of cases) {
      const p = soundProfile(c.t, settings(c.s));
      expect(p.bassBoost, c.name).toBeCloseTo(c.bass, 9);
      expect(p.volumeBoost, c.name).toBeCloseTo(c.boost, 9);
      expect(p.limiterStrength, c.name).toBe(c.limiter);
      expect(p.truePeakCeilingDb).toBe(-1);
    }
    expect(soundProfile(null, settings({ vornixEnhanceMode: "max" })).limiterStrength).toBe("standard");
    expect(soundProfile(null, settings()).limiterStrength).toBe("light");
  });
});

describe("playback route", () => {
  it("picks engine, reason and path by the first rule that holds", () => {
    interface Case {
      name: string;
      t: Track;
      s: Partial<SoundSettings>;
      want: [string, string, string, boolean];
    }
    const eq = { eqEnabled: true, eqGains: Array(10).fill(1) };
    const off = { oxeEnabled: false };
    const cases: Case[] = [
      { name: "flac, the defaults", t: track(), s: {}, want: ["oxe", "oxe_native", "none", false] },
      { name: "flac with eq: processed on the engine", t: track(), s: eq, want: ["oxe", "oxe_native", "oxe-dsp", false] },
      { name: "flac with eq, spatial", t: track(), s: { ...eq, spatialAudioEnabled: true }, want: ["oxe", "spatial_native", "oxe-dsp", true] },
      { name: "spatial without processing", t: track(), s: { spatialAudioEnabled: true }, want: ["oxe", "spatial_native", "none", true] },
      { name: "spatial off under bit-perfect", t: track(), s: { spatialAudioEnabled: true, bitPerfectMode: true }, want: ["oxe", "oxe_native", "none", false] },
      { name: "ogg, lossy: the engine's processing", t: track({ file_path: "/m/a.ogg", format: "ogg" }), s: {}, want: ["oxe", "oxe_native", "oxe-dsp", false] },
      { name: "mp3, loud, the defaults (limiter)", t: mp3Loud(), s: {}, want: ["oxe", "oxe_native", "oxe-dsp", false] },
      { name: "mp3 with bass, boost and preamp", t: mp3Loud(), s: { eqBassBoost: 4, volumeBoost: 2, eqPreamp: 3 }, want: ["oxe", "oxe_native", "oxe-dsp", false] },
      { name: "mp3, bit-perfect", t: mp3Loud(), s: { bitPerfectMode: true }, want: ["oxe", "oxe_native", "none", false] },
      { name: "ogg, original mode", t: track({ file_path: "/m/a.ogg", format: "ogg" }), s: { vornixEnhanceMode: "original" }, want: ["oxe", "oxe_native", "none", false] },
      { name: "gapless off changes nothing", t: mp3Loud(), s: { gaplessPlayback: false }, want: ["oxe", "oxe_native", "oxe-dsp", false] },
      { name: "playlist", t: track({ file_path: "/m/a.m3u8", format: null }), s: {}, want: ["html", "unsupported_container", "webaudio", false] },
      { name: "stream", t: track({ file_path: "https://x/s", format: null }), s: {}, want: ["html", "network_stream", "webaudio", false] },
      { name: "missing file", t: track({ file_missing: true }), s: {}, want: ["html", "file_missing", "none", false] },
      { name: "tiktok: the engine, untouched", t: track({ album: "TikTok", file_path: "/m/t.mp4", format: "mp4" }), s: {}, want: ["oxe", "tiktok_guard", "none", false] },
      { name: "tiktok with the listener's eq", t: track({ album: "TikTok", file_path: "/m/t.mp4", format: "mp4" }), s: eq, want: ["oxe", "tiktok_guard", "none", false] },
      { name: "tiktok, engine off", t: track({ album: "TikTok", file_path: "/m/t.mp4", format: "mp4" }), s: off, want: ["html", "oxe_disabled", "none", false] },
      { name: "engine off", t: track(), s: off, want: ["html", "oxe_disabled", "none", false] },
      { name: "engine off, lossy", t: mp3Loud(), s: off, want: ["html", "oxe_disabled", "webaudio", false] },
      { name: "engine off, spatial asked", t: track(), s: { ...off, spatialAudioEnabled: true }, want: ["html", "oxe_disabled", "none", false] },
      { name: "engine off, stream", t: track({ file_path: "https://x/s", format: null }), s: off, want: ["html", "network_stream", "webaudio", false] },
    ];
    for (const c of cases) {
      const r = playbackRoute(c.t, settings(c.s));
      expect([r.engine, r.reason, r.eqPath, r.spatialEffective], c.name).toEqual(c.want);
    }
  });

  it("the engine is on by default", () => {
    expect(DEFAULT_SOUND_SETTINGS.oxeEnabled).toBe(true);
  });

  it("never processes a TikTok track", () => {
    for (const s of [settings(), settings({ spatialAudioEnabled: true }), settings({ eqEnabled: true, eqGains: Array(10).fill(4), vornixEnhanceMode: "max" })]) {
      const t = track({ album: "TikTok" });
      const r = playbackRoute(t, s);
      expect([r.engine, r.eqPath]).toEqual(["oxe", "none"]);
      expect(engineSoundProfile(soundProfile(t, s))).toBeNull();
    }
  });
});

describe("the engine's sound profile", () => {
  it("carries the profile's processing, or none", () => {
    interface Case {
      name: string;
      t: Track;
      s: Partial<SoundSettings>;
      want: SoundProfileArg | null;
    }
    const zeros = Array(10).fill(0);
    const near = (want: SoundProfileArg | null, got: SoundProfileArg | null, name: string) => {
      if (want === null || got === null) return expect(got, name).toEqual(want);
      expect({ ...got, eqGainsDb: [] }, name).toEqual({ ...want, eqGainsDb: [] });
      expect(got.eqGainsDb, name).toHaveLength(10);
      got.eqGainsDb.forEach((g, i) => expect(g, `${name}, band ${i + 1}`).toBeCloseTo(want.eqGainsDb[i]!, 6));
    };
    const base = { preampDb: 0, bassBoostDb: 0, ceilingDb: -1, volumeBoost: 1 };
    // The loud mp3 at 128 kbps: "ultra", limiter "standard"; its automatic offsets at k = 0.65 ("enhanced") and 1 ("max").
    const autoUltra = [0, -1.2, -1.6, -0.8, -1, 0, 0, 0, -1.2, -1.5];
    const cases: Case[] = [
      { name: "clean flac, defaults: nothing to do", t: track(), s: {}, want: null },
      { name: "loud mp3, enhanced: automatic eq", t: mp3Loud(), s: {}, want: { ...base, eqGainsDb: autoUltra.map((d) => d * 0.65), limiter: "standard" } },
      { name: "loud mp3, max: full automatic eq", t: mp3Loud(), s: { vornixEnhanceMode: "max" }, want: { ...base, eqGainsDb: autoUltra, limiter: "standard" } },
      { name: "loud mp3, bit-perfect", t: mp3Loud(), s: { bitPerfectMode: true }, want: null },
      { name: "loud mp3, original", t: mp3Loud(), s: { vornixEnhanceMode: "original" }, want: null },
      { name: "tiktok", t: mp3Loud({ album: "TikTok" }), s: { vornixEnhanceMode: "max", eqEnabled: true, eqGains: Array(10).fill(5) }, want: null },
      {
        name: "clean flac, user eq +6 on the lowest band, enhanced: scaled then held",
        t: track(),
        s: { eqEnabled: true, eqGains: [6, -2, 0, 0, 0, 0, 0, 0, 0, 0] },
        want: { ...base, eqGainsDb: [2, -1.3, 0, 0, 0, 0, 0, 0, 0, 0], limiter: "off" },
      },
      {
        name: "clean flac, user eq off, bass 6 in max: clean shapes nothing, the boost stays",
        t: track(),
        s: { vornixEnhanceMode: "max", eqBassBoost: 6, volumeBoost: 2 },
        want: { ...base, eqGainsDb: zeros, limiter: "light", volumeBoost: 2 },
      },
      {
        name: "loud mp3, max, bass 12 and preamp -6: bass held at 8",
        t: mp3Loud(),
        s: { vornixEnhanceMode: "max", eqBassBoost: 12, eqPreamp: -6 },
        want: { ...base, eqGainsDb: autoUltra, limiter: "standard", bassBoostDb: 8, preampDb: -6 },
      },
      {
        name: "enhanced mp3 at 256 kbps, bass 10: 10 x 0.65 x 0.7",
        t: track({ file_path: "/m/b.mp3", format: "mp3", bitrate: 256 }),
        s: { eqBassBoost: 10 },
        want: { ...base, eqGainsDb: zeros, limiter: "light", bassBoostDb: 10 * 0.65 * 0.7 },
      },
    ];
    for (const c of cases) near(c.want, engineSoundProfile(soundProfile(c.t, settings(c.s))), c.name);
  });
});
