// The player: one queue, and the engine that plays it (the page's two audio elements only for what the engine
// cannot open, or when the listener turns it off). The controller keeps the snapshot the views show and wires
// its parts: the planner (what plays next), the engine adapter (the engine's commands and status), the page's
// elements, the listening records, the reports (tray, media controls, saved state), the start of a track, the
// transport and the clock. Everything that must keep running while the window is hidden (fades, end of track,
// status handling) runs on a timer, since a hidden web view stops display frames.
import { errorText, invoke, listen, type Unlisten } from "../../shell/client";
import { BIN_EVENT, decodeBinFrame } from "../../shell/frames";
import type { Track } from "../../shared/tracks";
import { BRAIN_UPDATED_EVENT, CLI_COMMAND_EVENT, TRAY_EVENTS, type CliCommand } from "./api";
import { PlayerClock } from "./clock";
import { EngineAdapter } from "./engine";
import { ListenRecords } from "./listens";
import { LoudnessRefresh } from "./loudness";
import { PageElements, type DecodedLike } from "./pageElements";
import { QueuePlanner } from "./planner";
import type { AudioLike, RouteChoice, SoundPort } from "./ports";
import type { KeyValueStore, QueueContext, Random, Repeat } from "./queue";
import { PlayerReports } from "./reports";
import { positionAt, type PlayerSnapshot } from "./snapshot";
import { TrackStarter } from "./start";
import { decodePlaybackDelta } from "./transitions";
import { Transport } from "./transport";

export type { AudioLike, Engine, RouteChoice, SoundPort } from "./ports";
export { positionAt, type PlayerSnapshot } from "./snapshot";
export { SAVED_QUEUE_MAX } from "./reports";
export { ENGINE_STOPPED_ES, PLAYBACK_STOPPED_ES } from "./clock";
export { ENGINE_NO_OUTPUT_EN, ENGINE_NO_OUTPUT_ES } from "./start";
export { SMART_SHUFFLE_NEEDED_ES } from "./transport";

export interface PlayerSettings {
  libraryQueueLimit: number;
  labNewAlgorithms: boolean;
  focusModeEnabled: boolean;
  partyEnabled: boolean;
  gameModeEnabled: boolean;
}

export interface ControllerDeps {
  sound: SoundPort;
  now(): number;
  random: Random;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(id: unknown): void;
  storage: KeyValueStore | null;
  createAudio(): AudioLike | null;
  mediaUrl(path: string): string | null;
  /** A player that decodes a whole track into the page's audio system, and where it reads a track (null: none). */
  createDecoded?(): DecodedLike | null;
  decodedUrl?(track: Track): string | null;
  settings(): PlayerSettings;
  /** Texts in the interface language. */
  language(): string;
  /** The wall clock in epoch milliseconds (a held-back genre's end, a play's time); Date.now when not given. */
  wallClock?(): number;
}

// Status handling, end of track and fades: well under a frame's worth of error, and alive when hidden.
export const TICK_MS = 40;
// Paused, a tick only sees a held-back genre's time run out: no need to wake the page 25 times a second.
export const IDLE_TICK_MS = 1000;
const STATS_EVERY_MS = 30_000;
const PROFILE_EVERY_MS = 600_000;

export class PlayerController {
  private s: PlayerSnapshot;
  private readonly subscribers = new Set<() => void>();
  private announcing = false;
  // Its parts: what plays next, the listening records, the engine, the page's elements, what others see.
  private readonly planner: QueuePlanner;
  private readonly listens: ListenRecords;
  private readonly engine: EngineAdapter;
  private readonly page: PageElements;
  private readonly reports: PlayerReports;
  private readonly loudness: LoudnessRefresh;
  /** The playback generation: every play, pause, seek or stop makes the answers to older requests stale. */
  private gen = 0;
  // The tick, a track's end, and the current track's transition state.
  private readonly clock: PlayerClock;
  // The start of a track, and the transport.
  private readonly starter: TrackStarter;
  private readonly transport: Transport;
  private timer: unknown = null;
  private ticking = false;
  private statsTimer: unknown = null;
  private profileTimer: unknown = null;
  private unlisteners: Unlisten[] = [];
  private labSeen = false;

