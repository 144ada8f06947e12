// A recording stand-in for the platform's audio system and media elements: what the chain builds, wires
// and sets, in order.
import type { AudioContextLike, AudioNodeLike, AudioParamLike } from "../chain";

export class FakeParam implements AudioParamLike {
  value = 0;
  readonly events: string[] = [];
  setValueAtTime(value: number, time: number) {
    this.value = value;
    this.events.push(`set ${value} @${time}`);
  }
  setTargetAtTime(target: number, time: number, timeConstant: number) {
    this.value = target;
    this.events.push(`target ${target} @${time} tc${timeConstant}`);
  }
  cancelScheduledValues(time: number) {
    this.events.push(`cancel @${time}`);
  }
}

export class FakeNode implements AudioNodeLike {
  readonly outputs: FakeNode[] = [];
  type = "";
  readonly gain = new FakeParam();
  readonly frequency = new FakeParam();
  readonly Q = new FakeParam();
  readonly threshold = new FakeParam();
  readonly knee = new FakeParam();
  readonly ratio = new FakeParam();
  readonly attack = new FakeParam();
  readonly release = new FakeParam();
  constructor(readonly kind: string, readonly element?: unknown) {}
  connect(destination: AudioNodeLike) {
    this.outputs.push(destination as FakeNode);
    return destination;
  }
}

export class FakeAudioContext implements AudioContextLike {
  currentTime = 0;
  state = "running";
  baseLatency = 0.01;
  outputLatency = 0.02;
  /** Whether resume() gets the system running (false: no user gesture yet). */
  resumable = true;
  readonly destination = new FakeNode("destination");
  readonly nodes: FakeNode[] = [];
  private make(kind: string, element?: unknown) {
    const n = new FakeNode(kind, element);
    this.nodes.push(n);
    return n;
  }
  createGain() {
    const n = this.make("gain");
    n.gain.value = 1;
    return n;
  }
  createBiquadFilter() {
    return this.make("biquad");
  }
  createDynamicsCompressor() {
    return this.make("compressor");
  }
  createMediaElementSource(element: HTMLMediaElement) {
    return this.make("source", element);
  }
  async resume() {
    if (this.resumable) this.state = "running";
  }
  /** The chain from a node to the output, following first outputs. */
  pathFrom(node: FakeNode): FakeNode[] {
    const out: FakeNode[] = [];
    for (let n: FakeNode | undefined = node; n; n = n.outputs[0]) out.push(n);
    return out;
  }
}

export interface FakeElement {
  src: string;
  currentSrc: string;
  paused: boolean;
  currentTime: number;
  volume: number;
  muted: boolean;
  crossOrigin: string | null;
  duration: number;
  ended: boolean;
  playbackRate: number;
  log: string[];
  pause(): void;
  play(): Promise<void>;
  load(): void;
  addEventListener(type: string, cb: () => void): void;
  /** Runs the listeners of an event, as the element would fire it. */
  fire(type: string): void;
}

export function fakeElement(src: string, over: Partial<FakeElement> = {}): FakeElement & HTMLMediaElement {
  const listeners = new Map<string, (() => void)[]>();
  const el: FakeElement = {
    src,
    currentSrc: src,
    paused: true,
    currentTime: 0,
    volume: 1,
    muted: false,
    crossOrigin: null,
    duration: NaN,
    ended: false,
    playbackRate: 1,
    log: [],
    pause() {
      el.paused = true;
      el.log.push("pause");
    },
    async play() {
      el.paused = false;
      el.log.push("play");
    },
    load() {
      el.log.push(`load ${el.crossOrigin}`);
      el.currentTime = 0;
    },
    addEventListener(type: string, cb: () => void) {
      listeners.set(type, [...(listeners.get(type) ?? []), cb]);
    },
    fire(type: string) {
      for (const cb of listeners.get(type) ?? []) cb();
    },
    ...over,
  };
  return el as FakeElement & HTMLMediaElement;
}
