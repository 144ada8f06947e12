// The page's own processing chain for the web view route: each attached <audio> element feeds a media source
// and its own gain; all of them meet at one input, then preamplifier, ten-band equaliser, bass shelf,
// limiter, master gain and the output. Built once, on first need, and kept for the life of the page.
import { EQ_BANDS, clamp } from "./gain";
import type { LimiterStrength, SoundProfile } from "./profile";
import { profileNeedsProcessing } from "./profile";
import { isMediaRoute } from "../../../shell/media";
import { isDecodedAudio } from "./decoded";

// The parts of the platform's audio system the chain uses (so a recording stand-in can take its place).
export interface AudioParamLike {
  value: number;
  setValueAtTime(value: number, time: number): unknown;
  setTargetAtTime(target: number, time: number, timeConstant: number): unknown;
  cancelScheduledValues(time: number): unknown;
  linearRampToValueAtTime?(value: number, time: number): unknown;
}
export interface AudioNodeLike {
  connect(destination: AudioNodeLike): unknown;
}
export interface GainNodeLike extends AudioNodeLike {
  gain: AudioParamLike;
}
export interface BiquadFilterNodeLike extends AudioNodeLike {
  type: string;
  frequency: AudioParamLike;
  Q: AudioParamLike;
  gain: AudioParamLike;
}
export interface DynamicsCompressorNodeLike extends AudioNodeLike {
  threshold: AudioParamLike;
  knee: AudioParamLike;
  ratio: AudioParamLike;
  attack: AudioParamLike;
  release: AudioParamLike;
}
export interface AudioContextLike {
  readonly currentTime: number;
  readonly state: string;
  readonly destination: AudioNodeLike;
  readonly baseLatency?: number;
  readonly outputLatency?: number;
  createGain(): GainNodeLike;
  createBiquadFilter(): BiquadFilterNodeLike;
  createDynamicsCompressor(): DynamicsCompressorNodeLike;
  createMediaElementSource(element: HTMLMediaElement): AudioNodeLike;
  resume(): Promise<void>;
  suspend?(): Promise<void>;
}

export const EQ_NEEDS_RELOAD = "El EQ requiere recargar la pista (formato incompatible con Web Audio)";
export const PRESS_PLAY = "Pulsa reproducir para activar el audio";

export class SoundChainError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SoundChainError";
  }
}

export interface ChainState {
  eqEnabled: boolean;
  eqGains: number[];
  volumeBoost: number;
  bassBoost: number;
  preamp: number;
  limiterStrength: LimiterStrength;
  truePeakCeilingDb: number;
}

export const LIMITER_SETTINGS: Record<LimiterStrength, (ceiling: number) => {
  threshold: number;
  knee: number;
  ratio: number;
  attack: number;
  release: number;
}> = {
  off: () => ({ threshold: 0, knee: 0, ratio: 1, attack: 0.01, release: 0.25 }),
  light: (c) => ({ threshold: c, knee: 8, ratio: 3.5, attack: 0.004, release: 0.2 }),
  standard: (c) => ({ threshold: c, knee: 2, ratio: 12, attack: 0.001, release: 0.12 }),
};

const FADE_TIME_CONSTANT = 0.02;

/**
 * WebKitGTK hands a wired element's sound to the audio system through a buffer that its decoder fills up to
 * about a second ahead, and the element reports its end when the decoder ends: that much is still to be heard.
 * No tail is taken to be longer than this (a clock gone wrong never holds the next track longer).
 */
const MAX_TAIL_SECS = 1.5;
/**
 * How long before an ended element's tail runs out the next one is let start: the way in of its first sound. The
 * next element loads while it waits, and a loaded element's sound reaches the chain within a few milliseconds.
 */
const START_LEAD_SECS = 0;

/** The asset scheme and the window's media route answer with CORS headers for the app's origin, so their sources may join the chain. */
const CORS_SCHEMES = ["vornix-asset:"];

/** Whether an element with this source can feed the chain: blob, data, the page's own origin, the asset scheme or the window's media route. */
export function admitsSource(src: string, pageUrl: string): boolean {
  if (!src) return false;
  let url: URL;
  let page: URL;
  try {
    page = new URL(pageUrl);
    url = new URL(src, page);
  } catch {
    return false;
  }
  if (url.protocol === "blob:" || url.protocol === "data:") return true;
  if (CORS_SCHEMES.includes(url.protocol) || isMediaRoute(url)) return true;
  // Non-special schemes have an opaque origin: compare scheme and host instead.
  if (url.origin === "null" || page.origin === "null") return url.protocol === page.protocol && url.host === page.host;
  return url.origin === page.origin;
}

