import { describe, expect, it } from "vitest";
import { EQ_NEEDS_RELOAD, PRESS_PLAY, SoundChain, admitsSource } from "./chain";
import { soundProfile } from "./profile";
import { DEFAULT_SOUND_SETTINGS } from "./settings";
import { FakeAudioContext, fakeElement, type FakeNode } from "./testing/fakeAudio";
import { track } from "./testing/tracks";

const PAGE = "http://127.0.0.1:5000/?token=x";
const ASSET = "http://127.0.0.1:5000/vornix-asset/%2Fm%2Fa.flac";

function setUp(page = PAGE) {
  const ctx = new FakeAudioContext();
  let made = 0;
  const chain = new SoundChain({
    createContext: () => {
      made++;
      return ctx;
    },
    pageUrl: () => page,
  });
  return { ctx, chain, made: () => made };
}

const flat = soundProfile(track(), DEFAULT_SOUND_SETTINGS); // clean FLAC: nothing to process

describe("element sources the chain admits", () => {
  it("takes blob, data, the page's origin and the asset scheme only", () => {
    const cases: [string, string, boolean][] = [
      [ASSET, PAGE, true],
      ["/vornix-asset/%2Fm%2Fa.flac", PAGE, true],
      ["blob:http://127.0.0.1:5000/1-2", PAGE, true],
      ["data:audio/wav;base64,AAAA", PAGE, true],
      ["http://127.0.0.1:5001/a.flac", PAGE, false],
      ["https://cdn.example/a.mp3", PAGE, false],
      ["vornix-asset://localhost/%2Fm%2Fa.flac", "vornix-app://app/index.html", true],
      ["vornix-app://app/a.ogg", "vornix-app://app/index.html", true],
      ["vornix-app://other/a.ogg", "vornix-app://app/index.html", false],
      ["", PAGE, false],
    ];
    for (const [src, page, want] of cases) expect(admitsSource(src, page), src).toBe(want);
  });

  it("takes the window's media route, whose answers the page may read, and no other loopback port", () => {
    const base = `http://127.0.0.1:5001/${"a".repeat(64)}/`;
    const host = globalThis as { __vornixMediaBase?: unknown };
    host.__vornixMediaBase = base;
    try {
      const page = "vornix-app://app/index.html";
      expect(admitsSource(`${base}%2Fm%2Fa.flac`, page)).toBe(true);
      expect(admitsSource("http://127.0.0.1:5002/x/%2Fm%2Fa.flac", page)).toBe(false);
    } finally {
      delete host.__vornixMediaBase;
    }
    expect(admitsSource(`${base}%2Fm%2Fa.flac`, "vornix-app://app/index.html")).toBe(false);
  });
});

