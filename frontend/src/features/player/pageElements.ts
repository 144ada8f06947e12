// The page's own route: two audio elements that take turns, for what the engine cannot open (a stream, a
// container it does not read, a missing file) and for a listener who turned the engine off. It loads, plays,
// pauses and fades them, on the player's timer (a hidden web view stops display frames); the player decides
// what plays and hears of an element's end, its failure and a fade's end.
import { errorText, invoke } from "../../shell/client";
import type { Track } from "../../shared/tracks";
import type { AudioLike, SoundPort } from "./ports";
import { fadeLevel, webFadeMs } from "./transitions";

/** What the page asks of a decoded track beyond an element's face: the audio system's clock. */
export interface DecodedLike extends AudioLike {
  clock(): number;
  timeAt(position: number): number | null;
  endTime(): number | null;
  playAt(when: number | null): Promise<void>;
  loaded(): Promise<void>;
  /** Restarts an audio system that says it runs while its clock hardly moves. */
  wake?(): void;
}

type Kind = "media" | "decoded";

export interface PageHost {
  now(): number;
  /** Waits `ms` on the player's timer. */
  sleep(ms: number): Promise<void>;
  sound: SoundPort;
  createAudio(): AudioLike | null;
  mediaUrl(path: string): string | null;
  /** A player that decodes a whole track into the audio system (none: every track plays on an element). */
  createDecoded?(): DecodedLike | null;
  /** Where a track's bytes are read to be decoded; null: it plays on an element (a stream, a long track). */
  decodedUrl?(track: Track): string | null;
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
/** How long a playing element's clock is watched before it counts as stalled, how slow it is then, how often it is woken. */
const STALL_MS = 1000;
const STALL_RATE = 0.25;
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
  /** A fade between decoded tracks runs on the audio system's clock: it is over at this time of it. */
  endsAt?: number;
}

export class PageElements {
  private pairs: Record<Kind, [AudioLike, AudioLike] | null> = { media: null, decoded: null };
  private current: AudioLike | null = null;
  private fade: Fade | null = null;
  private retried = false;
  /** The source each element was loaded with ahead of its start (none: it was given another since). */
  private readonly preloaded = new Map<AudioLike, string>();
  /** The decoded element set to start on the sample after the current one's last, and its source. */
  private joined: { el: DecodedLike; url: string; track: Track } | null = null;
  private joining: AudioLike | null = null;
  /** Where the playing element's clock last stood, since when, and how often it was played again there. */
  private stall: { el: AudioLike; time: number; since: number; retries: number } | null = null;

  constructor(private readonly host: PageHost) {}

  get fading(): boolean {
    return this.fade !== null;
  }

  /** The element that plays the current track, once there is one. */
  activeElement(): AudioLike | null {
    return this.current;
  }

  /** Whether the current track is decoded and plays: its follower is then decoded and set ahead. */
  decodesAhead(): boolean {
    return !!this.current && this.isDecoded(this.current) && !this.current.paused;
  }

  /** Whether the active element holds a source that a resume can play on. */
  loaded(): boolean {
    return !!this.activeElement()?.src;
  }

  private kindOf(track: Track): { kind: Kind; url: string | null } {
    const decoded = this.host.decodedUrl?.(track) ?? null;
    if (decoded && this.host.createDecoded) return { kind: "decoded", url: decoded };
    return { kind: "media", url: this.host.mediaUrl(track.file_path) };
  }

  private ensure(kind: Kind): [AudioLike, AudioLike] | null {
    const have = this.pairs[kind];
    if (have) return have;
    const make = () => (kind === "decoded" ? (this.host.createDecoded?.() ?? null) : this.host.createAudio());
    const a = make();
    const b = make();
    if (!a || !b) return null;
    const pair: [AudioLike, AudioLike] = [a, b];
    this.pairs[kind] = pair;
    for (const el of pair) {
      this.host.sound.prepareElement(el);
      el.addEventListener("ended", () => el === this.current && this.host.ended());
      el.addEventListener("error", () => this.onError(el));
    }
    return pair;
  }

