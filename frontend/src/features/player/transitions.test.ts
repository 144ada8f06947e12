import { describe, expect, it } from "vitest";
import { track } from "./testTracks";
import {
  DEFAULT_TRANSITIONS,
  EngineStatusHolder,
  decideCrossfade,
  decodePlaybackDelta,
  fadeLevel,
  isOlderSequence,
  nativeVerdict,
  planHandAhead,
  readTransitions,
  webFadeMs,
  type CrossfadeInput,
  type HandAheadInput,
} from "./transitions";

function input(over: Partial<CrossfadeInput>): CrossfadeInput {
  return {
    settings: DEFAULT_TRANSITIONS,
    crossfading: false,
    triggered: false,
    repeat: "off",
    positionSecs: 199.8,
    durationSecs: 200,
    current: track("cur"),
    next: track("nxt"),
    currentIsTikTok: false,
    nextIsTikTok: false,
    nextPlaysNative: true,
    ...over,
  };
}

describe("crossfade decision", () => {
  const smart = { ...DEFAULT_TRANSITIONS, smartCrossfadeEnabled: true };
  const cases: { name: string; over: Partial<CrossfadeInput>; want: { startSecs: number; fadeMs: number; endSecs: number } | null }[] = [
    { name: "defaults: 0.2 s left of 200 s starts at 0", over: {}, want: { startSecs: 0, fadeMs: 280, endSecs: 200 } },
    { name: "just within the fade", over: { positionSecs: 199.73 }, want: { startSecs: 0, fadeMs: 280, endSecs: 200 } },
    { name: "more than the fade left", over: { positionSecs: 199.5 }, want: null },
    { name: "0.05 s or less left", over: { positionSecs: 199.96 }, want: null },
    { name: "repeat one never fades", over: { repeat: "one" }, want: null },
    { name: "a TikTok track before", over: { currentIsTikTok: true }, want: null },
    { name: "a TikTok track after", over: { nextIsTikTok: true }, want: null },
    { name: "crossfade 0 ms", over: { settings: { ...DEFAULT_TRANSITIONS, crossfadeMs: 0 } }, want: null },
    { name: "a track shorter than the fade", over: { durationSecs: 0.2, positionSecs: 0.1 }, want: null },
    { name: "no next entry", over: { next: null }, want: null },
    { name: "already triggered", over: { triggered: true }, want: null },
    { name: "a fade running", over: { crossfading: true }, want: null },
    { name: "gapless off", over: { settings: { ...DEFAULT_TRANSITIONS, gaplessPlayback: false } }, want: null },
    { name: "next not playable natively", over: { nextPlaysNative: false }, want: null },
    { name: "unknown duration", over: { durationSecs: 0 }, want: null },
    // Planned ahead, the fade is still due 0.28 s before the end: the plan says where that end lies.
    { name: "planned 1.5 s ahead: 1.7 s left", over: { positionSecs: 198.3, aheadSecs: 1.5 }, want: { startSecs: 0, fadeMs: 280, endSecs: 200 } },
    { name: "planned 1.5 s ahead: 1.8 s left is too early", over: { positionSecs: 198.2, aheadSecs: 1.5 }, want: null },
    { name: "planned ahead: 0.05 s or less left", over: { positionSecs: 199.96, aheadSecs: 1.5 }, want: null },
    {
      name: "smart: a 3 s tail trim starts the fade about 3.28 s before the end, the lead trim 1.5 s",
      over: { settings: smart, positionSecs: 196.75, current: track("c", { tail_trim_secs: 3 }), next: track("n", { lead_trim_secs: 1.5 }) },
      want: { startSecs: 1.5, fadeMs: 280, endSecs: 197 },
    },
    {
      name: "smart: 3.5 s before the end is too early",
      over: { settings: smart, positionSecs: 196.5, current: track("c", { tail_trim_secs: 3 }) },
      want: null,
    },
    {
      name: "smart off: trims are ignored",
      over: { positionSecs: 196.75, current: track("c", { tail_trim_secs: 3 }), next: track("n", { lead_trim_secs: 1.5 }) },
      want: null,
    },
    {
      name: "smart on a TikTok track ignores its trims",
      over: { settings: smart, nextIsTikTok: false, currentIsTikTok: false, next: track("n", { lead_trim_secs: -2 }) },
      want: { startSecs: 0, fadeMs: 280, endSecs: 200 },
    },
  ];
  it.each(cases)("$name", ({ over, want }) => {
    expect(decideCrossfade(input(over))).toEqual(want);
  });

  it("on the native route nothing is decided near the end: the track plays to its last sample", () => {
    // The engine joins (or fades into) the track handed ahead at its end: only a stop of the engine's ends a track.
    const playing = { position: 199.9, duration: 200, active: true, crossfading: false, gain: 1 };
    expect(nativeVerdict(playing, 199.9, 200, true)).toBeNull();
    expect(nativeVerdict({ ...playing, active: false, position: 200 }, 200, 200, true)).toBe("ended");
    expect(nativeVerdict({ ...playing, active: false, position: 40 }, 40, 200, true)).toBe("stopped");
    expect(nativeVerdict({ ...playing, active: false, position: 40 }, 40, 200, false)).toBeNull();
    expect(nativeVerdict(null, 199.9, 200, true)).toBeNull();
  });

  it("settings are read within their bounds", () => {
    expect(readTransitions({ crossfadeMs: 99_999, crossfadeEnabled: "yes" })).toEqual({ ...DEFAULT_TRANSITIONS, crossfadeMs: 10_000 });
    expect(readTransitions({ crossfadeMs: -3 }).crossfadeMs).toBe(0);
    expect(readTransitions(null)).toEqual(DEFAULT_TRANSITIONS);
  });

  it("web fade length and level; native end", () => {
    expect(webFadeMs(DEFAULT_TRANSITIONS, null)).toBe(280);
    expect(webFadeMs({ ...DEFAULT_TRANSITIONS, crossfadeMs: 50 }, null)).toBe(120);
    expect(webFadeMs(DEFAULT_TRANSITIONS, 4000)).toBe(4000);
    expect(fadeLevel(140, 280)).toBeCloseTo(0.5);
    expect(fadeLevel(900, 280)).toBe(1);
  });
});