describe("the processing chain", () => {
  it("is built once on first need, in the documented order and with its parameters", async () => {
    const { ctx, chain, made } = setUp();
    chain.setState({ eqEnabled: false });
    expect(made()).toBe(0); // nothing needed yet
    const el = fakeElement(ASSET);
    await chain.attach(el);
    await chain.attach(el);
    expect(made()).toBe(1);
    const source = ctx.nodes.find((n) => n.kind === "source")!;
    const path = ctx.pathFrom(source);
    expect(path.map((n) => (n.kind === "biquad" ? `${n.type}:${n.frequency.value}` : n.kind))).toEqual([
      "source",
      "gain", // element gain
      "gain", // chain input
      "gain", // preamplifier
      "lowshelf:32",
      "peaking:64",
      "peaking:125",
      "peaking:250",
      "peaking:500",
      "peaking:1000",
      "peaking:2000",
      "peaking:4000",
      "peaking:8000",
      "highshelf:16000",
      "lowshelf:100",
      "compressor",
      "gain", // master
      "destination",
    ]);
    expect(ctx.nodes.filter((n) => n.kind === "source")).toHaveLength(1);
    const filters = path.filter((n) => n.kind === "biquad");
    expect(filters.every((f) => f.Q.value === 1 && f.gain.value === 0)).toBe(true);
    const limiter = path.find((n) => n.kind === "compressor")!;
    // the state's "off" strength is applied over the creation values
    expect([limiter.threshold.value, limiter.knee.value, limiter.ratio.value, limiter.attack.value, limiter.release.value]).toEqual([0, 0, 1, 0.01, 0.25]);
  });

  it("applies state: bands only while the equaliser is on, bounds, preamp in dB, limiter table", () => {
    const { ctx, chain } = setUp();
    chain.setState({ eqEnabled: true, eqGains: [20, -20, 1, 2, 3, 4, 5, 6, 7, 8], volumeBoost: 5, bassBoost: 10, preamp: 6, limiterStrength: "light", truePeakCeilingDb: -5 });
    const bands = ctx.nodes.filter((n) => n.kind === "biquad").slice(0, 10);
    expect(bands.map((b) => b.gain.value)).toEqual([12, -12, 1, 2, 3, 4, 5, 6, 7, 8]);
    const [input, preamp, master] = ctx.nodes.filter((n) => n.kind === "gain");
    expect(input!.gain.value).toBe(1);
    expect(preamp!.gain.value).toBeCloseTo(10 ** (6 / 20), 9);
    expect(master!.gain.value).toBe(3);
    expect(ctx.nodes.filter((n) => n.kind === "biquad")[10]!.gain.value).toBe(8);
    const limiter = ctx.nodes.find((n) => n.kind === "compressor")!;
    expect([limiter.threshold.value, limiter.knee.value, limiter.ratio.value, limiter.attack.value, limiter.release.value]).toEqual([-3, 8, 3.5, 0.004, 0.2]);
    chain.setState({ eqEnabled: false, limiterStrength: "standard", truePeakCeilingDb: -1 });
    expect(bands.map((b) => b.gain.value)).toEqual(Array(10).fill(0));
    expect([limiter.threshold.value, limiter.knee.value, limiter.ratio.value, limiter.attack.value, limiter.release.value]).toEqual([-1, 2, 12, 0.001, 0.12]);
    expect(chain.currentState().eqGains[0]).toBe(12); // pending gains kept while off
  });

  it("keeps gains set before the chain exists for when it is built", async () => {
    const { ctx, chain } = setUp();
    chain.setState({ eqGains: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1] });
    expect(ctx.nodes).toHaveLength(0);
    chain.setState({ eqEnabled: true });
    expect(ctx.nodes.filter((n) => n.kind === "biquad")[0]!.gain.value).toBe(1);
  });

  it("attaches keeping the position, pausing and resuming a playing element, volume 1", async () => {
    const { ctx, chain } = setUp();
    const el = fakeElement(ASSET, { paused: false, currentTime: 42, volume: 0.3, muted: true, crossOrigin: "anonymous" });
    await chain.attach(el);
    expect(el.log).toEqual(["pause", "play"]);
    expect([el.currentTime, el.volume, el.muted]).toEqual([42, 1, false]);
    expect(chain.isAttached(el)).toBe(true);
    expect(chain.outputLatency()).toBeCloseTo(0.03, 9);
    expect(ctx.nodes.filter((n) => n.kind === "source")[0]!.element).toBe(el);
  });

  it("reloads an element loaded without CORS at the same position", async () => {
    const { chain } = setUp();
    const el = fakeElement(ASSET, { currentTime: 17 });
    await chain.attach(el);
    expect(el.crossOrigin).toBe("anonymous");
    expect(el.log).toEqual(["load anonymous"]);
    expect(el.currentTime).toBe(17);
  });

  it("refuses a foreign source and reports a suspended audio system", async () => {
    const { chain } = setUp();
    await expect(chain.attach(fakeElement("https://cdn.example/a.mp3"))).rejects.toThrow(EQ_NEEDS_RELOAD);
    const s = setUp();
    s.ctx.state = "suspended";
    s.ctx.resumable = false;
    await expect(s.chain.attach(fakeElement(ASSET, { paused: false, crossOrigin: "anonymous" }))).rejects.toThrow(PRESS_PLAY);
    s.ctx.resumable = true;
    await expect(s.chain.ensureRunning()).resolves.toBeUndefined();
  });

  it("sets element gains at once or smoothly with 0.02 s, held to 0..4", async () => {
    const { ctx, chain } = setUp();
    const el = fakeElement(ASSET, { crossOrigin: "anonymous" });
    await chain.attach(el);
    const elementGain = ctx.nodes.find((n) => n.kind === "source")!.outputs[0] as FakeNode;
    chain.setElementGain(el, 9);
    expect(elementGain.gain.value).toBe(4);
    ctx.currentTime = 5;
    chain.setElementGain(el, 0.5, true);
    expect(elementGain.gain.events.at(-1)).toBe("target 0.5 @5 tc0.02");
  });

  it("routes through the chain for processing or a gain above 1.001, directly otherwise", async () => {
    interface Case {
      name: string;
      gain: number;
      processing: boolean;
      bitPerfect?: boolean;
      want: "chain" | "direct";
      volume: number;
    }
    const loud = soundProfile(track({ format: "mp3", bitrate: 128, replaygain_lufs: -7, replaygain_track_peak: 1 }), DEFAULT_SOUND_SETTINGS);
    const cases: Case[] = [
      { name: "plain", gain: 0.6, processing: false, want: "direct", volume: 0.6 },
      { name: "quiet track raised by ReplayGain", gain: 1.5, processing: false, want: "chain", volume: 1 },
      { name: "needs processing", gain: 0.6, processing: true, want: "chain", volume: 1 },
      { name: "bit-perfect never", gain: 1.5, processing: true, bitPerfect: true, want: "direct", volume: 1 },
    ];
    for (const c of cases) {
      const { chain } = setUp();
      const el = fakeElement(ASSET, { crossOrigin: "anonymous", volume: 0.9 });
      const got = await chain.route(el, c.processing ? loud : flat, c.gain, { bitPerfect: c.bitPerfect });
      expect([got, el.volume], c.name).toEqual([c.want, c.volume]);
    }
  });

  it("keeps a wired element on the chain and fades it through its gain", async () => {
    const { ctx, chain } = setUp();
    const el = fakeElement(ASSET, { crossOrigin: "anonymous" });
    await chain.route(el, flat, 1.5);
    expect(await chain.route(el, flat, 0.4)).toBe("chain");
    chain.setLevel(el, 0.2);
    const elementGain = ctx.nodes.find((n) => n.kind === "source")!.outputs[0] as FakeNode;
    expect(elementGain.gain.value).toBe(0.2);
    const other = fakeElement(ASSET);
    chain.setLevel(other, 1.7);
    expect(other.volume).toBe(1);
  });

  it("is needed while attached or processing, with no latency when idle", () => {
    const { chain } = setUp();
    expect(chain.needed()).toBe(false);
    expect(chain.outputLatency()).toBe(0);
    for (const s of [{ volumeBoost: 1.01 }, { bassBoost: 0.1 }, { preamp: -0.1 }, { eqEnabled: true }]) {
      const x = setUp().chain;
      x.setState(s);
      expect(x.needed(), JSON.stringify(s)).toBe(true);
    }
  });
});