/** What a web-view element needs before its first source: CORS mode, so it can join the chain later. */
export function prepareElement(element: HTMLMediaElement): void {
  element.crossOrigin = "anonymous";
}

interface Graph {
  input: GainNodeLike;
  preamp: GainNodeLike;
  bands: BiquadFilterNodeLike[];
  bass: BiquadFilterNodeLike;
  limiter: DynamicsCompressorNodeLike;
  master: GainNodeLike;
}

export interface SoundChainOptions {
  createContext: () => AudioContextLike;
  /** The page's address, against which element sources are judged. */
  pageUrl: () => string;
  /** Waits `ms` (a timer of the page unless given). */
  sleep?: (ms: number) => Promise<void>;
  /** Seconds on a steady clock (the page's unless given). */
  now?: () => number;
}

/** Where a wired element last started (or was moved to) playing: its position, and the time then. */
interface ElementClock {
  position: number;
  at: number;
}

export class SoundChain {
  private ctx: AudioContextLike | null = null;
  private graph: Graph | null = null;
  private readonly elements = new Map<HTMLMediaElement, GainNodeLike>();
  private readonly clocks = new Map<HTMLMediaElement, ElementClock>();
  private state: ChainState = {
    eqEnabled: false,
    eqGains: EQ_BANDS.map(() => 0),
    volumeBoost: 1,
    bassBoost: 0,
    preamp: 0,
    limiterStrength: "off",
    truePeakCeilingDb: -1,
  };

  private unlocked = false;

  constructor(private readonly options: SoundChainOptions) {}

  /**
   * Called inside a listener's gesture (a click, a key). The web view starts an audio system only there, and
   * one that ran once may be resumed later from a timer, as a change of track that needs the chain is. Until
   * then, a chain wired at a change of track would stay suspended and the track play in silence.
   */
  unlock(): void {
    if (this.unlocked) return;
    let ctx: AudioContextLike;
    try {
      ctx = this.context();
    } catch {
      return; // no audio system here
    }
    const settle = () => {
      if (ctx.state !== "running") return;
      this.unlocked = true;
      // Nothing needs it yet: the output stays closed until something does.
      if (this.elements.size === 0) void ctx.suspend?.().catch(() => {});
    };
    if (ctx.state === "running") settle();
    else void ctx.resume().then(settle, () => {});
  }

  /** True once an audio system of this chain ran (after a gesture). */
  isUnlocked(): boolean {
    return this.unlocked;
  }

  /** The audio system, made on first use. */
  context(): AudioContextLike {
    this.ctx ??= this.options.createContext();
    return this.ctx;
  }

  isAttached(element: HTMLMediaElement): boolean {
    return this.elements.has(element);
  }

  /** True while any element is attached or the state asks for processing. */
  needed(): boolean {
    const s = this.state;
    return (
      this.elements.size > 0 || s.eqEnabled || s.volumeBoost > 1.001 || s.bassBoost > 0.05 || Math.abs(s.preamp) > 0.05
    );
  }

  /** Seconds the chain adds to what is heard while elements are attached. */
  outputLatency(): number {
    if (this.elements.size === 0 || !this.ctx) return 0;
    return (this.ctx.baseLatency ?? 0) + (this.ctx.outputLatency ?? 0);
  }

  currentState(): ChainState {
    return { ...this.state, eqGains: [...this.state.eqGains] };
  }

  /** Takes a new processing state; applied at once when the chain exists, else kept for when it is built. */
  setState(next: Partial<ChainState>): void {
    const s = { ...this.state, ...next };
    this.state = {
      eqEnabled: s.eqEnabled,
      eqGains: EQ_BANDS.map((_, i) => clamp(s.eqGains[i] ?? 0, -12, 12)),
      volumeBoost: clamp(s.volumeBoost, 1, 3),
      bassBoost: clamp(s.bassBoost, 0, 8),
      preamp: clamp(s.preamp, -6, 6),
      limiterStrength: s.limiterStrength,
      truePeakCeilingDb: clamp(s.truePeakCeilingDb, -3, 0),
    };
    if (this.graph) this.apply();
    else if (this.needed()) this.build();
  }

