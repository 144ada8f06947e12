// A track decoded whole into the page's one audio system and played from there, with the face of an audio
// element. An element's sound reaches that system through a buffer its decoder fills up to a second ahead, on
// its own time: when it is heard cannot be known, and two of them never join exactly. A decoded track is played
// by the audio system's own clock: the next one starts on the sample after the last one's end, and a fade's
// two edges fall where they were put.
import { PRESS_PLAY, SoundChainError, type AudioContextLike, type AudioNodeLike, type GainNodeLike } from "./chain";

export interface AudioBufferLike {
  readonly duration: number;
}
export interface BufferSourceLike extends AudioNodeLike {
  buffer: AudioBufferLike | null;
  onended: (() => void) | null;
  start(when: number, offset: number): void;
  stop(): void;
  disconnect?(): void;
}
export interface DecodingContextLike extends AudioContextLike {
  decodeAudioData(data: ArrayBuffer): Promise<AudioBufferLike>;
  createBufferSource(): BufferSourceLike;
}

export interface DecodedAudioDeps {
  context(): DecodingContextLike;
  /** The file's bytes; throws when they cannot be read. */
  fetch(url: string): Promise<ArrayBuffer>;
}

/** Tracks longer than this play on an element: two decoded at once hold up to 2 × 230 MB (48 kHz stereo floats). */
export const DECODE_MAX_SECS = 600;

const HAVE_NOTHING = 0;
const HAVE_ENOUGH_DATA = 4;
const MEDIA_ERR_NETWORK = 2;
const MEDIA_ERR_SRC_NOT_SUPPORTED = 4;

export class DecodedAudio {
  private url = "";
  private buffer: AudioBufferLike | null = null;
  private loads = 0;
  private loading: Promise<void> | null = null;
  private node: BufferSourceLike | null = null;
  private bus: GainNodeLike | null = null;
  /** The track position at `startedAt` (or where it stands while paused). */
  private offset = 0;
  private startedAt = 0;
  private running = false;
  private done = false;
  private failure: { code: number; message: string } | null = null;
  private readonly listeners = new Map<string, Set<() => void>>();
  /** The level is its element gain in the chain; kept for the element's face. */
  volume = 1;
  readyState = HAVE_NOTHING;

  constructor(private readonly deps: DecodedAudioDeps) {}

  get src(): string {
    return this.url;
  }

  set src(url: string) {
    this.stopNode();
    this.running = false;
    this.url = url;
    this.buffer = null;
    this.offset = 0;
    this.done = false;
    this.failure = null;
    this.readyState = HAVE_NOTHING;
    this.loading = null;
    if (url) this.load();
  }

  get duration(): number {
    return this.buffer ? this.buffer.duration : NaN;
  }

  get paused(): boolean {
    return !this.running;
  }

  get ended(): boolean {
    return this.done;
  }

  get error(): { code: number; message: string } | null {
    return this.failure;
  }

  /** Where it plays on the audio system's clock (before that system's own output latency). */
  get currentTime(): number {
    if (!this.running) return this.offset;
    const t = this.offset + Math.max(0, this.deps.context().currentTime - this.startedAt);
    return Math.min(t, this.duration);
  }

  set currentTime(t: number) {
    const d = this.duration;
    const to = Math.max(0, Number.isFinite(d) ? Math.min(t, d) : t);
    this.done = false;
    this.emit("seeking");
    if (this.running) {
      this.offset = to;
      this.startNode(this.deps.context().currentTime);
    } else {
      this.offset = to;
    }
    this.emit("seeked");
  }

  /** The audio system's time now. */
  clock(): number {
    return this.deps.context().currentTime;
  }

  /** The audio system's time at which it plays the track's `position` (null while it does not play). */
  timeAt(position: number): number | null {
    return this.running ? this.startedAt + (position - this.offset) : null;
  }

  /** The audio system's time just after its last sample (null while it does not play). */
  endTime(): number | null {
    const d = this.duration;
    return Number.isFinite(d) ? this.timeAt(d) : null;
  }

