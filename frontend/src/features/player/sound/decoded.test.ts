import { describe, expect, it } from "vitest";
import { PRESS_PLAY, SoundChain } from "./chain";
import { DecodedAudio, type AudioBufferLike, type BufferSourceLike, type DecodingContextLike } from "./decoded";
import { soundProfile } from "./profile";
import { DEFAULT_SOUND_SETTINGS } from "./settings";
import { FakeAudioContext, FakeNode } from "./testing/fakeAudio";
import { track } from "./testing/tracks";

class FakeSource extends FakeNode implements BufferSourceLike {
  buffer: AudioBufferLike | null = null;
  onended: (() => void) | null = null;
  started: [number, number] | null = null;
  stopped = false;
  start(when: number, offset: number) {
    this.started = [when, offset];
  }
  stop() {
    this.stopped = true;
  }
}

class FakeDecodingContext extends FakeAudioContext implements DecodingContextLike {
  readonly sources: FakeSource[] = [];
  decodeFails = false;
  async decodeAudioData(data: ArrayBuffer): Promise<AudioBufferLike> {
    if (this.decodeFails) throw new Error("EncodingError");
    return { duration: data.byteLength };
  }
  createBufferSource() {
    const s = new FakeSource("buffer-source");
    this.sources.push(s);
    return s;
  }
}

function setUp(secs = 100) {
  const ctx = new FakeDecodingContext();
  ctx.currentTime = 5;
  const reads: string[] = [];
  let readFails = false;
  const el = new DecodedAudio({
    context: () => ctx,
    fetch: async (url) => {
      reads.push(url);
      if (readFails) throw new Error("HTTP 404");
      return new ArrayBuffer(secs);
    },
  });
  const events: string[] = [];
  for (const type of ["loadstart", "canplay", "play", "playing", "pause", "ended", "error"]) el.addEventListener(type, () => events.push(type));
  return { ctx, el, reads, events, failReads: () => (readFails = true) };
}

describe("a decoded track", () => {
  it("plays on the audio system's clock: from where it stands, at the time it is given, and its place follows that clock", async () => {
    const { ctx, el, reads, events } = setUp();
    el.src = "vornix-asset://localhost/%2Fm%2Fa.ogg";
    await el.loaded();
    expect(reads).toEqual(["vornix-asset://localhost/%2Fm%2Fa.ogg"]);
    expect([el.duration, el.readyState, el.paused]).toEqual([100, 4, true]);
    el.currentTime = 40;
    await el.playAt(7);
    expect(ctx.sources[0]!.started).toEqual([7, 40]);
    // Not yet started: it stands where it was put; then it moves with the clock.
    expect(el.currentTime).toBe(40);
    ctx.currentTime = 9.5;
    expect(el.currentTime).toBeCloseTo(42.5, 9);
    expect(el.timeAt(100)).toBe(67);
    expect(el.endTime()).toBe(67);
    // A seek while playing starts it again now from there; the old source's end means nothing.
    el.currentTime = 10;
    expect(ctx.sources[0]!.stopped).toBe(true);
    expect(ctx.sources[1]!.started).toEqual([9.5, 10]);
    ctx.sources[0]!.onended?.();
    expect(el.ended).toBe(false);
    el.pause();
    ctx.currentTime = 20;
    expect([el.currentTime, el.paused, el.endTime()]).toEqual([10, true, null]);
    await el.play();
    expect(ctx.sources[2]!.started).toEqual([20, 10]);
    // Its source plays out: it ended at its end, and a new play starts it from the beginning.
    ctx.sources[2]!.onended?.();
    expect([el.ended, el.paused, el.currentTime]).toEqual([true, true, 100]);
    await el.play();
    expect(ctx.sources[3]!.started).toEqual([20, 0]);
    expect(events).toEqual(["loadstart", "canplay", "play", "playing", "pause", "play", "playing", "ended", "play", "playing"]);
  });

  it.each([
    ["a file that cannot be read", 2, "No se pudo leer la pista: HTTP 404"],
    ["a file that cannot be decoded", 4, "No se pudo decodificar la pista: EncodingError"],
  ])("fails as an element would for %s", async (_name, code, message) => {
    const { ctx, el, events, failReads } = setUp();
    if (code === 2) failReads();
    else ctx.decodeFails = true;
    el.src = "vornix-asset://localhost/%2Fm%2Fa.ogg";
    await expect(el.play()).rejects.toThrow();
    expect(el.error).toEqual({ code, message });
    expect(events).toEqual(["loadstart", "error"]);
    expect(ctx.sources).toHaveLength(0);
  });

  it("wakes a stalled audio system by suspending and resuming it, and plays on from where it stood", async () => {
    const { ctx, el } = setUp();
    const calls: string[] = [];
    Object.assign(ctx, {
      suspend: async () => {
        calls.push("suspend");
        ctx.state = "suspended";
      },
    });
    const resume = ctx.resume.bind(ctx);
    ctx.resume = async () => {
      calls.push("resume");
      await resume();
    };
    el.src = "vornix-asset://localhost/%2Fm%2Fa.ogg";
    await el.play();
    ctx.currentTime = 7;
    el.wake();
    await Promise.resolve();
    await Promise.resolve();
    expect(calls).toEqual(["suspend", "resume"]);
    expect([ctx.state, el.paused, el.currentTime]).toEqual(["running", false, 2]);
  });

  it("does not play into an audio system that stays asleep", async () => {
    const { ctx, el } = setUp();
    ctx.state = "suspended";
    ctx.resumable = false;
    el.src = "vornix-asset://localhost/%2Fm%2Fa.ogg";
    await expect(el.play()).rejects.toThrow(PRESS_PLAY);
    expect(el.paused).toBe(true);
  });

  it("goes through the chain at its gain even bit-perfect, its sound from its own output", async () => {
    const { ctx, el } = setUp();
    const chain = new SoundChain({ createContext: () => ctx, pageUrl: () => "vornix-app://app/index.html" });
    el.src = "vornix-asset://localhost/%2Fm%2Fa.flac";
    await el.loaded();
    const bitPerfect = soundProfile(track(), { ...DEFAULT_SOUND_SETTINGS, bitPerfectMode: true });
    expect(await chain.route(el as unknown as HTMLMediaElement, bitPerfect, 0.6, { bitPerfect: true })).toBe("chain");
    const path = ctx.pathFrom(el.output() as unknown as FakeNode);
    expect(path[1]!.gain.value).toBe(0.6);
    expect(path.at(-1)).toBe(ctx.destination);
    expect(ctx.nodes.some((n) => n.kind === "source")).toBe(false);
  });
});