describe("crossfade engagement", () => {
  it("wires the incoming element at level 0 when its profile shapes the sound or the chain is in use", async () => {
    const shaped = soundProfile(track(), { ...DEFAULT_SOUND_SETTINGS, eqEnabled: true, eqGains: Array(10).fill(1) });
    const limited = soundProfile(track({ format: "mp3", bitrate: 320 }), DEFAULT_SOUND_SETTINGS); // limiter only
    const a = setUp();
    const el = fakeElement(ASSET, { crossOrigin: "anonymous", volume: 0.7 });
    expect(await a.chain.engage(el, shaped)).toBe("chain");
    const elementGain = a.ctx.nodes.find((n) => n.kind === "source")!.outputs[0] as FakeNode;
    expect(elementGain.gain.value).toBe(0);
    const b = setUp();
    const plain = fakeElement(ASSET, { volume: 0.7 });
    expect(await b.chain.engage(plain, limited)).toBe("direct");
    expect(plain.volume).toBe(0);
    // once the chain is in use, every incoming element joins it
    expect(await a.chain.engage(fakeElement(ASSET, { crossOrigin: "anonymous" }), flat)).toBe("chain");
  });

  it("leaves the chain state alone for the outgoing element", async () => {
    const { chain } = setUp();
    const incoming = soundProfile(track(), { ...DEFAULT_SOUND_SETTINGS, eqEnabled: true, eqGains: Array(10).fill(1) });
    chain.setProfile(incoming);
    await chain.route(fakeElement(ASSET, { crossOrigin: "anonymous" }), flat, 1.5, { keepState: true, smooth: true });
    expect(chain.currentState().eqEnabled).toBe(true);
  });
});

