// The page's own route: two audio elements that take turns, for what the engine cannot open (a stream, a
// container it does not read, a missing file) and for a listener who turned the engine off. It loads, plays,
// pauses and fades them, on the player's timer (a hidden web view stops display frames); the player decides
// what plays and hears of an element's end, its failure and a fade's end.
import { errorText, invoke } from "../../shell/client";
import type { Track } from "../../shared/tracks";
import type { AudioLike, SoundPort } from "./ports";
import { fadeLevel, webFadeMs } from "./transitions";

export interface PageHost {
  now(): number;
  /** Waits `ms` on the player's timer. */
  sleep(ms: number): Promise<void>;
  sound: SoundPort;
  createAudio(): AudioLike | null;
  mediaUrl(path: string): string | null;
  /** The volume the elements play at (0 while muted). */
  volume(): number;
  /** The playback generation: a fade started for one gives way to a new play. */
  gen(): number;
  /** The track the active element plays. */
  current(): Track | null;
  /** The active element played its source out. */
  ended(): void;
  /** The active element failed for good (after its one retry): the text to show. */
  failed(text: string): void;
  /** A fade began, and ended: the incoming track now plays on the active element from `at`. */
  fadeBegan(): void;
  fadeDone(outgoing: Track, incoming: Track, index: number, at: number): void;
  /** A fade could not start (the text), or gave way to a new play. */
  fadeFailed(text: string | null): void;
}

/**
 * The incoming element of a fade is loaded this long before it is played: a load takes 40 ms on an idle machine and
 * well over 100 ms on a busy one, and an element played before its load is done is heard that much late. Played
 * loaded, it is heard a steady time after its `playing`, and the fade comes in when it is due.
 */
const PRELOAD_MS = 500;
/**
 * A loaded wired element is first heard about this long after its `playing`; a change of its level is heard about
 * this long after it is made (the audio system renders that far ahead of its output, which it reports as no latency).
 */
const PLAYING_TO_SOUND_MS = 80;
/** HTMLMediaElement's readiness from which it can play on; and the longest a start waits for it. */
const HAVE_FUTURE_DATA = 3;
const LOAD_WAIT_MS = 2000;
const LEVEL_TO_SOUND_MS = 120;
/** An element that says it plays, holds enough to, and whose clock stood still this long is played again. */
const STALL_MS = 1000;
const STALL_RETRIES = 3;

interface Fade {
  from: AudioLike;
  to: AudioLike;
  fromTrack: Track;
  toTrack: Track;
  toIndex: number;
  startedAt: number;
  fadeMs: number;
  gen: number;
}

export class PageElements {
  private elements: [AudioLike, AudioLike] | null = null;
  private active = 0;
  private fade: Fade | null = null;
  private retried = false;
  /** The source each element was loaded with ahead of its start (null: none, or it was given another since). */
  private preloaded: [string | null, string | null] = [null, null];
  /** Where the playing element's clock last stood, since when, and how often it was played again there. */
  private stall: { el: AudioLike; time: number; since: number; retries: number } | null = null;

  constructor(private readonly host: PageHost) {}

  get fading(): boolean {
    return this.fade !== null;
  }

  /** The element that plays the current track, once there is one. */
  activeElement(): AudioLike | null {
    return this.elements?.[this.active] ?? null;
  }

  /** Whether the active element holds a source that a resume can play on. */
  loaded(): boolean {
    return !!this.activeElement()?.src;
  }

  private ensure(): [AudioLike, AudioLike] | null {
    if (this.elements) return this.elements;
    const a = this.host.createAudio();
    const b = this.host.createAudio();
    if (!a || !b) return null;
    this.elements = [a, b];
    for (const [i, el] of this.elements.entries()) {
      this.host.sound.prepareElement(el);
      el.addEventListener("ended", () => i === this.active && this.host.ended());
      el.addEventListener("error", () => this.onError(i));
    }
    return this.elements;
  }

  /** Silences both elements and drops a fade (an ended element's tail is left to finish). */
  stop(): void {
    this.fade = null;
    for (const el of this.elements ?? []) {
      if (el.paused) continue;
      this.host.sound.hush?.(el);
      el.pause();
    }
  }

  /** Where the element's sound is heard now: its own clock may run ahead of that. */
  heard(el: AudioLike): number {
    return this.host.sound.heardPosition?.(el) ?? el.currentTime;
  }