  /** The chain state of a track's sound profile. */
  setProfile(p: SoundProfile): void {
    this.setState({
      eqEnabled: p.eqEnabled,
      eqGains: p.eqGains,
      volumeBoost: p.volumeBoost,
      bassBoost: p.bassBoost,
      preamp: p.preamp,
      limiterStrength: p.limiterStrength,
      truePeakCeilingDb: p.truePeakCeilingDb,
    });
  }

  private build(): Graph {
    if (this.graph) return this.graph;
    const ctx = this.context();
    const input = ctx.createGain();
    input.gain.value = 1;
    const preamp = ctx.createGain();
    const bands = EQ_BANDS.map((hz, i) => {
      const f = ctx.createBiquadFilter();
      f.type = i === 0 ? "lowshelf" : i === EQ_BANDS.length - 1 ? "highshelf" : "peaking";
      f.frequency.value = hz;
      f.Q.value = 1;
      f.gain.value = 0;
      return f;
    });
    const bass = ctx.createBiquadFilter();
    bass.type = "lowshelf";
    bass.frequency.value = 100;
    bass.Q.value = 1;
    const limiter = ctx.createDynamicsCompressor();
    limiter.threshold.value = -1;
    limiter.knee.value = 6;
    limiter.ratio.value = 4;
    limiter.attack.value = 0.003;
    limiter.release.value = 0.18;
    const master = ctx.createGain();
    const chain: AudioNodeLike[] = [input, preamp, ...bands, bass, limiter, master, ctx.destination];
    for (let i = 0; i + 1 < chain.length; i++) chain[i]!.connect(chain[i + 1]!);
    this.graph = { input, preamp, bands, bass, limiter, master };
    // State given before the chain existed (pending band gains and the rest) takes effect now.
    this.apply();
    return this.graph;
  }

  private apply(): void {
    const g = this.graph;
    if (!g) return;
    const s = this.state;
    g.bands.forEach((band, i) => (band.gain.value = s.eqEnabled ? (s.eqGains[i] ?? 0) : 0));
    g.master.gain.value = s.volumeBoost;
    g.bass.gain.value = s.bassBoost;
    g.preamp.gain.value = 10 ** (s.preamp / 20);
    const l = LIMITER_SETTINGS[s.limiterStrength](s.truePeakCeilingDb);
    g.limiter.threshold.value = l.threshold;
    g.limiter.knee.value = l.knee;
    g.limiter.ratio.value = l.ratio;
    g.limiter.attack.value = l.attack;
    g.limiter.release.value = l.release;
  }

  /**
   * Wires an element into the chain (once). Its position is kept; a playing element is paused while it is
   * wired and played again after. Its own volume becomes 1: the level is carried by its element gain.
   */
  async attach(element: HTMLMediaElement): Promise<void> {
    if (this.elements.has(element)) return;
    if (isDecodedAudio(element)) {
      // A decoded track plays in the audio system itself: it is wired as it is, and heard on its own clock.
      const graph = this.build();
      const gain = this.context().createGain();
      gain.gain.value = 1;
      element.output().connect(gain);
      gain.connect(graph.input);
      this.elements.set(element as unknown as HTMLMediaElement, gain);
      return;
    }
    const src = element.currentSrc || element.src;
    if (!admitsSource(src, this.options.pageUrl())) throw new SoundChainError(EQ_NEEDS_RELOAD);
    const graph = this.build();
    const ctx = this.context();
    const wasPlaying = !element.paused;
    const position = element.currentTime;
    if (wasPlaying) element.pause();
    if (element.crossOrigin !== "anonymous") {
      // Loaded without CORS the element would feed silence: load it again in CORS mode at the same place.
      element.crossOrigin = "anonymous";
      element.load();
      element.currentTime = position;
    }
    element.muted = false;
    const source = ctx.createMediaElementSource(element);
    const gain = ctx.createGain();
    gain.gain.value = 1;
    source.connect(gain);
    gain.connect(graph.input);
    this.elements.set(element, gain);
    this.watchClock(element);
    element.volume = 1;
    if (element.currentTime !== position) element.currentTime = position;
    if (wasPlaying) {
      await element.play();
      await this.ensureRunning();
    } else if (ctx.state === "suspended") {
      // An element wired before it plays (the next track): the system wakes for it, as it may once unlocked.
      void ctx.resume().catch(() => {});
    }
  }