describe("what the native route hands ahead", () => {
  const smart = { ...DEFAULT_TRANSITIONS, smartCrossfadeEnabled: true };
  function plan(over: Partial<HandAheadInput>) {
    return planHandAhead({
      settings: DEFAULT_TRANSITIONS,
      repeat: "off",
      durationSecs: 200,
      current: track("cur"),
      next: track("nxt"),
      currentIsTikTok: false,
      nextIsTikTok: false,
      nextPlaysNative: true,
      ...over,
    });
  }
  const gapless = { fadeMs: 0, startSecs: 0, endSecs: null };
  it.each([
    { name: "defaults: the 280 ms crossfade", over: {}, want: { fadeMs: 280, startSecs: 0, endSecs: null } },
    { name: "crossfade off: gapless", over: { settings: { ...DEFAULT_TRANSITIONS, crossfadeEnabled: false } }, want: gapless },
    { name: "crossfade 0 ms: gapless", over: { settings: { ...DEFAULT_TRANSITIONS, crossfadeMs: 0 } }, want: gapless },
    { name: "repeat one: the track joins itself without a fade", over: { repeat: "one" as const }, want: gapless },
    { name: "a TikTok track on either side: gapless", over: { nextIsTikTok: true }, want: gapless },
    { name: "a track shorter than the fade: gapless", over: { durationSecs: 0.2 }, want: gapless },
    { name: "a length not known yet still fades", over: { durationSecs: 0 }, want: { fadeMs: 280, startSecs: 0, endSecs: null } },
    { name: "gapless playback off: nothing", over: { settings: { ...DEFAULT_TRANSITIONS, gaplessPlayback: false } }, want: null },
    { name: "no next entry: nothing", over: { next: null }, want: null },
    { name: "the next track on the page's route: nothing", over: { nextPlaysNative: false }, want: null },
    {
      name: "smart: the fade ends at the tail trim and the next track starts at its lead trim",
      over: { settings: smart, current: track("c", { tail_trim_secs: 3 }), next: track("n", { lead_trim_secs: 1.5 }) },
      want: { fadeMs: 280, startSecs: 1.5, endSecs: 197 },
    },
  ])("$name", ({ over, want }) => {
    expect(plan(over)).toEqual(want);
  });
});