  /**
   * On the player's timer. The web view's media backend may drop a play asked for while it settles a load or a
   * seek: the element then says it plays while its pipeline stays paused, and nothing is heard, on a busy machine
   * one start in a few. Its clock tells: one that stands still while the element holds enough to play on is
   * paused and played again, which wakes it.
   */
  watchStall(now: number): void {
    const el = this.activeElement();
    if (!el || el.paused || el.ended || el.seeking || this.fade || (el.readyState ?? HAVE_FUTURE_DATA) < HAVE_FUTURE_DATA) {
      this.stall = null;
      return;
    }
    const s = this.stall;
    if (!s || s.el !== el || s.time !== el.currentTime) {
      this.stall = { el, time: el.currentTime, since: now, retries: 0 };
      return;
    }
    if (now - s.since < STALL_MS || s.retries >= STALL_RETRIES) return;
    s.retries++;
    s.since = now;
    el.pause();
    void el.play().catch(() => {});
  }

  /** Waits `secs` on the player's timer. */
  sleepFor(secs: number): Promise<void> {
    return this.host.sleep(secs * 1000);
  }

  /** Seconds of sound of an ended element still to be heard. */
  pendingTail(): number {
    let tail = 0;
    for (const el of this.elements ?? []) tail = Math.max(tail, this.host.sound.pendingTail?.(el) ?? 0);
    return tail;
  }

  /** Stops and puts the active element back at its start. */
  rewind(): void {
    this.stop();
    const el = this.activeElement();
    if (el?.src) el.currentTime = 0;
  }

  /** Plays a track on the active element from `startSecs`; false when the page cannot play it (nothing thrown). */
  /**
   * Loads and plays the track. An element that ended may still be sounding through the page's chain: the track
   * takes the other one, whose routing waits for that tail; a start no longer `wanted` after the wait plays nothing.
   */
  async start(track: Track, startSecs: number, wanted: () => boolean): Promise<"played" | "unplayable" | "superseded"> {
    const els = this.ensure();
    const url = this.host.mediaUrl(track.file_path);
    if (!els || !url) return "unplayable";
    if (els[this.active]!.ended) this.active = 1 - this.active;
    this.stop();
    this.retried = false;
    const el = els[this.active]!;
    const ready = this.preloaded[this.active] === url;
    this.preloaded = [null, null];
    // Loaded ahead, it is played as it is: a new source or a seek would load it again.
    if (!ready) el.src = url;
    if (!ready || Math.abs(el.currentTime - startSecs) > 0.001) el.currentTime = startSecs;
    await this.host.sound.applyElement(el, track, this.host.volume(), 1);
    if (!wanted()) return "superseded";
    await this.ready(el);
    if (!wanted()) return "superseded";
    await el.play();
    return "played";
  }