  // The element's own clock runs with its decoder, up to a second ahead of what the audio system has taken of
  // it (a loaded element's decoder fills that second before it plays, its clock moved on while paused): what is
  // heard runs from where the element was put (its load, a seek, what was heard at a pause), from the moment its
  // sound starts. A steady clock, not the audio system's, which moves in steps of what it renders at once.
  private watchClock(element: HTMLMediaElement): void {
    let put: number | null = null;
    const at = (position: number) => this.clocks.set(element, { position, at: this.now() });
    element.addEventListener("loadstart", () => {
      this.clocks.delete(element);
      put = 0;
    });
    element.addEventListener("seeking", () => (put = element.currentTime));
    element.addEventListener("play", () => (put ??= element.currentTime));
    element.addEventListener("pause", () => {
      if (!element.ended) put = this.heardPosition(element, true) ?? put;
    });
    element.addEventListener("playing", () => {
      // A stall's end plays on where the sound was: the clock runs on.
      if (put !== null) at(put);
      put = null;
    });
    element.addEventListener("seeked", () => {
      if (element.paused || element.ended) return;
      at(put ?? element.currentTime);
      put = null;
    });
  }

  /**
   * Seconds of an attached element's sound still on its way through the chain after it reported its end (0 for
   * an element that has not ended, is not wired, or whose clock was never seen).
   */
  pendingTail(element: HTMLMediaElement): number {
    if (!element.ended) return 0;
    const heard = this.heardPosition(element);
    const d = element.duration;
    if (heard === null || !Number.isFinite(d) || d <= 0) return 0;
    return clamp(d - heard, 0, MAX_TAIL_SECS);
  }

  /**
   * Where a wired element's sound is being heard now, on the track's time line: its own clock runs up to
   * MAX_TAIL_SECS ahead of this. Null for an element that is not wired, is paused before its end, or whose
   * clock was never seen: its own clock is then all there is.
   */
  heardPosition(element: HTMLMediaElement, pausing = false): number | null {
    const clock = this.clocks.get(element);
    if (!clock || !this.elements.has(element) || (element.paused && !element.ended && !pausing)) return null;
    const heard = clock.position + (this.now() - clock.at) * (element.playbackRate || 1);
    const d = element.duration;
    const end = Number.isFinite(d) && d > 0 ? d : Infinity;
    // Never behind the decoder by more than the buffer can hold (a clock gone wrong), never past the end.
    return Math.min(end, Math.max(heard, element.currentTime - MAX_TAIL_SECS, 0));
  }

  /**
   * Sets where a wired element that just started is heard from, and when (seconds from now): its `playing` comes
   * before its first sound when it plays at once after its load.
   */
  heardFrom(element: HTMLMediaElement, position: number, inSecs: number): void {
    if (this.elements.has(element)) this.clocks.set(element, { position, at: this.now() + inSecs });
  }

  /**
   * Silences a wired element at once: a pause stops its decoder, but what it already handed the chain would
   * still be heard after the bar stopped. The next route() gives it its level back.
   */
  hush(element: HTMLMediaElement): void {
    this.setElementGain(element, 0);
  }

  private now(): number {
    return this.options.now ? this.options.now() : performance.now() / 1000;
  }

  /** The longest tail any other wired element still holds. */
  private tailBefore(element: HTMLMediaElement): number {
    let tail = 0;
    for (const other of this.elements.keys()) if (other !== element) tail = Math.max(tail, this.pendingTail(other));
    return tail;
  }

  /**
   * An element about to start waits, silent, until the tail of an ended one has left the chain (less the time its
   * own first sound takes to get in): started at once it would be heard over that tail, and a tail cut short by
   * reusing its element is lost.
   */
  private async afterTails(element: HTMLMediaElement): Promise<void> {
    if (!element.paused) return;
    const wait = this.tailBefore(element) - START_LEAD_SECS;
    if (wait <= 0) return;
    // Its first buffer reaches the chain as soon as it is loaded: held at 0 until it plays.
    this.setElementGain(element, 0);
    await (this.options.sleep ?? sleep)(wait * 1000);
  }

  /** Sets an attached element's level (0..4): at once, or approached smoothly during a fade. */
  setElementGain(element: HTMLMediaElement, gain: number, smooth = false): void {
    const node = this.elements.get(element);
    if (!node) return;
    const g = clamp(Number.isFinite(gain) ? gain : 0, 0, 4);
    if (smooth) {
      const now = this.context().currentTime;
      node.gain.cancelScheduledValues(now);
      node.gain.setTargetAtTime(g, now, FADE_TIME_CONSTANT);
    } else {
      node.gain.cancelScheduledValues(this.context().currentTime);
      node.gain.value = g;
    }
  }