  private all(): AudioLike[] {
    return [...(this.pairs.media ?? []), ...(this.pairs.decoded ?? [])];
  }

  /** The element of the kind that a track to follow takes: the other one of the pair the current one is in. */
  private otherOf(pair: [AudioLike, AudioLike]): AudioLike {
    return pair[0] === this.current ? pair[1] : pair[0];
  }

  /** Silences both elements and drops a fade (an ended element's tail is left to finish). */
  stop(): void {
    this.fade = null;
    this.joined = null;
    for (const el of this.all()) {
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
   * seek, and its audio system's output may stall after a resume: the element (or the audio system) then says it
   * plays while its clock hardly moves, and nothing is heard; on a busy machine one start in a few. A clock that
   * moves less than a quarter of the time that passed, while the element holds enough to play on, is woken: an
   * element is paused and played again, the audio system suspended and resumed.
   */
  watchStall(now: number): void {
    const el = this.activeElement();
    if (!el || el.paused || el.ended || el.seeking || this.fade || (el.readyState ?? HAVE_FUTURE_DATA) < HAVE_FUTURE_DATA) {
      this.stall = null;
      return;
    }
    const t = el.currentTime;
    const s = this.stall;
    if (!s || s.el !== el) {
      this.stall = { el, time: t, since: now, retries: 0 };
      return;
    }
    const waited = now - s.since;
    if (waited < STALL_MS) return;
    const moved = t - s.time;
    const stalled = moved >= 0 && moved * 1000 < waited * STALL_RATE;
    s.retries = stalled ? s.retries : 0;
    s.time = t;
    s.since = now;
    if (!stalled || s.retries >= STALL_RETRIES) return;
    s.retries++;
    if (this.isDecoded(el)) {
      (el as DecodedLike).wake?.();
    } else {
      el.pause();
      void el.play().catch(() => {});
    }
  }

  /** Waits `secs` on the player's timer. */
  sleepFor(secs: number): Promise<void> {
    return this.host.sleep(secs * 1000);
  }

  /** Seconds of sound of an ended element still to be heard. */
  pendingTail(): number {
    let tail = 0;
    for (const el of this.all()) tail = Math.max(tail, this.host.sound.pendingTail?.(el) ?? 0);
    return tail;
  }

  /** Stops and puts the active element back at its start. */
  rewind(): void {
    this.stop();
    const el = this.activeElement();
    if (el?.src) el.currentTime = 0;
  }

  /**
   * Loads and plays the track. An element that ended may still be sounding through the page's chain: the track
   * takes the other one, whose routing waits for that tail; a start no longer `wanted` after the wait plays nothing.
   * A decoded track set to follow the one that ended already plays: it is taken as it is.
   */
  async start(track: Track, startSecs: number, wanted: () => boolean): Promise<"played" | "unplayable" | "superseded"> {
    const { kind, url } = this.kindOf(track);
    const els = this.ensure(kind);
    if (!els || !url) return "unplayable";
    const joined = this.joined;
    this.joined = null;
    if (joined && joined.url === url && startSecs === 0 && this.current?.ended && !joined.el.paused) {
      this.current = joined.el;
      this.preloaded.delete(joined.el);
      this.retried = false;
      for (const el of this.all()) if (el !== joined.el && !el.paused) el.pause();
      // Its level was set when it was primed; the chain now takes its track's state.
      await this.host.sound.applyElement(joined.el, track, this.host.volume(), 1);
      return "played";
    }
    // The other element when the current one ended or already holds this track (a skip to what was loaded ahead).
    const other = this.otherOf(els);
    if (!this.current || !els.includes(this.current) || this.current.ended || this.preloaded.get(other) === url) this.current = other;
    this.stop();
    this.retried = false;
    const el = this.current;
    const ready = this.preloaded.get(el) === url;
    this.preloaded.clear();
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
   *
   * A decoded track that follows a decoded one is decoded meanwhile, and with `join` (the two are to join without
   * a fade) set to start on the audio system's clock at the sample after the current track's last.
   */
  preload(track: Track, join = false): void {
    const { kind, url } = this.kindOf(track);
    if (!url || this.fade) return;
    const els = kind === "decoded" ? this.ensure(kind) : this.pairs.media;
    if (!els) return;
    const el = this.otherOf(els);
    if (this.joined && (this.joined.el !== el || this.joined.url !== url)) this.unjoin();
    if (this.preloaded.get(el) !== url) {
      if (!el.paused || (this.host.sound.pendingTail?.(el) ?? 0) > 0) return;
      this.preloaded.set(el, url);
      if (kind === "media") {
        // Paused it plays nothing, but a wired one hands its first buffer to the chain as it loads. Its route (the
        // chain or its own volume) is its start's to choose, as for a track not loaded ahead.
        this.host.sound.hush?.(el);
      }
      el.src = url;
      el.currentTime = 0;
    }
    if (kind === "decoded" && join && !this.joined) void this.joinAfter(el as DecodedLike, url, track);
  }

  /** Sets a decoded element to start where the current decoded track ends, once it is decoded. */
  private async joinAfter(el: DecodedLike, url: string, track: Track): Promise<void> {
    if (this.joining === el) return;
    this.joining = el;
    try {
      await el.loaded();
      await this.host.sound.prime?.(el, track, this.host.volume());
    } catch {
      return; // its start reports what went wrong
    } finally {
      this.joining = null;
    }
    const cur = this.current as DecodedLike | null;
    if (this.joined || this.fade || this.preloaded.get(el) !== url || !el.paused || !cur || cur.paused || !this.isDecoded(cur)) return;
    const end = cur.endTime();
    if (end === null || end <= cur.clock()) return;
    el.currentTime = 0;
    this.joined = { el, url, track };
    await el.playAt(end);
  }

  private isDecoded(el: AudioLike): boolean {
    return !!this.pairs.decoded?.includes(el);
  }

  /** Takes back a join that no longer holds (another track follows, the current one moved). */
  private unjoin(): void {
    const j = this.joined;
    this.joined = null;
    if (j && j !== null && !j.el.paused && j.el !== this.current) j.el.pause();
  }

  /** The track set to follow takes its level again (its record's loudness changed). */
  primeAgain(): void {
    const j = this.joined;
    if (j) void this.host.sound.prime?.(j.el, j.track, this.host.volume())?.catch(() => {});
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
    // The track that was set to follow is set again from the new place.
    if (this.joined) this.unjoin();
    if (el) el.currentTime = to;
  }

  /** The sound settings changed: the active element takes its track's new level (not during a fade). */
  async reapply(track: Track): Promise<void> {
    const el = this.activeElement();
    if (el && !this.fade) await this.host.sound.applyElement(el, track, this.host.volume(), 1);
    // The track set to follow comes in at the new level too.
    const j = this.joined;
    if (j) await this.host.sound.prime?.(j.el, j.track, this.host.volume());
  }

  /**
   * Fades from the active element to the other, which plays `next` from `startSecs`. The incoming element is
   * played when the fade's length is left before `endSecs` of what is heard of the outgoing one, so that its end is
   * heard whole under the fade. It is loaded a little before (PRELOAD_MS), not at the plan: a wired element loaded
   * and left paused for long fills its decoder's second ahead, and after playing that out its sound breaks off
   * while the decoder catches up. Between two decoded tracks both edges are set on the audio system's clock.
   */
  async crossfade(outgoing: Track, next: Track, nextIndex: number, startSecs: number, endSecs: number): Promise<void> {
    const { kind, url } = this.kindOf(next);
    const from = this.current;
    if (!from || !url || this.fade) return;
    const els = this.ensure(kind);
    if (!els) return;
    const gen = this.host.gen();
    this.unjoin();
    this.host.fadeBegan();
    const to = this.otherOf(els);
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
    if (kind === "decoded" && this.isDecoded(from)) {
      await this.crossfadeDecoded(from as DecodedLike, to as DecodedLike, url, outgoing, next, nextIndex, startSecs, endSecs, fadeMs, gen);
      return;
    }
    try {
      const playAt = this.host.now() + (endSecs - this.heard(from)) * 1000 - fadeMs - PLAYING_TO_SOUND_MS;
      const loadIn = playAt - PRELOAD_MS - this.host.now();
      if (loadIn > 0) await this.host.sleep(loadIn);
      if (gen !== this.host.gen()) return;
      this.preloaded.clear();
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

  /**
   * A fade between two decoded tracks: the incoming one starts `fadeMs` before the outgoing one reaches `endSecs`,
   * both levels move in straight lines over the fade, all on the audio system's clock.
   */
  private async crossfadeDecoded(
    from: DecodedLike,
    to: DecodedLike,
    url: string,
    outgoing: Track,
    next: Track,
    nextIndex: number,
    startSecs: number,
    endSecs: number,
    fadeMs: number,
    gen: number,
  ): Promise<void> {
    const sound = this.host.sound;
    try {
      if (this.preloaded.get(to) !== url) {
        this.preloaded.clear();
        to.src = url;
      }
      await to.loaded();
      if (gen !== this.host.gen()) return;
      this.preloaded.delete(to);
      to.currentTime = startSecs;
      await sound.applyElement(to, next, this.host.volume(), 0);
      if (gen !== this.host.gen()) return;
      const outEnd = from.timeAt(endSecs);
      if (outEnd === null) throw new Error("La pista se detuvo antes del fundido");
      const start = Math.max(from.clock(), outEnd - fadeMs / 1000);
      const end = start + fadeMs / 1000;
      sound.rampLevel?.(from, outgoing, this.host.volume(), 1, 0, start, end);
      sound.rampLevel?.(to, next, this.host.volume(), 0, 1, start, end);
      await to.playAt(start);
      if (gen !== this.host.gen()) {
        to.pause();
        return;
      }
      this.fade = { from, to, fromTrack: outgoing, toTrack: next, toIndex: nextIndex, startedAt: this.host.now(), fadeMs, gen, endsAt: end };
    } catch (err) {
      if (gen === this.host.gen()) this.host.fadeFailed(errorText(err));
    }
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
    if (f.endsAt !== undefined) {
      // Its levels move on the audio system's clock: only its end is the player's to see.
      if ((f.to as DecodedLike).clock() < f.endsAt) return true;
    } else {
      const level = fadeLevel(now - f.startedAt, f.fadeMs);
      const vol = this.host.volume();
      this.host.sound.setElementLevel(f.from, f.fromTrack, vol, 1 - level);
      this.host.sound.setElementLevel(f.to, f.toTrack, vol, level);
      if (level < 1) return true;
    }
    f.from.pause();
    this.fade = null;
    this.current = f.to;
    this.retried = false;
    this.host.fadeDone(f.fromTrack, f.toTrack, f.toIndex, f.to.currentTime);
    return true;
  }

  /** Pauses both elements for good (the page goes away). */
  dispose(): void {
    for (const el of this.all()) el.pause();
  }

  // An aborted load is a new source; a network failure or an unsupported source is retried once per track at
  // the same place; anything else, or a second failure, is the player's to show.
  private onError(el: AudioLike): void {
    if (el !== this.current) return;
    const code = el.error?.code ?? 0;
    if (code === 1) return;
    const current = this.host.current();
    if ((code === 2 || code === 4) && !this.retried && current) {
      this.retried = true;
      // From what was heard: the element's own clock ran ahead, and the reload drops what it had handed on.
      const at = this.heard(el);
      const { url } = this.kindOf(current);
      if (url) {
        this.preloaded.delete(el);
        el.src = url;
        // A decoded one reads its source again as it is given it.
        if (!this.isDecoded(el)) el.load();
        el.currentTime = at;
        void el.play().catch(() => {});
        return;
      }
    }
    this.stop();
    this.host.failed(el.error?.message || "No se pudo reproducir la pista.");
  }
}