  constructor(private readonly deps: ControllerDeps) {
    this.loudness = new LoudnessRefresh({
      now: () => this.deps.now(),
      read: (ids) => invoke("get_tracks_by_ids", { ids }),
      // A decoded track already set to follow takes its new level before it starts.
      changed: () => this.page.primeAgain(),
    });
    this.reports = new PlayerReports({
      now: () => this.deps.now(),
      setTimer: (fn, ms) => this.deps.setTimer(fn, ms),
      clearTimer: (id) => this.deps.clearTimer(id),
      snapshot: () => this.s,
      volume: () => this.effectiveVolume(),
    });
    this.listens = new ListenRecords({
      playedSecs: () => positionAt(this.s, this.deps.now()),
      durationSecs: () => this.s.durationSecs,
      shuffle: () => this.s.shuffle,
      markStarted: (t) => {
        this.planner.started(t);
        this.refreshHeldBack();
      },
      wall: () => this.wall(),
    });
    this.planner = new QueuePlanner({
      now: () => this.deps.now(),
      wall: () => this.wall(),
      random: this.deps.random,
      storage: this.deps.storage,
      settings: () => this.deps.settings(),
    });
    this.page = new PageElements({
      now: () => this.deps.now(),
      // The player's timer repeats: a wait takes its first round and clears it.
      sleep: (ms) =>
        new Promise<void>((resolve) => {
          const id = this.deps.setTimer(() => {
            this.deps.clearTimer(id);
            resolve();
          }, ms);
        }),
      sound: this.deps.sound,
      createAudio: () => this.deps.createAudio(),
      mediaUrl: (path) => this.deps.mediaUrl(path),
      createDecoded: this.deps.createDecoded ? () => this.deps.createDecoded!() : undefined,
      decodedUrl: this.deps.decodedUrl ? (t) => this.deps.decodedUrl!(t) : undefined,
      volume: () => this.effectiveVolume(),
      gen: () => this.gen,
      current: () => this.s.current,
      ended: () => this.clock.onElementEnded(),
      failed: (text) => this.clock.onElementFailed(text),
      fadeBegan: () => {
        this.clock.triggered = true;
        this.set({ crossfading: true });
      },
      fadeDone: (outgoing, incoming, index, at) => this.clock.handOver(outgoing, incoming, index, at),
      fadeFailed: (text) => {
        if (text === null) this.clock.triggered = false;
        this.set(text === null ? { crossfading: false } : { crossfading: false, error: text });
      },
    });
    this.engine = new EngineAdapter({
      now: () => this.deps.now(),
      gen: () => this.gen,
      current: () => (this.s.route?.engine === "oxe" ? this.s.current : null),
      queue: () => this.s.queue,
      durationSecs: () => this.s.durationSecs,
      gain: (t) => this.deps.sound.nativeGain(t, this.effectiveVolume()),
      profile: (t) => this.deps.sound.engineProfile(t),
      preset: () => this.deps.sound.preset(),
      joined: (outgoing, next, index, at) => {
        this.planner.dropNext();
        this.clock.handOver(outgoing, next, index, at);
      },
    });
    // One host for the clock, the start of a track and the transport: each sees it through its own interface.
    const host = {
      now: () => this.deps.now(),
      snapshot: () => this.s,
      set: (patch: Partial<PlayerSnapshot>) => this.set(patch),
      gen: () => this.gen,
      nextGen: () => ++this.gen,
      sound: this.deps.sound,
      random: this.deps.random,
      settings: () => this.deps.settings(),
      language: () => this.deps.language(),
      engine: this.engine,
      page: this.page,
      planner: this.planner,
      listens: this.listens,
      reports: this.reports,
      refreshHeldBack: () => this.refreshHeldBack(),
      routeOf: (t: Track) => this.routeOf(t),
      startAt: (queue: Track[], index: number, startSecs: number, gen: number, record?: boolean, keepError?: boolean) =>
        this.starter.startAt(queue, index, startSecs, gen, record, keepError),
      step: (steps: number, automatic: boolean) => this.transport.step(steps, automatic),
      cannotPlay: (t: Track, text: string, gen: number) => this.starter.cannotPlay(t, text, gen),
      play: (t: Track, list?: Track[] | null) => this.starter.play(t, list),
    };
    this.clock = new PlayerClock(host);
    this.starter = new TrackStarter({ ...host, clock: this.clock });
    this.transport = new Transport({ ...host, clock: this.clock });
    this.s = {
      current: null,
      queue: [],
      index: -1,
      contextType: null,
      playing: false,
      positionSecs: 0,
      durationSecs: 0,
      positionTakenAt: 0,
      volume: 0.85,
      muted: false,
      shuffle: false,
      repeat: "off",
      route: null,
      crossfading: false,
      error: null,
      notice: null,
      heldBack: null,
      stopped: false,
    };
  }