  /** What the chain wires: all its sound goes through here. */
  output(): GainNodeLike {
    this.bus ??= this.deps.context().createGain();
    return this.bus;
  }

  load(): void {
    const url = this.url;
    const load = ++this.loads;
    this.emit("loadstart");
    const loading = (async () => {
      let data: ArrayBuffer;
      try {
        data = await this.deps.fetch(url);
      } catch (err) {
        if (load === this.loads) this.fail(MEDIA_ERR_NETWORK, `No se pudo leer la pista: ${messageOf(err)}`);
        throw err;
      }
      if (load !== this.loads) return;
      try {
        const buffer = await this.deps.context().decodeAudioData(data);
        if (load !== this.loads) return;
        this.buffer = buffer;
      } catch (err) {
        if (load === this.loads) this.fail(MEDIA_ERR_SRC_NOT_SUPPORTED, `No se pudo decodificar la pista: ${messageOf(err)}`);
        throw err;
      }
      this.readyState = HAVE_ENOUGH_DATA;
      this.emit("loadedmetadata");
      this.emit("canplay");
    })();
    this.loading = loading;
    loading.catch(() => {});
  }

  /** Settles once its source is decoded; throws when it cannot be. */
  async loaded(): Promise<void> {
    if (this.buffer) return;
    if (!this.loading) throw new Error("Sin pista que reproducir");
    await this.loading;
    if (!this.buffer) throw new Error("La pista cambió mientras se cargaba");
  }

  play(): Promise<void> {
    return this.playAt(null);
  }

  /** Plays from where it stands at the audio system's time `when` (at once when null or past). */
  async playAt(when: number | null): Promise<void> {
    await this.loaded();
    if (this.running) return;
    const ctx = this.deps.context();
    if (ctx.state === "suspended") await ctx.resume().catch(() => {});
    // Without a gesture of the listener's yet the audio system stays asleep: nothing would be heard.
    if (ctx.state === "suspended") throw new SoundChainError(PRESS_PLAY);
    if (this.done) {
      this.offset = 0;
      this.done = false;
    }
    this.startNode(when ?? ctx.currentTime);
    this.emit("play");
    this.emit("playing");
  }

  /** Restarts the audio system's output, which may stall after a resume while the system says it runs. */
  wake(): void {
    const ctx = this.deps.context();
    if (!ctx.suspend) return;
    void ctx
      .suspend()
      .then(() => ctx.resume())
      .catch(() => {});
  }

  pause(): void {
    if (!this.running) return;
    this.offset = this.currentTime;
    this.stopNode();
    this.running = false;
    this.emit("pause");
  }

  removeAttribute(name: string): void {
    if (name === "src") this.src = "";
  }

  addEventListener(type: string, cb: () => void): void {
    let set = this.listeners.get(type);
    if (!set) this.listeners.set(type, (set = new Set()));
    set.add(cb);
  }

  removeEventListener(type: string, cb: () => void): void {
    this.listeners.get(type)?.delete(cb);
  }

  private startNode(at: number): void {
    this.stopNode();
    const ctx = this.deps.context();
    const node = ctx.createBufferSource();
    node.buffer = this.buffer;
    node.connect(this.output());
    const start = Math.max(at, ctx.currentTime);
    node.start(start, this.offset);
    node.onended = () => {
      if (this.node !== node) return;
      this.node = null;
      this.running = false;
      this.offset = this.duration;
      this.done = true;
      this.emit("ended");
    };
    this.node = node;
    this.startedAt = start;
    this.running = true;
  }

  private stopNode(): void {
    const node = this.node;
    this.node = null;
    if (!node) return;
    node.onended = null;
    try {
      node.stop();
    } catch {
      // never started
    }
    node.disconnect?.();
  }

  private fail(code: number, message: string): void {
    this.failure = { code, message };
    this.emit("error");
  }

  private emit(type: string): void {
    for (const cb of [...(this.listeners.get(type) ?? [])]) cb();
  }
}

export function isDecodedAudio(el: unknown): el is DecodedAudio {
  return el instanceof DecodedAudio;
}

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