describe("engine status from deltas", () => {
  it.each([
    { seq: 5, last: 4, older: false },
    { seq: 4, last: 5, older: true },
    { seq: 0, last: 0xffffffff, older: false },
    { seq: 0xfffffffe, last: 1, older: true },
    { seq: 7, last: 7, older: false },
  ])("sequence $seq after $last: older $older", ({ seq, last, older }) => {
    expect(isOlderSequence(seq, last)).toBe(older);
  });

  it("a delta changes only its fields; an older one never moves the position back; 2.5 s of freshness", () => {
    const h = new EngineStatusHolder();
    h.seed({ position: 10, duration: 200, active: true, crossfading: false, gain: 0.8 }, 0);
    expect(h.apply(41, { position: 12 }, 100)).toBe(true);
    expect(h.current(100)).toEqual({ position: 12, duration: 200, active: true, crossfading: false, gain: 0.8 });
    expect(h.apply(40, { position: 11 }, 200)).toBe(false);
    expect(h.positionAt(600)).toBeCloseTo(12.5);
    expect(h.apply(41 + 2_147_483_647, { position: 13 }, 700)).toBe(true); // half the circle ahead still counts as newer
    expect(h.current(700 + 2501)).toBeNull();
    h.apply(1, { active: false }, 5000);
    expect(h.positionAt(6000)).toBe(13);
  });

  it.each([
    { what: "the position before the command", delta: { position: 95 }, at: 200, stopIsNews: false, taken: false },
    { what: "a stop, when a stop may be from before", delta: { position: 94.1, active: false }, at: 200, stopIsNews: false, taken: false },
    { what: "a stop, when a stop is news", delta: { position: 94.1, active: false }, at: 200, stopIsNews: true, taken: true },
    { what: "a report without a position", delta: { gain: 0.5 }, at: 200, stopIsNews: false, taken: false },
    { what: "where the command put the track", delta: { position: 30 }, at: 200, stopIsNews: false, taken: true },
    { what: "moved on by the time since", delta: { position: 32.5 }, at: 2000, stopIsNews: false, taken: true },
    { what: "further on than the time since allows", delta: { position: 33.5 }, at: 2000, stopIsNews: false, taken: false },
  ])("an expected move to 30 s takes $what: $taken", ({ delta, at, stopIsNews, taken }) => {
    const h = new EngineStatusHolder();
    h.seed({ position: 94, duration: 100, active: true, crossfading: false, gain: 0.8 }, 0);
    h.expect({ position: 30, duration: 100, active: true, crossfading: false, gain: 0.8 }, 100, { stopIsNews });
    expect(h.apply(5, delta, at)).toBe(taken);
    const stopped = delta.active === false;
    expect(h.positionAt(at)).toBeCloseTo(taken ? delta.position! : 30 + (at - 100) / 1000);
    expect(h.current(at)?.active).toBe(!(taken && stopped));
    // Once one lands, the reports follow the engine again; without one the values grow old.
    expect(h.apply(6, { position: 99 }, at + 100)).toBe(taken);
    expect(h.current(at + 2601)).toBeNull();
  });

  it("decodes a kind-1 payload field by field and refuses a short one", () => {
    const bytes = new Uint8Array(6 + 4 + 4 + 1 + 1);
    const v = new DataView(bytes.buffer);
    bytes[0] = 1;
    v.setUint32(1, 0xfffffff0, true);
    bytes[5] = 1 | 2 | 4 | 16;
    v.setFloat32(6, 12.5, true);
    v.setFloat32(10, 30, true);
    bytes[14] = 1;
    bytes[15] = 0;
    expect(decodePlaybackDelta(bytes)).toEqual({ seq: 0xfffffff0, values: { position: 12.5, duration: 30, active: true, crossfading: false } });
    expect(decodePlaybackDelta(bytes.subarray(0, 12))).toBeNull();
    const seekOnly = new Uint8Array(10);
    seekOnly[0] = 1;
    seekOnly[5] = 32;
    expect(decodePlaybackDelta(seekOnly)).toEqual({ seq: 0, values: {} });
    expect(decodePlaybackDelta(new Uint8Array([2, 0, 0, 0, 0, 0]))).toBeNull();
  });
});