  /** Resumes a suspended audio system; fails when it stays suspended (no user gesture yet). */
  async ensureRunning(): Promise<void> {
    const ctx = this.context();
    if (ctx.state !== "suspended") return;
    try {
      await ctx.resume();
    } catch {
      // judged by the state below
    }
    if (ctx.state === "suspended") throw new SoundChainError(PRESS_PLAY);
  }

  /**
   * Plays an element at the given gain with the track's profile: through the chain when the profile needs
   * processing, the gain exceeds 1.001 or the element is already wired (a wired element only sounds through
   * it); otherwise straight at a volume of the gain. Bit-perfect never goes through the chain unless it was
   * wired before. Returns the path taken.
   */
  async route(
    element: HTMLMediaElement,
    profile: SoundProfile,
    gain: number,
    options: { smooth?: boolean; bitPerfect?: boolean; keepState?: boolean } = {},
  ): Promise<"chain" | "direct"> {
    // During a crossfade the outgoing element keeps the incoming track's chain state (keepState).
    if (!options.keepState) this.setProfile(profile);
    const bitPerfect = options.bitPerfect ?? profile.bitPerfect;
    // A decoded track sounds only through the audio system: bit-perfect it goes through the chain at its gain.
    const wants = isDecodedAudio(element) || (!bitPerfect && (profileNeedsProcessing(profile) || gain > 1.001));
    if (wants || this.elements.has(element)) {
      await this.attach(element);
      await this.afterTails(element);
      this.setElementGain(element, gain, options.smooth);
      return "chain";
    }
    await this.afterTails(element);
    element.volume = clamp(gain, 0, 1);
    return "direct";
  }

  /** True while any element is wired: later elements of a crossfade join it too. */
  inUse(): boolean {
    return this.elements.size > 0;
  }

  /**
   * Starts the incoming element of a crossfade at level 0: in the chain when its profile asks for processing
   * (equaliser, boost, bass, preamplifier) or the chain is in use, else directly at volume 0.
   */
  async engage(element: HTMLMediaElement, profile: SoundProfile): Promise<"chain" | "direct"> {
    const wants =
      !profile.bitPerfect &&
      (profile.eqEnabled || profile.volumeBoost > 1.001 || profile.bassBoost > 0.05 || Math.abs(profile.preamp) > 0.05);
    if (wants || this.inUse() || isDecodedAudio(element)) {
      this.setProfile(profile);
      await this.attach(element);
      this.setElementGain(element, 0);
      return "chain";
    }
    element.volume = 0;
    return "direct";
  }

  /**
   * Wires an element ahead of its start and sets its level, leaving the chain's state to the track that plays
   * now (the next track's state is taken when it starts).
   */
  async prime(element: HTMLMediaElement, gain: number): Promise<void> {
    await this.attach(element);
    this.setElementGain(element, gain);
  }

  /** Moves a wired element's level from `from` to `to` between two times of the audio system, in a straight line. */
  rampElementGain(element: HTMLMediaElement, from: number, to: number, start: number, end: number): void {
    const node = this.elements.get(element);
    if (!node) return;
    const g = (v: number) => clamp(Number.isFinite(v) ? v : 0, 0, 4);
    const now = this.context().currentTime;
    node.gain.cancelScheduledValues(now);
    node.gain.setValueAtTime(g(from), Math.max(now, start));
    if (node.gain.linearRampToValueAtTime) node.gain.linearRampToValueAtTime(g(to), Math.max(now, end));
    else node.gain.setValueAtTime(g(to), Math.max(now, end));
  }

  /**
   * Sets an element's level during a fade (gain already times the fade level) without re-wiring decisions
   * of its own: through its element gain when wired, else its volume held to 0..1.
   */
  setLevel(element: HTMLMediaElement, gain: number, smooth = true): void {
    if (this.elements.has(element)) this.setElementGain(element, gain, smooth);
    else element.volume = clamp(gain, 0, 1);
  }
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

let pageChain: SoundChain | null = null;

/** The page's one chain (built lazily; the audio system itself only on first need). */
export function soundChain(): SoundChain {
  pageChain ??= new SoundChain({
    createContext: () => new AudioContext() as unknown as AudioContextLike,
    pageUrl: () => window.location.href,
  });
  return pageChain;
}

/** For tests: replaces the page's chain. */
export function setSoundChain(chain: SoundChain | null): void {
  pageChain = chain;
}
