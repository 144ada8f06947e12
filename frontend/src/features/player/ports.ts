// What the player asks of the sound side and of an audio element: the seams its parts are tested through.
import type { Track } from "../../shared/tracks";
import type { SoundProfileArg } from "./sound/profile";
import type { TransitionSettings } from "./transitions";

export type Engine = "oxe" | "html";

export interface RouteChoice {
  engine: Engine;
  reason: string;
  /** Quality label and detail of the source, when known. */
  label: string | null;
  detail: string | null;
}

/** What the player asks of the sound side: route, gain, preset, transition settings and element levels. */
export interface SoundPort {
  /** `engineOff`: the route as if the listener had turned the engine off (the engine has no output). */
  route(track: Track, options?: { engineOff?: boolean }): RouteChoice;
  /** Linear gain of the track at the volume, for the native engine. */
  nativeGain(track: Track, volume: number): number;
  /** The processing the engine applies to the track's samples; null: none. */
  engineProfile(track: Track): SoundProfileArg | null;
  preset(): string;
  transitions(): TransitionSettings;
  isTikTok(track: Track): boolean;
  /** The stored volume (0..1), and a change of it (saved by the sound side). */
  volume(): number;
  setVolume(volume: number): void;
  /** Once per element, before its first source. */
  prepareElement(el: AudioLike): void;
  /** Routes an element for its track (its own volume, or through the processing chain) at a fade level. */
  applyElement(el: AudioLike, track: Track, volume: number, fade: number): Promise<void>;
  /** An element's level during a fade, keeping how it is routed. */
  setElementLevel(el: AudioLike, track: Track, volume: number, fade: number): void;
  /**
   * Where the element's sound is heard now, when the sound side runs it through a path that lags the element's
   * own clock (null, or not given: the element's clock is what is heard).
   */
  heardPosition?(el: AudioLike): number | null;
  /** The element, just started from `position`, is first heard `inMs` from now. */
  heardFrom?(el: AudioLike, position: number, inMs: number): void;
  /** Seconds of an ended element's sound still to be heard (0, or not given: none). */
  pendingTail?(el: AudioLike): number;
  /** Wires the element that is to follow and sets its track's level, the chain's state left to what plays now. */
  prime?(el: AudioLike, track: Track, volume: number): Promise<void>;
  /** Moves the element's level from one fade level to another between two times of the audio system. */
  rampLevel?(el: AudioLike, track: Track, volume: number, fromFade: number, toFade: number, start: number, end: number): void;
  /** Silences what the element already handed on, before it is paused mid-track. */
  hush?(el: AudioLike): void;
  /** Calls back when the sound settings change. */
  onChange(cb: () => void): () => void;
}

/** The part of an audio element the player uses. */
export interface AudioLike {
  src: string;
  currentTime: number;
  readonly duration: number;
  readonly paused: boolean;
  /** True once the element played its source out (an element without it counts as not ended). */
  readonly ended?: boolean;
  volume: number;
  readonly error: { code: number; message: string } | null;
  /** How much of its source it holds (HTMLMediaElement's levels; an element without it counts as ready). */
  readonly readyState?: number;
  /** True while a seek is under way (an element without it counts as not seeking). */
  readonly seeking?: boolean;
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
  addEventListener(type: string, cb: () => void): void;
  removeEventListener?(type: string, cb: () => void): void;
}