// WebKitGTK's wired element: its decoder runs up to a second ahead of what the audio system has taken of it, its
// clock with the decoder, and it reports its end when the decoder ends, with that much still to be heard.
describe("the tail of an ended element", () => {
  const lossy = soundProfile(track({ format: "mp3", bitrate: 192 }), DEFAULT_SOUND_SETTINGS); // the limiter wires it

  // A wired element played from `from` on a system whose clock is `startAt` when its sound starts; `then` moves
  // it on; it ends on the system's clock at `endAt`.
  async function endedWithTail(o: { wired?: boolean; startAt?: number; endAt: number; then?: (el: ReturnType<typeof fakeElement>, ctx: FakeAudioContext) => void }) {
    const ctx = new FakeAudioContext();
    const slept: number[] = [];
    // The level of the element wired last, while the chain waits.
    const levels: number[] = [];
    const chain = new SoundChain({
      createContext: () => ctx,
      pageUrl: () => PAGE,
      now: () => ctx.currentTime,
      sleep: async (ms) => {
        slept.push(ms);
        levels.push((ctx.nodes.filter((n) => n.kind === "source").at(-1)!.outputs[0] as FakeNode).gain.value);
        ctx.currentTime += ms / 1000;
      },
    });
    const outgoing = fakeElement(ASSET, { crossOrigin: "anonymous", duration: 3 });
    await chain.route(outgoing, o.wired === false ? flat : lossy, 1);
    ctx.currentTime = o.startAt ?? 0.1;
    outgoing.fire("play");
    outgoing.paused = false;
    outgoing.currentTime = 0.62; // the decoder's first burst
    outgoing.fire("playing");
    o.then?.(outgoing, ctx);
    ctx.currentTime = o.endAt;
    Object.assign(outgoing, { currentTime: 3, paused: true, ended: true });
    outgoing.fire("timeupdate");
    outgoing.fire("ended");
    return { ctx, chain, slept, levels, outgoing };
  }

  it("the next element waits, silent, until the tail has left the chain; nothing is done to the ended one", async () => {
    const cases: { name: string; endAt: number; wired?: boolean; then?: Parameters<typeof endedWithTail>[0]["then"]; wait: number }[] = [
      { name: "a second still inside", endAt: 2.05, wait: 1050 },
      { name: "a seek moved it on", endAt: 2.05, then: (el, ctx) => ((ctx.currentTime = 1), (el.currentTime = 2.5), el.fire("seeked")), wait: 0 },
      { name: "never longer than 1.5 s", endAt: 0.5, wait: 1500 },
      { name: "not wired: nothing held", endAt: 2.05, wired: false, wait: 0 },
    ];
    for (const c of cases) {
      const { ctx, chain, slept, outgoing } = await endedWithTail(c);
      const next = fakeElement(ASSET, { crossOrigin: "anonymous" });
      await chain.route(next, lossy, 0.8);
      const gainOf = (el: unknown) => (ctx.nodes.find((n) => n.kind === "source" && n.element === el)?.outputs[0] as FakeNode | undefined)?.gain;
      expect(slept.reduce((a, b) => a + b, 0), c.name).toBeCloseTo(c.wait, 6);
      expect(gainOf(next)!.value, c.name).toBe(0.8);
      expect([outgoing.log, outgoing.src], c.name).toEqual([[], ASSET]);
    }
  });

  it("hears an element from where it was put, not from its clock, which its decoder moved on while it was paused", async () => {
    const cases: { name: string; put: (el: ReturnType<typeof fakeElement>) => void; heard: number | null }[] = [
      { name: "a fresh load plays from 0", put: (el) => el.fire("loadstart"), heard: 0.5 },
      { name: "a seek before it plays", put: (el) => (el.fire("loadstart"), (el.currentTime = 30), el.fire("seeking")), heard: 30.5 },
      { name: "paused at 12 s heard, resumed without a seek", put: (el) => (el.fire("loadstart"), (el.currentTime = 12), el.fire("seeking"), el.fire("playing"), el.fire("pause")), heard: 12.5 },
    ];
    for (const c of cases) {
      const ctx = new FakeAudioContext();
      const chain = new SoundChain({ createContext: () => ctx, pageUrl: () => PAGE, now: () => ctx.currentTime });
      const el = fakeElement(ASSET, { crossOrigin: "anonymous", duration: 60 });
      await chain.route(el, lossy, 1);
      c.put(el);
      el.paused = true;
      // The decoder's first second went in while it was paused: its clock is ahead.
      el.currentTime += 1.035;
      ctx.currentTime = 5;
      el.fire("play");
      el.paused = false;
      el.fire("playing");
      ctx.currentTime = 5.5;
      expect(chain.heardPosition(el), c.name).toBeCloseTo(c.heard!, 6);
    }
  });

  it("holds the waiting element at level 0; a playing element's change of level never waits", async () => {
    const { chain, slept, levels } = await endedWithTail({ endAt: 2.05 });
    await chain.route(fakeElement(ASSET, { crossOrigin: "anonymous" }), lossy, 0.8);
    expect(levels).toEqual([0]);
    // the volume or the next crossfade step of an element already playing
    await chain.route(fakeElement(ASSET, { crossOrigin: "anonymous", paused: false }), lossy, 0.5);
    expect(slept.length).toBe(1);
  });
});