  // ---- store ------------------------------------------------------------------------------------

  getSnapshot = (): PlayerSnapshot => this.s;

  subscribe = (cb: () => void): (() => void) => {
    this.subscribers.add(cb);
    return () => this.subscribers.delete(cb);
  };

  private set(patch: Partial<PlayerSnapshot>): void {
    const wasPlaying = this.s.playing;
    this.s = { ...this.s, ...patch };
    if (this.s.playing !== wasPlaying) this.startTicking();
    for (const cb of [...this.subscribers]) cb();
    // The tray and the listeners hear of it once the turn ends: a play reaches the engine before its news does.
    if (this.announcing) return;
    this.announcing = true;
    queueMicrotask(() => {
      this.announcing = false;
      this.reports.announce();
    });
  }

  // ---- life ---------------------------------------------------------------------------------------

  /** Starts listening and restores the saved player, paused. */
  async start(): Promise<void> {
    this.s = { ...this.s, volume: this.deps.sound.volume() };
    this.planner.loadLearning();
    this.labSeen = this.deps.settings().labNewAlgorithms;
    this.refreshHeldBack();
    this.unlisteners.push(
      listen<unknown>(BIN_EVENT, (payload) => this.onBinFrame(payload)),
      listen(TRAY_EVENTS.playPause, () => void this.transport.togglePlay()),
      listen(TRAY_EVENTS.next, () => void this.transport.next()),
      listen(TRAY_EVENTS.previous, () => void this.transport.previous()),
      listen<CliCommand>(CLI_COMMAND_EVENT, (command) => void this.transport.onCliCommand(command)),
      listen(BRAIN_UPDATED_EVENT, () => void this.planner.loadAffinities()),
      this.deps.sound.onChange(() => this.onSoundChanged()),
    );
    this.ticking = true;
    this.startTicking();
    this.statsTimer = this.deps.setTimer(() => void this.planner.loadStats(true), STATS_EVERY_MS);
    this.profileTimer = this.deps.setTimer(() => void this.planner.loadProfile(), PROFILE_EVERY_MS);
    void this.engine.seedStatus();
    void this.planner.importAndLoadAffinities();
    void this.planner.loadStats(true);
    void this.planner.loadProfile();
    await this.starter.restore();
  }

  // Ticks at the pace playback needs, from `start` to `dispose`: set again with every play or pause.
  private startTicking(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = this.ticking ? this.deps.setTimer(() => this.onTick(), this.s.playing ? TICK_MS : IDLE_TICK_MS) : null;
  }

  private onTick(): void {
    this.clock.tick();
    // The playing track's record and the next one's take what the library measured since the list started.
    const s = this.s;
    if (!s.playing || !s.current) return;
    const next = this.planner.next(s, this.gen);
    this.loudness.due([s.current, next === null ? null : s.queue[next]]);
  }

  dispose(): void {
    this.ticking = false;
    for (const off of this.unlisteners) off();
    this.unlisteners = [];
    for (const t of [this.timer, this.statsTimer, this.profileTimer]) if (t !== null) this.deps.clearTimer(t);
    this.timer = this.statsTimer = this.profileTimer = null;
    this.reports.dispose();
    this.page.dispose();
  }

  private onBinFrame(payload: unknown): void {
    const frame = decodeBinFrame(payload);
    if (!frame || frame.kind !== 1) return;
    const delta = decodePlaybackDelta(frame.payload);
    if (delta) this.engine.applyDelta(delta.seq, delta.values);
  }

