import { describe, expect, it } from "vitest";
import { bandLabel, limitingPeak, loudnessTarget, replayGainCorrection, trackGain } from "./gain";
import { track } from "./testing/tracks";

describe("ReplayGain correction and peak", () => {
  it("takes loudness before gain, the album's before the track's in album mode", () => {
    interface Case {
      name: string;
      over: Parameters<typeof track>[0];
      mode: "album" | "track";
      want: number | null;
    }
    const cases: Case[] = [
      { name: "album loudness", over: { replaygain_album_lufs: -12, replaygain_lufs: -10 }, mode: "album", want: -6 },
      { name: "track mode ignores album loudness", over: { replaygain_album_lufs: -12, replaygain_lufs: -10 }, mode: "track", want: -8 },
      { name: "track loudness beats album gain", over: { replaygain_lufs: -20, replaygain_album_gain_db: 5 }, mode: "album", want: 2 },
      { name: "album gain", over: { replaygain_album_gain_db: 3, replaygain_track_gain_db: 1 }, mode: "album", want: 3 },
      { name: "track gain in track mode", over: { replaygain_album_gain_db: 3, replaygain_track_gain_db: 1 }, mode: "track", want: 1 },
      { name: "nothing", over: {}, mode: "album", want: null },
    ];
    for (const c of cases) {
      expect(replayGainCorrection(track(c.over), c.mode, -18), c.name).toBe(c.want);
    }
  });

  it("limits by the mode's peak first, at least 0.0001, 1 without any", () => {
    const both = track({ replaygain_album_peak: 0.9, replaygain_track_peak: 0.5 });
    expect(limitingPeak(both, "album")).toBe(0.9);
    expect(limitingPeak(both, "track")).toBe(0.5);
    expect(limitingPeak(track({ replaygain_track_peak: 0.7 }), "album")).toBe(0.7);
    expect(limitingPeak(track({ replaygain_album_peak: 0.6 }), "track")).toBe(0.6);
    expect(limitingPeak(track(), "album")).toBe(1);
    expect(limitingPeak(track({ replaygain_track_peak: 0 }), "track")).toBe(0.0001);
  });
});

describe("track gain", () => {
  const rg = { replaygain: true, bitPerfect: false };
  it("follows the loudness presets, the peak limit and the bounds", () => {
    interface Case {
      name: string;
      over: Parameters<typeof track>[0];
      volume: number;
      opts: Parameters<typeof trackGain>[2];
      want: number;
    }
    const quiet = { replaygain_lufs: -30, replaygain_track_peak: 0.05 };
    const cases: Case[] = [
      {
        name: "album correction -6 dB",
        over: { replaygain_album_lufs: -12, replaygain_album_peak: 0.9 },
        volume: 0.85,
        opts: { ...rg, mode: "album", loudnessPreset: "replaygain" },
        want: 0.85 * 10 ** (-6 / 20),
      },
      {
        name: "+12 dB held by the peak",
        over: { replaygain_lufs: -30, replaygain_track_peak: 0.5 },
        volume: 1,
        opts: { ...rg, mode: "track", loudnessPreset: "replaygain" },
        want: 2,
      },
      { name: "ceiling of 4", over: quiet, volume: 1, opts: { ...rg, mode: "track", loudnessPreset: "streaming" }, want: 4 },
      { name: "bit-perfect is the volume alone", over: quiet, volume: 0.5, opts: { replaygain: true, bitPerfect: true }, want: 0.5 },
      { name: "ReplayGain off", over: quiet, volume: 0.5, opts: { replaygain: false, bitPerfect: false }, want: 0.5 },
      { name: "volume held to 0..1", over: {}, volume: 1.7, opts: rg, want: 1 },
      { name: "negative volume", over: {}, volume: -1, opts: rg, want: 0 },
      { name: "fade level", over: {}, volume: 0.8, opts: { ...rg, fade: 0.25 }, want: 0.2 },
      { name: "explicit target beats the preset", over: { replaygain_lufs: -20 }, volume: 0.5, opts: { ...rg, mode: "track", targetLufs: -23, loudnessPreset: "streaming" }, want: 0.5 * 10 ** (-3 / 20) },
      { name: "unknown preset is -18", over: { replaygain_lufs: -18 }, volume: 0.6, opts: { ...rg, loudnessPreset: "loudest" }, want: 0.6 },
    ];
    for (const c of cases) expect(trackGain(track(c.over), c.volume, c.opts), c.name).toBeCloseTo(c.want, 6);
    expect(trackGain(null, 0.7, rg)).toBe(0.7);
  });

  it("plays ebu 5 dB quieter and streaming 4 dB louder than replaygain", () => {
    const t = track({ replaygain_lufs: -18 });
    const at = (preset: string) => trackGain(t, 0.5, { ...rg, mode: "track", loudnessPreset: preset });
    expect(20 * Math.log10(at("ebu") / at("replaygain"))).toBeCloseTo(-5, 6);
    expect(20 * Math.log10(at("streaming") / at("replaygain"))).toBeCloseTo(4, 6);
    expect(loudnessTarget("ebu")).toBe(-23);
  });

  it("labels bands with k for thousands", () => {
    expect([32, 500, 1000, 16000].map(bandLabel)).toEqual(["32", "500", "1k", "16k"]);
  });
});