// A web view's audio system: it starts only inside a listener's gesture, and once it ran it may resume at any time.
class GestureContext extends FakeAudioContext {
  gesture = false;
  ran = false;
  constructor() {
    super();
    this.state = "suspended";
  }
  override async resume() {
    if (!this.gesture && !this.ran) return; // WebKit leaves the promise pending; nothing starts
    this.state = "running";
    this.ran = true;
  }
  async suspend() {
    this.state = "suspended";
  }
}

describe("the audio system and the listener's gestures", () => {
  const shaped = soundProfile(track(), { ...DEFAULT_SOUND_SETTINGS, eqEnabled: true, eqGains: Array(10).fill(1) });
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("an element wired at a change of track, long after the click, sounds once a gesture unlocked the system", async () => {
    for (const unlocked of [false, true]) {
      const ctx = new GestureContext();
      const chain = new SoundChain({ createContext: () => ctx, pageUrl: () => PAGE });
      if (unlocked) {
        ctx.gesture = true; // the listener's click
        chain.unlock();
        await settle();
        ctx.gesture = false;
        // nothing uses it yet: it rests until something does
        expect(ctx.state).toBe("suspended");
        expect(chain.isUnlocked()).toBe(true);
      }
      // the next track, wired from a timer, then played
      await chain.engage(fakeElement(ASSET, { crossOrigin: "anonymous" }), shaped);
      await settle();
      expect(ctx.state).toBe(unlocked ? "running" : "suspended");
    }
  });

  it("stays unlocked once it ran and keeps asking while no gesture did; a page without one is left alone", async () => {
    const ctx = new GestureContext();
    const chain = new SoundChain({ createContext: () => ctx, pageUrl: () => PAGE });
    chain.unlock(); // a timer, not a gesture
    await settle();
    expect(chain.isUnlocked()).toBe(false);
    ctx.gesture = true;
    chain.unlock();
    await settle();
    expect(chain.isUnlocked()).toBe(true);
    const none = new SoundChain({
      createContext: () => {
        throw new ReferenceError("AudioContext is not defined");
      },
      pageUrl: () => PAGE,
    });
    expect(() => none.unlock()).not.toThrow();
  });
});