  /**
   * Waits until the element can play (at most LOAD_WAIT_MS). Played before, its `playing` comes before its decoder
   * is under way, and what is heard of it runs a varying time behind the clock that times its end and the next join.
   */
  private ready(el: AudioLike): Promise<void> {
    if (el.readyState === undefined || el.readyState >= HAVE_FUTURE_DATA) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        el.removeEventListener?.("canplay", done);
        el.removeEventListener?.("error", done);
        resolve();
      };
      el.addEventListener("canplay", done);
      el.addEventListener("error", done);
      void this.host.sleep(LOAD_WAIT_MS).then(done);
    });
  }

  /**
   * Loads the track that follows on the other element, silent, ahead of the active one's end: started when the
   * end has been heard, a loaded element sounds at once, where one loaded only then is heard its load's time late
   * (40 ms on an idle machine, over 100 ms on a busy one). Not while that element is still sounding or in a fade.
   * An element that ended with a second still to be heard has its follower loaded at its end, as without this.
   */
  preload(track: Track): void {
    const els = this.elements;
    const url = this.host.mediaUrl(track.file_path);
    if (!els || !url || this.fade) return;
    const other = 1 - this.active;
    const el = els[other]!;
    if (this.preloaded[other] === url || !el.paused || (this.host.sound.pendingTail?.(el) ?? 0) > 0) return;
    this.preloaded[other] = url;
    // Paused it plays nothing, but a wired one hands its first buffer to the chain as it loads. Its route (the
    // chain or its own volume) is its start's to choose, as for a track not loaded ahead.
    this.host.sound.hush?.(el);
    el.src = url;
    el.currentTime = 0;
  }

  /** Plays the loaded track on from `at`. */
  async resume(track: Track, at: number): Promise<void> {
    const el = this.activeElement()!;
    el.currentTime = at;
    await this.host.sound.applyElement(el, track, this.host.volume(), 1);
    await el.play();
  }

  seek(to: number): void {
    const el = this.activeElement();
    if (el) el.currentTime = to;
  }

  /** The sound settings changed: the active element takes its track's new level (not during a fade). */
  async reapply(track: Track): Promise<void> {
    const el = this.activeElement();
    if (el && !this.fade) await this.host.sound.applyElement(el, track, this.host.volume(), 1);
  }

  /**
   * Fades from the active element to the other, which plays `next` from `startSecs`. The incoming element is
   * played when the fade's length is left before `endSecs` of what is heard of the outgoing one, so that its end is
   * heard whole under the fade. It is loaded a little before (PRELOAD_MS), not at the plan: a wired element loaded
   * and left paused for long fills its decoder's second ahead, and after playing that out its sound breaks off
   * while the decoder catches up.
   */
  async crossfade(outgoing: Track, next: Track, nextIndex: number, startSecs: number, endSecs: number): Promise<void> {
    const els = this.elements;
    const url = this.host.mediaUrl(next.file_path);
    if (!els || !url || this.fade) return;
    const gen = this.host.gen();
    this.host.fadeBegan();
    const from = els[this.active]!;
    const to = els[1 - this.active]!;
    const settings = this.host.sound.transitions();
    let suggested: number | null = null;
    if (settings.smartCrossfadeEnabled) {
      try {
        suggested = (await invoke("get_crossfade_dj_duration_cmd", { fromTrackId: outgoing.id, toTrackId: next.id, fallbackMs: settings.crossfadeMs })).duration_ms;
      } catch {
        suggested = null;
      }
    }
    const fadeMs = webFadeMs(settings, suggested);
    try {
      const playAt = this.host.now() + (endSecs - this.heard(from)) * 1000 - fadeMs - PLAYING_TO_SOUND_MS;
      const loadIn = playAt - PRELOAD_MS - this.host.now();
      if (loadIn > 0) await this.host.sleep(loadIn);
      if (gen !== this.host.gen()) return;
      this.preloaded = [null, null];
      to.src = url;
      to.currentTime = startSecs;
      await this.host.sound.applyElement(to, next, this.host.volume(), 0);
      const playIn = playAt - this.host.now();
      if (playIn > 0) await this.host.sleep(playIn);
      if (gen !== this.host.gen()) return;
      await to.play();
    } catch (err) {
      if (gen === this.host.gen()) this.host.fadeFailed(errorText(err));
      return;
    }
    if (gen !== this.host.gen()) {
      to.pause();
      return;
    }
    const playing = this.host.now();
    // Its levels are heard from its first sound on, and the clock that times the next fade runs from then.
    this.host.sound.heardFrom?.(to, startSecs, PLAYING_TO_SOUND_MS);
    const startedAt = playing + PLAYING_TO_SOUND_MS - LEVEL_TO_SOUND_MS;
    this.fade = { from, to, fromTrack: outgoing, toTrack: next, toIndex: nextIndex, startedAt, fadeMs, gen };
    // Its first level now: at 0 until then, its first sound goes unheard.
    this.stepFade(this.host.now());
  }

  /** One step of a running fade; false when there is none. */
  stepFade(now: number): boolean {
    const f = this.fade;
    if (!f) return false;
    if (f.gen !== this.host.gen()) {
      f.to.pause();
      this.fade = null;
      this.host.fadeFailed(null);
      return true;
    }
    const level = fadeLevel(now - f.startedAt, f.fadeMs);
    const vol = this.host.volume();
    this.host.sound.setElementLevel(f.from, f.fromTrack, vol, 1 - level);
    this.host.sound.setElementLevel(f.to, f.toTrack, vol, level);
    if (level < 1) return true;
    f.from.pause();
    this.fade = null;
    this.active = 1 - this.active;
    this.retried = false;
    this.host.fadeDone(f.fromTrack, f.toTrack, f.toIndex, f.to.currentTime);
    return true;
  }

  /** Pauses both elements for good (the page goes away). */
  dispose(): void {
    for (const el of this.elements ?? []) el.pause();
  }

  // An aborted load is a new source; a network failure or an unsupported source is retried once per track at
  // the same place; anything else, or a second failure, is the player's to show.
  private onError(i: number): void {
    if (i !== this.active || !this.elements) return;
    const el = this.elements[i]!;
    const code = el.error?.code ?? 0;
    if (code === 1) return;
    const current = this.host.current();
    if ((code === 2 || code === 4) && !this.retried && current) {
      this.retried = true;
      // From what was heard: the element's own clock ran ahead, and the reload drops what it had handed on.
      const at = this.heard(el);
      const url = this.host.mediaUrl(current.file_path);
      if (url) {
        this.preloaded[i] = null;
        el.src = url;
        el.load();
        el.currentTime = at;
        void el.play().catch(() => {});
        return;
      }
    }
    this.stop();
    this.host.failed(el.error?.message || "No se pudo reproducir la pista.");
  }
}