  // ---- the shuffle's held-back genre -------------------------------------------------------------------

  private wall(): number {
    return this.deps.wallClock ? this.deps.wallClock() : Date.now();
  }

  private refreshHeldBack(): void {
    const held = this.planner.heldBack();
    if (held !== this.s.heldBack) this.s = { ...this.s, heldBack: held };
  }

  // ---- routes -------------------------------------------------------------------------------------

  private routeOf(track: Track): RouteChoice {
    return this.starter.routeOf(track);
  }

  private effectiveVolume(): number {
    return this.s.muted ? 0 : this.s.volume;
  }

  // ---- playing and the transport (the start of a track and the transport are their own parts) ----------------

  /** Plays a track with the place it was chosen from (a list, or its album or artist). */
  play(track: Track, list?: Track[] | null, context?: QueueContext): Promise<void> {
    return this.starter.play(track, list, context);
  }

  /** Plays a whole list shuffled, each next track drawn when it is needed. */
  playShuffled(list: Track[], context?: QueueContext): Promise<void> {
    return this.starter.playShuffled(list, context);
  }

  /** Loads a smart crate into the player (its tracks as the back-end orders and filters them); throws its error. */
  loadSmartCrate(id: string): Promise<void> {
    return this.starter.loadSmartCrate(id);
  }

  /** Loads a smart crate: its tracks, in the weighted shuffled order, become the pool, shuffle goes on. */
  playSmartCrate(crateId: string, tracks: Track[]): Promise<void> {
    return this.starter.playSmartCrate(crateId, tracks);
  }

  togglePlay(): Promise<void> {
    return this.transport.togglePlay();
  }

  pause(): Promise<void> {
    return this.transport.pause();
  }

  stop(): Promise<void> {
    return this.transport.stop();
  }

  resume(): Promise<void> {
    return this.transport.resume();
  }

  seek(secs: number): Promise<void> {
    return this.transport.seek(secs);
  }

  next(): Promise<void> {
    return this.transport.next();
  }

  previous(): Promise<void> {
    return this.transport.previous();
  }

  jump(index: number): Promise<void> {
    return this.transport.jump(index);
  }

  remove(index: number): void {
    this.transport.remove(index);
  }

  clear(): void {
    this.transport.clear();
  }

  playNext(track: Track): void {
    this.transport.playNext(track);
  }

  addToEnd(track: Track): void {
    this.transport.addToEnd(track);
  }

  setShuffle(on: boolean): void {
    this.transport.setShuffle(on);
  }

  cycleRepeat(): void {
    this.transport.cycleRepeat();
  }

  setRepeat(repeat: Repeat): void {
    this.transport.setRepeat(repeat);
  }

  holdBackCurrentGenre(): void {
    this.transport.holdBackCurrentGenre();
  }

  dismissNotice(): void {
    this.set({ notice: null, error: null });
  }

  setVolume(v: number): void {
    if (this.s.muted) this.set({ muted: false });
    this.deps.sound.setVolume(clamp01(v));
  }

  toggleMute(): void {
    this.set({ muted: !this.s.muted });
    this.onSoundChanged();
  }

  /** A change of volume or sound settings while playing reaches the sound at once. */
  private onSoundChanged(): void {
    // The listening profile is read while the smart shuffle is on, from the moment it is switched on.
    const lab = this.deps.settings().labNewAlgorithms;
    if (lab !== this.labSeen) {
      this.labSeen = lab;
      void this.planner.loadProfile();
    }
    const volume = this.deps.sound.volume();
    if (volume !== this.s.volume) this.set({ volume });
    const t = this.s.current;
    if (!t || !this.s.playing) return;
    if (this.s.route?.engine === "oxe") {
      this.engine.soundChanged(t);
    } else {
      this.page.reapply(t).catch((err: unknown) => this.set({ error: errorText(err) }));
    }
  }

  /** Writes the player state now (also on the way out of the page). */
  saveNow(): Promise<void> {
    return this.reports.saveNow();
  }

  /** Called by the clock of the page now and then: a playing track's position is kept fresh. */
  saveIfDue(): void {
    this.reports.saveIfDue();
  }
}

function clamp01(v: number): number {
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0.85;
}
