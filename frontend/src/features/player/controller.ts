// The player: one queue, two ways to sound. On the native route the engine plays and reports its status as
// deltas (seeded by one full status); on the web view's route two audio elements take turns. Everything
// that must keep running while the window is hidden (fades, end of track, status handling) runs on a timer,
// since a hidden web view stops display frames.
import { describeError } from "../../shared/notices";
import { errorText, invoke, listen, shellClient, type Unlisten } from "../../shell/client";
import { BIN_EVENT, decodeBinFrame } from "../../shell/frames";
import type { Track } from "../library";
import { BRAIN_UPDATED_EVENT, CLI_COMMAND_EVENT, PLAYBACK_STATE_EVENT, TRAY_EVENTS, type CliCommand, type PlaybackState, type OxeStatus } from "./api";
import { playEvent, seekEvent, skipEvent, type BrainEvent } from "./brainEvents";
import {
  buildContext,
  emptyLearning,
  heldBackText,
  holdBackGenre,
  isSkip,
  loadLearning,
  markStarted,
  moodOf,
  moveBy,
  nextPosition,
  queueFromContext,
  recordCompleted,
  recordSkip,
  saveLearning,
  savedQueueIds,
  scoreEnv,
  shuffledOrderChunked,
  smartPick,
  storedAffinities,
  ShuffleRound,
  type ContextType,
  type KeyValueStore,
  type LearningState,
  type Played,
  type ProfilePattern,
  type QueueContext,
  type Random,
  type Repeat,
  type ShufflePick,
  type TopTrack,
  COMPLETE_DELTA,
  LEARNING_KEY,
  LEARNING_KEY_V1,
  SKIP_DELTA,
} from "./queue";
import {
  EngineStatusHolder,
  DECIDE_EVERY_MS,
  decideCrossfade,
  decodePlaybackDelta,
  fadeLevel,
  isOlderSequence,
  nativeVerdict,
  planHandAhead,
  webFadeMs,
  type EngineValues,
  type TransitionSettings,
} from "./transitions";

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
  /** `album`: the track is one of an album played as a whole (gapless playback keeps it on the engine). */
  route(track: Track, options?: { album?: boolean }): RouteChoice;
  /** Linear gain of the track at the volume, for the native engine. */
  nativeGain(track: Track, volume: number): number;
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
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
  addEventListener(type: string, cb: () => void): void;
}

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
  settings(): PlayerSettings;
  /** Texts in the interface language. */
  language(): string;
  /** The wall clock in epoch milliseconds (a held-back genre's end, a play's time); Date.now when not given. */
  wallClock?(): number;
}

export interface PlayerSnapshot {
  current: Track | null;
  queue: Track[];
  index: number;
  contextType: ContextType | null;
  playing: boolean;
  /** Position and duration as last taken; `positionAt` moves the position on between updates. */
  positionSecs: number;
  durationSecs: number;
  positionTakenAt: number;
  volume: number;
  muted: boolean;
  shuffle: boolean;
  repeat: Repeat;
  route: RouteChoice | null;
  crossfading: boolean;
  error: string | null;
  notice: string | null;
  /** The genre or artist held back from the shuffle, while it is. */
  heldBack: string | null;
}

// Status handling, end of track and fades: well under a frame's worth of error, and alive when hidden.
export const TICK_MS = 40;
// Paused, a tick only sees a held-back genre's time run out: no need to wake the page 25 times a second.
export const IDLE_TICK_MS = 1000;
export const ENGINE_STOPPED_ES = "La reproducción se detuvo: el motor de audio paró la pista.";
export const PLAYBACK_STOPPED_ES = "La reproducción se detuvo fuera de Vornix.";
// How long the page's element may stand paused by itself (a reload after a network error) before it counts as stopped.
const OUTSIDE_PAUSE_MS = 600;
// A new track's first reports may still describe the one before.
const ENGINE_SETTLE_MS = 1500;
const STATUS_ASK_EVERY_MS = 1000;
export const SMART_SHUFFLE_NEEDED_ES = "Apartar género requiere el aleatorio inteligente: actívalo en Sonido.";
const SAVE_DELAY_MS = 600;
/** A position that far from where the last report puts it is a jump the listeners hear of. */
const ANNOUNCE_JUMP_SECS = 0.75;
/** The most queue entries the back-end keeps of a saved player. */
export const SAVED_QUEUE_MAX = 2000;
const SAVE_EVERY_MS = 10_000;
/** How often a playing page tells the back-end that playback is alive (its idle supervisor counts silence). */
const TOUCH_EVERY_MS = 60_000;
const STATS_EVERY_MS = 30_000;
const STATS_FRESH_MS = 10_000;
const PROFILE_EVERY_MS = 600_000;
// While the engine joins the next track on its own, the page asks which track plays this often near the join.
const SWITCH_ASK_EVERY_MS = 120;
// The engine is asked from this long before the end of the track it plays.
const SWITCH_WATCH_SECS = 0.6;

interface TakenListen {
  listen: Listen;
  played: number;
}

interface WebFade {
  from: AudioLike;
  to: AudioLike;
  fromTrack: Track;
  toTrack: Track;
  toIndex: number;
  startedAt: number;
  fadeMs: number;
  gen: number;
}

const repeatValues: Repeat[] = ["off", "all", "one"];

/**
 * One play of a track as the bar shows it. Its play reaches the brain once, as soon as the sound took the start;
 * whatever the listener does before that (a skip, a seek, another track) is told after the play, and nothing at
 * all is told of a start the sound refused.
 */
interface Listen {
  track: Track;
  /** The latest start of this listen: true once the sound took it, false when it refused it. */
  accepted: Promise<boolean>;
  begun: boolean;
  closed: boolean;
  /** The back-end's listen session, once asked for. */
  session: Promise<number | null> | null;
}

export function positionAt(s: PlayerSnapshot, now: number): number {
  if (!s.playing) return s.positionSecs;
  const p = s.positionSecs + Math.max(0, now - s.positionTakenAt) / 1000;
  return s.durationSecs > 0 ? Math.min(s.durationSecs, p) : p;
}

export class PlayerController {
  private s: PlayerSnapshot;
  private readonly subscribers = new Set<() => void>();
  private readonly holder = new EngineStatusHolder();
  private learning: LearningState = emptyLearning();
  private topTracks: TopTrack[] = [];
  private topTakenAt = -Infinity;
  private patterns: ProfilePattern[] = [];
  private pool: Set<string> | null = null;
  private context: QueueContext | null = null;
  private readonly round = new ShuffleRound();
  private gen = 0;
  private triggered = false;
  private endHandled = false;
  private lastDecision = -Infinity;
  private listen: Listen | null = null;
  private elements: [AudioLike, AudioLike] | null = null;
  private activeEl = 0;
  private fade: WebFade | null = null;
  private retried = false;
  private playStartedAt = 0;
  private timer: unknown = null;
  private ticking = false;
  private saveTimer: unknown = null;
  private lastSavedAt = 0;
  private lastTouchedAt = Number.NEGATIVE_INFINITY;
  private statsTimer: unknown = null;
  private profileTimer: unknown = null;
  private unlisteners: Unlisten[] = [];
  private lastTray = "";
  private lastEmitted = "";
  private lastAnnounced: { positionSecs: number; playing: boolean; at: number } | null = null;
  private restored = false;
  private labSeen = false;
  private lastStatusAsk = Number.NEGATIVE_INFINITY;
  /** The start whose play request the engine has not answered yet, and its answer (true once taken). */
  private startingGen: number | null = null;
  private starting: Promise<boolean> = Promise.resolve(true);
  private elementPausedSince: number | null = null;
  private announcing = false;
  /** What was last handed to the engine to follow the current track, for this play (its key tells when it changes). */
  private handed: { key: string; trackId: string | null; index: number | null; gen: number; gain: number } | null = null;
  /** The engine's count of started tracks when the current track began, once the engine said. */
  private knownSerial: number | null = null;
  private lastSwitchAsk = Number.NEGATIVE_INFINITY;
  private switchSuspected = false;
  /** Tracks that could not play, one after the other: a whole queue of them stops playback. */
  private unplayableInRow = 0;
  /** Whether albums go to the engine to be joined gapless: not once the engine has no output. */
  private gaplessOnEngine = true;

  constructor(private readonly deps: ControllerDeps) {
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
      this.announce();
    });
  }

  // ---- life ---------------------------------------------------------------------------------------

  /** Starts listening and restores the saved player, paused. */
  async start(): Promise<void> {
    this.s = { ...this.s, volume: this.deps.sound.volume() };
    this.learning = loadLearning(this.deps.storage);
    this.labSeen = this.deps.settings().labNewAlgorithms;
    this.refreshHeldBack();
    this.unlisteners.push(
      listen<unknown>(BIN_EVENT, (payload) => this.onBinFrame(payload)),
      listen(TRAY_EVENTS.playPause, () => void this.togglePlay()),
      listen(TRAY_EVENTS.next, () => void this.next()),
      listen(TRAY_EVENTS.previous, () => void this.previous()),
      listen<CliCommand>(CLI_COMMAND_EVENT, (command) => void this.onCliCommand(command)),
      listen(BRAIN_UPDATED_EVENT, () => void this.loadAffinities()),
      this.deps.sound.onChange(() => this.onSoundChanged()),
    );
    this.ticking = true;
    this.startTicking();
    this.statsTimer = this.deps.setTimer(() => void this.loadStats(true), STATS_EVERY_MS);
    this.profileTimer = this.deps.setTimer(() => void this.loadProfile(), PROFILE_EVERY_MS);
    void this.seedEngineStatus();
    void this.importAndLoadAffinities();
    void this.loadStats(true);
    void this.loadProfile();
    await this.restore();
  }

  // Ticks at the pace playback needs, from `start` to `dispose`: set again with every play or pause.
  private startTicking(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = this.ticking ? this.deps.setTimer(() => this.tick(), this.s.playing ? TICK_MS : IDLE_TICK_MS) : null;
  }

  dispose(): void {
    this.ticking = false;
    for (const off of this.unlisteners) off();
    this.unlisteners = [];
    for (const t of [this.timer, this.saveTimer, this.statsTimer, this.profileTimer]) if (t !== null) this.deps.clearTimer(t);
    this.timer = this.saveTimer = this.statsTimer = this.profileTimer = null;
    for (const el of this.elements ?? []) el.pause();
  }

  private async seedEngineStatus(): Promise<void> {
    const epoch = this.holder.epoch;
    const gen = this.gen;
    try {
      const st = await invoke("get_oxe_status_cmd");
      // A start, seek or stop since the question: the answer describes the engine before it.
      if (this.holder.epoch !== epoch) return;
      this.holder.seed(engineValues(st), this.deps.now());
      if (gen === this.gen) this.noteEngineTrack(st);
    } catch {
      // No engine yet: the first delta fills the values in.
    }
  }

  private async learnEngineTrack(gen: number): Promise<void> {
    try {
      const st = await invoke("get_oxe_status_cmd");
      if (gen === this.gen) this.noteEngineTrack(st);
    } catch {
      // Learnt from a later answer.
    }
  }

  /**
   * What the engine says it plays. The first answer for a play gives the engine's count of the track; a later
   * count for the track handed ahead is the engine's join to it, which the queue and the listen records follow.
   */
  private noteEngineTrack(st: OxeStatus): void {
    const serial = st.track_serial;
    const cur = this.s.current;
    if (serial === undefined || !cur || this.s.route?.engine !== "oxe" || this.startingGen !== null) return;
    if (this.knownSerial === null) {
      if (st.current_tag === cur.id) this.knownSerial = serial;
      return;
    }
    const h = this.handed;
    if (serial === this.knownSerial || isOlderSequence(serial, this.knownSerial) || !h?.trackId || st.current_tag !== h.trackId) return;
    const index = h.index !== null && this.s.queue[h.index]?.id === h.trackId ? h.index : this.s.queue.findIndex((t) => t.id === h.trackId);
    const next = this.s.queue[index];
    if (!next) return;
    this.knownSerial = serial;
    this.handed = null;
    this.pendingNext = null;
    // Reports sent before the join still describe the track before: the incoming one's stand until one lies near it.
    this.holder.expect(engineValues(st), this.deps.now());
    this.handOver(cur, next, index, st.position_secs);
    const gain = this.deps.sound.nativeGain(next, this.effectiveVolume());
    if (Math.abs(gain - h.gain) > 1e-4) void invoke("oxe_set_gain_cmd", { gainLinear: gain }).catch(() => {});
  }

  /**
   * Asks the engine which track plays, while it may be joining the next one: near the end, or after a report that
   * went back from the position shown (`shown`, as it was before the report was taken).
   */
  private watchEngineSwitch(now: number, enginePosition: number | null, shown: number): void {
    if (!this.handed?.trackId || this.knownSerial === null) return;
    if (enginePosition !== null && enginePosition < shown - 1) this.switchSuspected = true;
    if (now - this.lastSwitchAsk < SWITCH_ASK_EVERY_MS) return;
    const d = this.s.durationSecs;
    const near = this.switchSuspected || enginePosition === null || !(d > 0) || enginePosition >= d - SWITCH_WATCH_SECS;
    if (!near) return;
    this.lastSwitchAsk = now;
    this.switchSuspected = false;
    void this.seedEngineStatus();
  }

  /**
   * Hands the engine the entry that follows the current one (the same draw that "next" would take), and takes it
   * back or replaces it whenever the queue, shuffle, repeat or the sound settings change what follows.
   */
  private syncHandAhead(): void {
    const s = this.s;
    const cur = s.current;
    if (!cur || s.route?.engine !== "oxe" || !s.playing || this.startingGen !== null) return;
    const sound = this.deps.sound;
    const index = this.upcomingForFade();
    const next = index === null ? null : (s.queue[index] ?? null);
    const plan = planHandAhead({
      settings: sound.transitions(),
      repeat: s.repeat,
      durationSecs: s.durationSecs,
      current: cur,
      next,
      currentIsTikTok: sound.isTikTok(cur),
      nextIsTikTok: next ? sound.isTikTok(next) : false,
      nextPlaysNative: next ? this.routeOf(next).engine === "oxe" : false,
    });
    // The gain is not part of what is handed again: a volume drag would reopen the file at every step; the
    // gain in force is sent once the track plays (noteEngineTrack).
    const key = plan && next ? JSON.stringify([next.id, index, plan.fadeMs, plan.startSecs, plan.endSecs, sound.preset()]) : "none";
    if (this.handed?.gen === this.gen && this.handed.key === key) return;
    const before = this.handed?.gen === this.gen ? this.handed : null;
    const gain = next ? sound.nativeGain(next, this.effectiveVolume()) : 0;
    this.handed = { key, trackId: plan && next ? next.id : null, index: plan ? index : null, gen: this.gen, gain };
    // Nothing was handed for this play: nothing to take back.
    if (!plan || !next) {
      if (before?.trackId) void invoke("oxe_queue_next_track_cmd", { trackId: null }).catch(() => {});
      return;
    }
    const key_ = key;
    void invoke("oxe_queue_next_track_cmd", {
      trackId: next.id,
      preset: sound.preset(),
      startSecs: plan.startSecs > 0 ? plan.startSecs : null,
      endSecs: plan.endSecs,
      fadeMs: plan.fadeMs,
      gainLinear: gain,
      afterTrackId: cur.id,
    }).catch(() => {
      // The engine plays the current track to its end, and the queue then moves on as without a hand-ahead.
      if (this.handed?.key === key_) this.handed = { ...this.handed, trackId: null };
    });
  }

  private onBinFrame(payload: unknown): void {
    const frame = decodeBinFrame(payload);
    if (!frame || frame.kind !== 1) return;
    const delta = decodePlaybackDelta(frame.payload);
    if (delta) this.holder.apply(delta.seq, delta.values, this.deps.now());
  }

  private async restore(): Promise<void> {
    let saved: PlaybackState;
    try {
      saved = await invoke("get_playback_state");
    } catch {
      this.restored = true;
      return;
    }
    const ids = [...new Set([...(saved.queue ?? []), ...(saved.track_id ? [saved.track_id] : [])])];
    const tracks: Track[] = [];
    // The back-end answers at most 500 ids a call; a long queue comes in several.
    for (let at = 0; at < ids.length; at += 500) {
      try {
        tracks.push(...(await invoke("get_tracks_by_ids", { ids: ids.slice(at, at + 500) })));
      } catch {
        // Tracks that cannot be read are left out of the restored queue.
      }
    }
    const byId = new Map(tracks.map((t) => [t.id, t]));
    const queue = (saved.queue ?? []).map((id) => byId.get(id)).filter((t): t is Track => !!t);
    const current = saved.track_id ? byId.get(saved.track_id) : undefined;
    this.restored = true;
    // Something played before the saved state arrived: it wins.
    if (this.s.current) return;
    const repeat = repeatValues.includes(saved.repeat as Repeat) ? (saved.repeat as Repeat) : "off";
    if (!current) {
      this.set({ shuffle: !!saved.shuffle, repeat });
      return;
    }
    let index = queue.findIndex((t) => t.id === current.id);
    const q = index < 0 ? [current, ...queue] : queue;
    if (index < 0) index = 0;
    this.set({
      queue: q,
      index,
      current,
      shuffle: !!saved.shuffle,
      repeat,
      playing: false,
      positionSecs: Math.max(0, saved.position_secs || 0),
      durationSecs: current.duration_secs || 0,
      positionTakenAt: this.deps.now(),
      route: this.routeOf(current),
      contextType: "explicit",
    });
  }

  // ---- listening intelligence (best effort) ------------------------------------------------------------

  private async importAndLoadAffinities(): Promise<void> {
    const store = this.deps.storage;
    let text: string | null = null;
    try {
      text = store?.getItem(LEARNING_KEY) ?? store?.getItem(LEARNING_KEY_V1) ?? null;
    } catch {
      text = null;
    }
    const old = storedAffinities(text);
    if (old.trackAffinity.length > 0) {
      try {
        await invoke("import_shuffle_affinity_cmd", { payload: old });
      } catch {
        // The back-end keeps its own; the import is a courtesy.
      }
      saveLearning(store, this.learning);
    }
    await this.loadAffinities();
  }

  private async loadAffinities(): Promise<void> {
    try {
      const a = await invoke("get_shuffle_affinity_cmd");
      const trackAffinity: Record<string, number> = {};
      const artistAffinity: Record<string, number> = {};
      for (const e of a.tracks ?? []) if (typeof e.score === "number") trackAffinity[e.id] = e.score;
      for (const e of a.artists ?? []) if (typeof e.score === "number") artistAffinity[e.id] = e.score;
      this.learning = { ...this.learning, trackAffinity, artistAffinity };
    } catch {
      // Without affinities every track starts even.
    }
  }

  private async loadStats(force: boolean): Promise<void> {
    if (!force && this.deps.now() - this.topTakenAt < STATS_FRESH_MS) return;
    try {
      const st = await invoke("get_listen_stats");
      this.topTracks = Array.isArray(st.top_tracks) ? st.top_tracks : [];
      this.topTakenAt = this.deps.now();
    } catch {
      // Scores go on without the listening bonus.
    }
  }

  private async loadProfile(): Promise<void> {
    if (!this.deps.settings().labNewAlgorithms) {
      this.patterns = [];
      return;
    }
    try {
      const p = await invoke("get_listening_profile_cmd");
      this.patterns = Array.isArray(p.patterns) ? p.patterns : [];
    } catch {
      this.patterns = [];
    }
  }

  private env() {
    const st = this.deps.settings();
    return scoreEnv(this.learning, {
      topTracks: this.topTracks,
      patterns: st.labNewAlgorithms ? this.patterns : [],
      labNewAlgorithms: st.labNewAlgorithms,
      mood: moodOf(st),
      now: this.wall(),
    });
  }

  private setLearning(next: LearningState): void {
    this.learning = next;
    saveLearning(this.deps.storage, next);
    this.refreshHeldBack();
  }

  private wall(): number {
    return this.deps.wallClock ? this.deps.wallClock() : Date.now();
  }

  /** Tells the listening brain, without waiting: a lost event costs nothing but a count. */
  private tellBrain(event: BrainEvent): void {
    void invoke("emit_brain_event_cmd", { event }).catch(() => {});
  }

  private refreshHeldBack(): void {
    const L = this.learning;
    const held =
      L.genreBan !== undefined && L.genreBan.trim() !== "" && L.genreBanUntil !== undefined && this.wall() <= L.genreBanUntil ? L.genreBan : null;
    if (held !== this.s.heldBack) this.s = { ...this.s, heldBack: held };
  }

  private bump(track: Track, delta: number): void {
    void invoke("bump_shuffle_affinity_cmd", { trackId: track.id, delta }).catch(() => {});
  }

  // ---- routes -------------------------------------------------------------------------------------

  private routeOf(track: Track): RouteChoice {
    try {
      return this.deps.sound.route(track, { album: this.gaplessOnEngine && this.s.contextType === "album" });
    } catch {
      return { engine: "html", reason: "unknown", label: null, detail: null };
    }
  }

  private effectiveVolume(): number {
    return this.s.muted ? 0 : this.s.volume;
  }

  private audioElements(): [AudioLike, AudioLike] | null {
    if (this.elements) return this.elements;
    const a = this.deps.createAudio();
    const b = this.deps.createAudio();
    if (!a || !b) return null;
    this.elements = [a, b];
    for (const [i, el] of this.elements.entries()) {
      this.deps.sound.prepareElement(el);
      el.addEventListener("ended", () => this.onElementEnded(i));
      el.addEventListener("error", () => this.onElementError(i));
    }
    return this.elements;
  }

  private stopElements(): void {
    this.fade = null;
    for (const el of this.elements ?? []) if (!el.paused) el.pause();
  }

  private async stopEngine(): Promise<void> {
    this.holder.forget();
    this.handed = null;
    try {
      await invoke("oxe_stop_cmd");
    } catch {
      // An engine that never started has nothing to stop.
    }
  }

  // ---- playing ------------------------------------------------------------------------------------

  /** Plays a track with the place it was chosen from (a list, or its album or artist). */
  async play(track: Track, list?: Track[] | null, context?: QueueContext): Promise<void> {
    if (track.id !== this.s.current?.id) this.skipListen();
    const gen = ++this.gen;
    const given = context ?? (list?.some((t) => t.id === track.id) ? { id: "explicit-queue", type: "explicit" as const, tracks: list } : null);
    if (given) {
      if (given.type !== "smart_crate") this.pool = null;
      this.context = given;
      const cut = queueFromContext(track, given.tracks, this.deps.settings().libraryQueueLimit);
      this.set({ queue: cut.queue, contextType: given.type });
      await this.startAt(cut.queue, cut.position, 0, gen);
      return;
    }
    // The track sounds first: its album or artist is looked up once the engine has the play, and becomes the
    // queue around it unless something else was played meanwhile.
    this.pool = null;
    this.context = { id: `single:${track.id}`, type: "single", tracks: [track] };
    this.set({ queue: [track], contextType: "single" });
    const started = this.startAt([track], 0, 0, gen);
    const ctx = await buildContext(track, list, {
      byAlbum: (artist, album) => invoke("get_tracks_by_album", { artist, album }),
      byArtist: (artist) => invoke("get_tracks_by_artist", { artist }),
    });
    if (gen === this.gen && this.s.current?.id === track.id) {
      this.context = ctx;
      const cut = queueFromContext(track, ctx.tracks, this.deps.settings().libraryQueueLimit);
      this.set({ queue: cut.queue, index: cut.position, contextType: ctx.type });
    }
    await started;
  }

  /**
   * Plays a whole list shuffled: the list is the queue, shuffle goes on, and each next track is drawn when it
   * is needed (weighed when the smart shuffle is on, evenly otherwise), never one already played in the round.
   */
  async playShuffled(list: Track[], context?: QueueContext): Promise<void> {
    const gen = ++this.gen;
    if (list.length === 0) return;
    if (context?.type !== "smart_crate") this.pool = null;
    this.context = context ?? { id: "explicit-queue", type: "explicit", tracks: list };
    this.round.reset();
    this.set({ queue: list, contextType: this.context.type, shuffle: true });
    // The first track is drawn as every next one is; no track is current yet.
    const smart = this.smartPicker();
    const first = smart ? Math.max(0, smart(-1, null) ?? 0) : Math.min(list.length - 1, Math.floor(this.deps.random() * list.length));
    if (list[first]?.id !== this.s.current?.id) this.skipListen();
    await this.startAt(list, first, 0, gen);
  }

  /** Loads a smart crate into the player (its tracks as the back-end orders and filters them); throws its error. */
  async loadSmartCrate(id: string): Promise<void> {
    const crate = await invoke("load_smart_crate_into_player_cmd", { id });
    await this.playSmartCrate(crate.crateId, crate.tracks);
  }

  /** Loads a smart crate: its tracks, in the weighted shuffled order, become the pool, shuffle goes on. */
  async playSmartCrate(crateId: string, tracks: Track[]): Promise<void> {
    const gen = ++this.gen;
    const limited = tracks.slice(0, Math.max(1, this.deps.settings().libraryQueueLimit));
    if (limited.length === 0) return;
    this.pool = new Set(limited.map((t) => t.id));
    this.set({ shuffle: true });
    const ordered = await shuffledOrderChunked(limited, this.env(), this.deps.random, this.deps.now, () => new Promise((r) => setTimeout(r, 0)));
    if (gen !== this.gen) return;
    if (ordered[0]?.id !== this.s.current?.id) this.skipListen();
    this.context = { id: `smart-crate:${crateId}`, type: "smart_crate", tracks: limited };
    this.round.reset();
    this.set({ queue: ordered, contextType: "smart_crate" });
    await this.startAt(ordered, 0, 0, gen);
    this.pool = new Set(limited.map((t) => t.id));
  }

  private async startAt(queue: Track[], index: number, startSecs: number, gen: number, record = true, keepError = false): Promise<void> {
    const track = queue[index];
    if (!track) return;
    const engineBusy = this.s.route?.engine === "oxe" || (this.s.current !== null && !!this.holder.current(this.deps.now())?.active);
    // The old listen is closed on the side, after the new track's play is on its way: the new track should not
    // wait for its record, nor queue behind it at the back-end.
    const closing = record ? this.takeListen() : null;
    // Every way out of this start settles it, so that what waits on the listen's play (its skip, its seek, its
    // close) goes on or is dropped.
    let took: (ok: boolean) => void = () => {};
    const accepted = new Promise<boolean>((resolve) => (took = resolve));
    let listen = this.listen;
    if (record || !listen) this.listen = listen = { track, accepted, begun: false, closed: false, session: null };
    else listen.accepted = accepted;
    const route = this.routeOf(track);
    this.triggered = false;
    this.endHandled = false;
    this.retried = false;
    this.elementPausedSince = null;
    this.lastDecision = -Infinity;
    this.set({
      queue,
      index,
      current: track,
      route,
      error: keepError ? this.s.error : null,
      crossfading: false,
      positionSecs: startSecs,
      durationSecs: track.duration_secs || 0,
      positionTakenAt: this.deps.now(),
    });
    let ok = false;
    try {
      ok = await this.startSound(track, route, startSecs, gen, closing, engineBusy);
      if (ok && gen === this.gen) this.beginListen(listen);
    } finally {
      took(ok);
    }
  }

  /** Starts the track on its route; true once the sound took it, whether or not the player moved on meanwhile. */
  private async startSound(track: Track, route: RouteChoice, startSecs: number, gen: number, closing: TakenListen | null, engineBusy: boolean): Promise<boolean> {
    if (route.engine === "oxe") {
      this.stopElements();
      // Until the engine answers, what it reports is the track before (or none): nothing is judged from it.
      this.holder.forget();
      this.handed = null;
      this.knownSerial = null;
      this.startingGen = gen;
      this.starting = this.listen!.accepted;
      const sent = invoke("oxe_play_track_cmd", {
        trackId: track.id,
        preset: this.deps.sound.preset(),
        startSecs: startSecs > 0 ? startSecs : null,
        gainLinear: this.deps.sound.nativeGain(track, this.effectiveVolume()),
      });
      if (closing) void this.closeTaken(closing, false);
      try {
        await sent;
      } catch (err) {
        const text = describeError(err);
        if (route.reason === "gapless_album" && isOutputFailure(text) && gen === this.gen) {
          // The engine was chosen only to join the album's tracks: without an output of its own, the page plays them.
          this.gaplessOnEngine = false;
          const web = this.routeOf(track);
          this.set({ route: web });
          if (this.startingGen === gen) this.startingGen = null;
          return this.startSound(track, web, startSecs, gen, null, false);
        }
        this.cannotPlay(track, text, gen);
        return false;
      } finally {
        if (this.startingGen === gen) this.startingGen = null;
      }
      if (gen !== this.gen) return true;
      this.holder.seed({ position: startSecs, duration: track.duration_secs || 0, active: true, crossfading: false, gain: 0 }, this.deps.now());
      // The engine's count of this track, against which its join to the next one shows.
      void this.learnEngineTrack(gen);
    } else {
      if (closing) void this.closeTaken(closing, false);
      if (engineBusy) await this.stopEngine();
      const els = this.audioElements();
      const url = this.deps.mediaUrl(track.file_path);
      if (!els || !url) {
        this.cannotPlay(track, "Esta pista no se puede reproducir aquí.", gen);
        return false;
      }
      // An element that ended may still be sounding through the page's chain: the next track takes the other
      // one, whose routing waits for that tail. The wait counts as part of the start, not as an outside pause.
      if (els[this.activeEl]!.ended) this.activeEl = 1 - this.activeEl;
      this.playStartedAt = this.deps.now();
      this.stopElements();
      const el = els[this.activeEl]!;
      el.src = url;
      el.currentTime = startSecs;
      try {
        await this.deps.sound.applyElement(el, track, this.effectiveVolume(), 1);
        if (gen !== this.gen) return false;
        await el.play();
      } catch (err) {
        if (!isAbort(err)) this.cannotPlay(track, errorText(err), gen);
        return false;
      }
      if (gen !== this.gen) return true;
    }
    this.unplayableInRow = 0;
    this.playStartedAt = this.deps.now();
    this.set({ playing: true, positionTakenAt: this.deps.now() });
    this.scheduleSave();
    return true;
  }

  /**
   * A track that cannot play at all: with more of the queue to go, a notice names it and the queue moves on to the
   * next entry, as at its end. A whole queue of such tracks, or an output that fails, stops playback with the error.
   */
  private cannotPlay(track: Track, text: string, gen: number): void {
    if (gen !== this.gen) return;
    this.unplayableInRow++;
    const more = this.unplayableInRow < this.s.queue.length && this.upcoming() !== null;
    if (isOutputFailure(text) || !more) {
      this.unplayableInRow = 0;
      this.set({ playing: false, error: text });
      return;
    }
    const es = this.deps.language().startsWith("es");
    this.set({
      playing: false,
      error: null,
      notice: es ? `No se pudo reproducir «${track.title}» (${text}); suena la siguiente.` : `Could not play "${track.title}" (${text}); the next one plays.`,
    });
    // Its listen was never begun: closing it tells nothing.
    void this.step(1, true);
  }

  /** Tells of the listen's play, once: the brain, the play count and a listen session. */
  private beginListen(l: Listen): void {
    if (l.begun) return;
    l.begun = true;
    if (this.s.shuffle) this.setLearning(markStarted(this.learning, l.track));
    this.tellBrain(playEvent(l.track, this.wall()));
    void invoke("record_play", { trackId: l.track.id }).catch(() => {});
    l.session = invoke("start_listen_session", { trackId: l.track.id }).then(
      (id) => id,
      () => null,
    );
  }

  /** Runs `fn` once the listen's play was told: now, or when its start is taken; never for a refused start. */
  private async afterPlay(l: Listen, fn: () => void | Promise<void>): Promise<void> {
    if (!l.begun) {
      if (!(await l.accepted)) return;
      this.beginListen(l);
    }
    await fn();
  }

  /** The listener leaves the current track for another before its end: a skip of it, told after its play. */
  private skipListen(): void {
    const l = this.listen;
    if (!l || l.closed) return;
    const played = positionAt(this.s, this.deps.now());
    const dur = this.s.durationSecs > 0 ? this.s.durationSecs : l.track.duration_secs;
    // Told once the turn ends: the play of the track chosen instead goes to the sound first.
    queueMicrotask(() => void this.afterPlay(l, () => this.tellBrain(skipEvent(l.track, played, dur))));
  }

  private closeListen(completed: boolean): void {
    const taken = this.takeListen();
    if (taken) void this.closeTaken(taken, completed);
  }

  /** The open listen with the time played in it, now; it is no longer open. */
  private takeListen(): TakenListen | null {
    const l = this.listen;
    this.listen = null;
    if (!l || l.closed) return null;
    l.closed = true;
    return { listen: l, played: positionAt(this.s, this.deps.now()) };
  }

  private async closeTaken(taken: TakenListen, completed: boolean): Promise<void> {
    await this.afterPlay(taken.listen, async () => {
      const id = await taken.listen.session;
      if (id === null || id === undefined) return;
      try {
        await invoke("update_listen_session", { sessionId: id, durationSecs: taken.played, completed });
      } catch {
        // The back-end's checks mend a session left open.
      }
    });
  }

  private completedListen(track: Track): void {
    this.setLearning(recordCompleted(this.learning, track));
    this.bump(track, COMPLETE_DELTA);
  }

  // ---- transport ------------------------------------------------------------------------------------

  /** The command-line tool's transport words; its links are the ingest view's. */
  private async onCliCommand(command: CliCommand | null): Promise<void> {
    switch (command?.action) {
      case "play":
        if (!this.s.playing) await this.resume();
        return;
      case "pause":
        if (this.s.playing) await this.pause();
        return;
      case "toggle_play":
        return this.togglePlay();
      case "next":
        return this.next();
      case "previous":
        return this.previous();
    }
  }

  async togglePlay(): Promise<void> {
    if (this.s.playing) await this.pause();
    else await this.resume();
  }

  /** The engine has no pause: it stops, and the position is kept for the resume. */
  async pause(): Promise<void> {
    if (!this.s.current) return;
    const at = positionAt(this.s, this.deps.now());
    this.gen++;
    this.set({ playing: false, positionSecs: at, positionTakenAt: this.deps.now(), crossfading: false });
    if (this.s.route?.engine === "oxe") await this.stopEngine();
    else this.stopElements();
    this.scheduleSave();
  }

  async resume(): Promise<void> {
    const { current, queue, index } = this.s;
    if (!current) return;
    const gen = ++this.gen;
    if (this.s.route?.engine === "html" && this.elements && this.elements[this.activeEl]!.src && this.listen) {
      const el = this.elements[this.activeEl]!;
      el.currentTime = this.s.positionSecs;
      try {
        await this.deps.sound.applyElement(el, current, this.effectiveVolume(), 1);
        await el.play();
      } catch (err) {
        if (!isAbort(err)) this.set({ error: errorText(err) });
        return;
      }
      this.elementPausedSince = null;
      this.set({ playing: true, positionTakenAt: this.deps.now() });
      this.scheduleSave();
      return;
    }
    // A restored player has no listen yet, nor one whose track ended or stopped: resuming starts one.
    await this.startAt(queue.length > 0 ? queue : [current], queue.length > 0 ? index : 0, this.s.positionSecs, gen, this.listen === null);
  }

  /** A seek by the listener: the brain hears where from and where to. */
  async seek(secs: number): Promise<void> {
    const t = this.s.current;
    if (!t) return;
    const from = positionAt(this.s, this.deps.now());
    const d = this.s.durationSecs;
    const event = seekEvent(t, from, Math.max(0, d > 0 ? Math.min(secs, d) : secs));
    const l = this.listen;
    if (l && !l.closed && l.track.id === t.id) void this.afterPlay(l, () => this.tellBrain(event));
    await this.seekTo(secs);
  }

  private async seekTo(secs: number): Promise<void> {
    if (!this.s.current) return;
    const d = this.s.durationSecs;
    const to = Math.max(0, d > 0 ? Math.min(secs, d) : secs);
    this.endHandled = false;
    this.triggered = false;
    this.set({ positionSecs: to, positionTakenAt: this.deps.now() });
    const gen = this.gen;
    // A seek before the engine answered the play would reach it before the track: it waits for the start.
    if (this.startingGen !== null && !(await this.starting)) return;
    if (gen !== this.gen || !this.s.playing) return;
    if (this.s.route?.engine === "oxe") {
      const v = this.holder.current(this.deps.now());
      if (v) this.holder.expect({ ...v, position: to }, this.deps.now(), { stopIsNews: true });
      try {
        await invoke("oxe_seek_cmd", { secs: to });
      } catch (err) {
        if (gen === this.gen) this.set({ error: describeError(err) });
      }
    } else {
      const el = this.elements?.[this.activeEl];
      if (el) el.currentTime = to;
    }
  }

  async next(): Promise<void> {
    const { current, durationSecs } = this.s;
    const played = positionAt(this.s, this.deps.now());
    const dur = current ? (durationSecs > 0 ? durationSecs : current.duration_secs) : 0;
    this.skipListen();
    if (current && this.s.shuffle) {
      if (isSkip(played, dur)) {
        this.setLearning(recordSkip(this.learning, current));
        this.bump(current, SKIP_DELTA);
      }
    }
    await this.step(1, false);
  }

  async previous(): Promise<void> {
    await this.step(-1, false);
  }

  /** Moves by queue steps; `automatic` when a track ended by itself (or could not play). */
  private async step(steps: number, automatic: boolean): Promise<void> {
    const { queue, index } = this.s;
    void this.loadStats(false);
    const r = moveBy(
      {
        length: queue.length,
        position: index,
        steps,
        repeat: this.s.repeat,
        shuffle: this.s.shuffle,
        playedSecs: positionAt(this.s, this.deps.now()),
        played: steps > 0 ? this.roundPlayed() : null,
      },
      this.deps.random,
      this.smartPicker(),
    );
    const gen = ++this.gen;
    switch (r.kind) {
      case "none":
        this.closeListen(true);
        this.set({ playing: false, positionSecs: automatic ? this.s.durationSecs : positionAt(this.s, this.deps.now()), positionTakenAt: this.deps.now() });
        if (this.s.route?.engine === "oxe") await this.stopEngine();
        else this.stopElements();
        this.scheduleSave();
        return;
      case "stay":
        return;
      case "restart":
        if (this.s.playing) await this.seekTo(0);
        else this.set({ positionSecs: 0 });
        return;
      case "go":
        await this.startAt(queue, r.position, 0, gen, true, automatic);
    }
  }

  private smartPicker(): ShufflePick | null {
    if (!this.deps.settings().labNewAlgorithms) return null;
    return (p, played) => {
      const at = smartPick(this.s.queue, p, this.pool, this.env(), this.deps.random, played);
      return at < 0 ? null : at;
    };
  }

  /** The shuffle's round for a draw from the current track (which counts as played from now on). */
  private roundPlayed(): Played | null {
    if (!this.s.shuffle) return null;
    return this.round.prepare(this.context, this.s.queue, this.s.index);
  }

  /** The queue position that follows now, by the same rule as "next". */
  private upcoming(): number | null {
    const { queue, index, repeat, shuffle } = this.s;
    if (queue.length === 0) return null;
    return nextPosition(queue.length, index, repeat, shuffle, this.deps.random, this.smartPicker(), this.roundPlayed());
  }

  async jump(index: number): Promise<void> {
    if (index < 0 || index >= this.s.queue.length) return;
    if (index !== this.s.index) this.skipListen();
    await this.startAt(this.s.queue, index, 0, ++this.gen);
  }

  remove(index: number): void {
    const { queue, index: at } = this.s;
    if (index < 0 || index >= queue.length || index === at) return;
    const next = queue.filter((_, i) => i !== index);
    this.set({ queue: next, index: index < at ? at - 1 : at });
    this.scheduleSave();
  }

  /** Keeps only the playing track. */
  clear(): void {
    const { current } = this.s;
    this.set({ queue: current ? [current] : [], index: current ? 0 : -1 });
    this.scheduleSave();
  }

  playNext(track: Track): void {
    const { queue, index } = this.s;
    if (queue.length === 0) {
      void this.play(track, [track]);
      return;
    }
    const rest = queue.filter((t, i) => i === index || t.id !== track.id);
    const at = rest.findIndex((t) => t.id === queue[index]?.id);
    rest.splice(at + 1, 0, track);
    this.set({ queue: rest, index: at });
    this.scheduleSave();
  }

  addToEnd(track: Track): void {
    const { queue, index } = this.s;
    if (queue.length === 0) {
      void this.play(track, [track]);
      return;
    }
    if (queue.some((t, i) => t.id === track.id && i !== index)) return;
    this.set({ queue: [...queue, track] });
    this.scheduleSave();
  }

  setShuffle(on: boolean): void {
    if (on && !this.s.shuffle) this.round.reset();
    this.set({ shuffle: on });
    this.scheduleSave();
  }

  cycleRepeat(): void {
    const at = repeatValues.indexOf(this.s.repeat);
    this.set({ repeat: repeatValues[(at + 1) % repeatValues.length]! });
    this.scheduleSave();
  }

  setRepeat(repeat: Repeat): void {
    this.set({ repeat });
    this.scheduleSave();
  }

  holdBackCurrentGenre(): void {
    const t = this.s.current;
    if (!t || !this.s.shuffle) return;
    const es = this.deps.language().startsWith("es");
    // Only the smart shuffle weighs the held-back genre: with the even draw a hold would change nothing.
    if (!this.deps.settings().labNewAlgorithms) {
      this.set({ notice: es ? SMART_SHUFFLE_NEEDED_ES : "Holding back a genre needs the smart shuffle: switch it on in Sound." });
      return;
    }
    if (heldBackText(t) === "") {
      this.set({ notice: es ? "Esta pista no tiene género ni artista que apartar." : "This track has no genre or artist to hold back." });
      return;
    }
    this.setLearning(holdBackGenre(this.learning, t, this.wall()));
    this.set({ notice: es ? "Género actual pausado en la rotación ~30 min" : "Current genre paused from rotation ~30 min" });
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
      void this.loadProfile();
    }
    const volume = this.deps.sound.volume();
    if (volume !== this.s.volume) this.set({ volume });
    const t = this.s.current;
    if (!t || !this.s.playing) return;
    if (this.s.route?.engine === "oxe") {
      void invoke("oxe_set_gain_cmd", { gainLinear: this.deps.sound.nativeGain(t, this.effectiveVolume()) }).catch(() => {});
    } else if (!this.fade) {
      const el = this.elements?.[this.activeEl];
      if (el) this.deps.sound.applyElement(el, t, this.effectiveVolume(), 1).catch((err: unknown) => this.set({ error: errorText(err) }));
    }
  }

  // ---- the clock ----------------------------------------------------------------------------------------

  private tick(): void {
    const now = this.deps.now();
    this.refreshHeldBack();
    if (!this.s.playing || !this.s.current) return;
    this.saveIfDue();
    if (this.s.route?.engine === "oxe") this.tickNative(now);
    else this.tickWeb(now);
  }

  private tickNative(now: number): void {
    if (this.startingGen !== null) return;
    const v = this.holder.current(now);
    // No report for longer than one counts (a lost delta, a stalled round): the engine is asked directly.
    if (v === null && now - this.lastStatusAsk >= STATUS_ASK_EVERY_MS) {
      this.lastStatusAsk = now;
      void this.seedEngineStatus();
    }
    const pos = this.holder.positionAt(now);
    const shownBefore = positionAt(this.s, now);
    if (v && v.active && pos !== null && !this.s.crossfading) {
      const patch: Partial<PlayerSnapshot> = {};
      if (v.duration > 0 && Math.abs(v.duration - this.s.durationSecs) > 0.25) patch.durationSecs = v.duration;
      // The shown position never goes back on a late report: only a seek moves it back.
      const shown = positionAt(this.s, now);
      if (Math.abs(pos - shown) > 0.3 || patch.durationSecs !== undefined) {
        patch.positionSecs = pos;
        patch.positionTakenAt = now;
      }
      if (Object.keys(patch).length > 0) this.set(patch);
    }
    const d = this.s.durationSecs;
    const p = positionAt(this.s, now);
    // The engine joins the next track itself, at the current one's last sample: it is handed over ahead of time.
    this.syncHandAhead();
    this.watchEngineSwitch(now, pos, shownBefore);
    if (this.s.crossfading || this.endHandled) return;
    const settled = now - this.playStartedAt > ENGINE_SETTLE_MS;
    const verdict = nativeVerdict(v, pos, d, settled);
    if (verdict === "ended") {
      this.endHandled = true;
      void this.onTrackEnd();
    } else if (verdict === "stopped") {
      this.endHandled = true;
      // A stop from outside puts the engine back at 0: the place is then the one the bar was showing.
      void this.onPlaybackStopped(pos !== null && pos > 0 ? pos : p, true);
    }
  }

  /**
   * The engine or the page's element stopped by itself mid-track (a lost device, a stop from outside): the bar
   * shows it, the listen is not complete, nothing moves on.
   */
  private async onPlaybackStopped(at: number, native: boolean): Promise<void> {
    this.gen++;
    this.set({ playing: false, positionSecs: Math.max(0, at), positionTakenAt: this.deps.now(), crossfading: false });
    this.closeListen(false);
    this.scheduleSave();
    if (!native) {
      this.set({ error: PLAYBACK_STOPPED_ES });
      return;
    }
    try {
      const st = await invoke("get_oxe_status_cmd");
      this.set({ notice: null, error: st.last_error ? st.last_error : ENGINE_STOPPED_ES });
    } catch {
      this.set({ error: ENGINE_STOPPED_ES });
    }
  }

  private tickWeb(now: number): void {
    const el = this.elements?.[this.activeEl];
    if (!el) return;
    if (this.fade) {
      this.stepFade(now);
      return;
    }
    const d = Number.isFinite(el.duration) && el.duration > 0 ? el.duration : this.s.durationSecs;
    const p = el.currentTime;
    // Paused by something else than the player (the system, a lost device) for longer than a reload takes:
    // the bar shows it rather than a clock that no longer moves.
    if (el.paused && !el.ended) {
      this.elementPausedSince ??= now;
      if (now - this.elementPausedSince >= OUTSIDE_PAUSE_MS && now - this.playStartedAt > ENGINE_SETTLE_MS && !this.endHandled) {
        this.endHandled = true;
        void this.onPlaybackStopped(p, false);
        return;
      }
    } else {
      this.elementPausedSince = null;
    }
    if (Math.abs(p - positionAt(this.s, now)) > 0.3 || Math.abs(d - this.s.durationSecs) > 0.25) {
      this.set({ positionSecs: p, durationSecs: d, positionTakenAt: now });
    }
    if (now - this.lastDecision >= DECIDE_EVERY_MS && d > 0) {
      this.lastDecision = now;
      this.maybeCrossfade(p, d, "html");
    }
  }

  /** The web view's route fades its two elements into each other; the engine's crossfade is handed ahead. */
  private maybeCrossfade(p: number, d: number, engine: Engine): void {
    const cur = this.s.current;
    if (!cur || this.triggered) return;
    const nextIndex = this.upcomingForFade();
    const next = nextIndex === null ? null : (this.s.queue[nextIndex] ?? null);
    const sound = this.deps.sound;
    const nextRoute = next ? this.routeOf(next) : null;
    const plan = decideCrossfade({
      settings: sound.transitions(),
      crossfading: this.s.crossfading,
      triggered: this.triggered,
      repeat: this.s.repeat,
      positionSecs: p,
      durationSecs: d,
      current: cur,
      next,
      currentIsTikTok: sound.isTikTok(cur),
      nextIsTikTok: next ? sound.isTikTok(next) : false,
      nextPlaysNative: nextRoute?.engine === engine,
    });
    if (!plan || !next || nextIndex === null) return;
    void this.crossfadeWeb(next, nextIndex, plan.startSecs);
  }

  // The fade and the end use one draw for the next entry, so a shuffled fade goes where "next" would.
  // Any change of queue, position, shuffle or repeat draws anew.
  private pendingNext: { queue: Track[]; forIndex: number; gen: number; repeat: Repeat; shuffle: boolean; value: number | null } | null = null;
  private pendingValid(): boolean {
    const p = this.pendingNext;
    const s = this.s;
    return !!p && p.queue === s.queue && p.forIndex === s.index && p.gen === this.gen && p.repeat === s.repeat && p.shuffle === s.shuffle;
  }
  private upcomingForFade(): number | null {
    if (!this.pendingValid()) {
      const s = this.s;
      this.pendingNext = { queue: s.queue, forIndex: s.index, gen: this.gen, repeat: s.repeat, shuffle: s.shuffle, value: this.upcoming() };
    }
    return this.pendingNext!.value;
  }

  private async crossfadeWeb(next: Track, nextIndex: number, startSecs: number): Promise<void> {
    const els = this.elements;
    const url = this.deps.mediaUrl(next.file_path);
    if (!els || !url || this.fade) return;
    const gen = this.gen;
    const outgoing = this.s.current!;
    this.triggered = true;
    this.set({ crossfading: true });
    const from = els[this.activeEl]!;
    const to = els[1 - this.activeEl]!;
    to.src = url;
    to.currentTime = startSecs;
    const settings = this.deps.sound.transitions();
    let suggested: number | null = null;
    if (settings.smartCrossfadeEnabled) {
      try {
        suggested = (await invoke("get_crossfade_dj_duration_cmd", { fromTrackId: outgoing.id, toTrackId: next.id, fallbackMs: settings.crossfadeMs })).duration_ms;
      } catch {
        suggested = null;
      }
    }
    try {
      await this.deps.sound.applyElement(to, next, this.effectiveVolume(), 0);
      await to.play();
    } catch (err) {
      if (gen === this.gen) this.set({ crossfading: false, error: errorText(err) });
      return;
    }
    if (gen !== this.gen) {
      to.pause();
      return;
    }
    this.fade = { from, to, fromTrack: outgoing, toTrack: next, toIndex: nextIndex, startedAt: this.deps.now(), fadeMs: webFadeMs(settings, suggested), gen };
  }

  private stepFade(now: number): void {
    const f = this.fade!;
    if (f.gen !== this.gen) {
      f.to.pause();
      this.fade = null;
      this.triggered = false;
      this.set({ crossfading: false });
      return;
    }
    const level = fadeLevel(now - f.startedAt, f.fadeMs);
    const vol = this.effectiveVolume();
    this.deps.sound.setElementLevel(f.from, f.fromTrack, vol, 1 - level);
    this.deps.sound.setElementLevel(f.to, f.toTrack, vol, level);
    if (level < 1) return;
    f.from.pause();
    this.fade = null;
    this.activeEl = 1 - this.activeEl;
    this.handOver(f.fromTrack, f.toTrack, f.toIndex, f.to.currentTime);
  }

  /**
   * After a fade: the queue, the current track and the listening records move to the incoming track, all in one
   * turn, so that a click meanwhile acts on the track the bar then shows.
   */
  private handOver(outgoing: Track, next: Track, nextIndex: number, startSecs: number): void {
    const taken = this.takeListen();
    this.completedListen(outgoing);
    this.triggered = false;
    this.endHandled = false;
    this.retried = false;
    this.playStartedAt = this.deps.now();
    this.set({
      index: nextIndex,
      current: next,
      route: this.routeOf(next),
      crossfading: false,
      positionSecs: startSecs,
      durationSecs: next.duration_secs || 0,
      positionTakenAt: this.deps.now(),
    });
    const listen: Listen = { track: next, accepted: Promise.resolve(true), begun: false, closed: false, session: null };
    this.listen = listen;
    this.beginListen(listen);
    if (taken) void this.closeTaken(taken, true);
    this.scheduleSave();
  }

  private async onTrackEnd(): Promise<void> {
    const t = this.s.current;
    if (!t) return;
    this.closeListen(true);
    this.completedListen(t);
    const pending = this.pendingValid() ? this.pendingNext : null;
    if (pending && pending.value !== null) {
      this.pendingNext = null;
      await this.startAt(this.s.queue, pending.value, 0, ++this.gen, true, true);
      return;
    }
    this.pendingNext = null;
    await this.step(1, true);
  }

  private onElementEnded(i: number): void {
    if (i !== this.activeEl || this.fade || this.s.crossfading || this.endHandled || !this.s.playing) return;
    this.endHandled = true;
    void this.onTrackEnd();
  }

  private onElementError(i: number): void {
    if (i !== this.activeEl || !this.elements) return;
    const el = this.elements[i]!;
    const code = el.error?.code ?? 0;
    if (code === 1) return; // aborted: a new source replaced it
    if ((code === 2 || code === 4) && !this.retried && this.s.current) {
      this.retried = true;
      const at = el.currentTime;
      const url = this.deps.mediaUrl(this.s.current.file_path);
      if (url) {
        el.src = url;
        el.load();
        el.currentTime = at;
        void el.play().catch(() => {});
        return;
      }
    }
    this.gen++;
    this.stopElements();
    const text = el.error?.message || "No se pudo reproducir la pista.";
    if (this.s.current) this.cannotPlay(this.s.current, text, this.gen);
    else this.set({ playing: false, error: text });
  }

  // ---- what others see ----------------------------------------------------------------------------------

  private announce(): void {
    const { current, playing } = this.s;
    const tray = JSON.stringify([current?.title ?? null, current?.artist ?? null, playing]);
    if (tray !== this.lastTray && this.restored) {
      this.lastTray = tray;
      void invoke("update_tray_now_playing", { title: current?.title ?? null, artist: current?.artist ?? null, isPlaying: playing }).catch(() => {});
    }
    const now = this.deps.now();
    const positionSecs = positionAt(this.s, now);
    const payload = {
      trackId: current?.id ?? null,
      title: current?.title ?? "",
      artist: current?.artist ?? "",
      album: current?.album ?? null,
      coverPath: current?.cover_path ?? null,
      positionSecs: Math.round(positionSecs * 10) / 10,
      durationSecs: this.s.durationSecs,
      isPlaying: playing,
      volume: this.effectiveVolume(),
    };
    // The listeners move the position on by themselves while it plays: a report goes out when anything
    // else changed, or when the position jumped (a seek) from where the last report puts it now.
    const key = JSON.stringify({ ...payload, positionSecs: 0 });
    const last = this.lastAnnounced;
    const expected = last ? last.positionSecs + (last.playing ? (now - last.at) / 1000 : 0) : 0;
    if (key !== this.lastEmitted || Math.abs(positionSecs - expected) > ANNOUNCE_JUMP_SECS) {
      this.lastEmitted = key;
      this.lastAnnounced = { positionSecs, playing, at: now };
      try {
        shellClient().emit(PLAYBACK_STATE_EVENT, payload);
      } catch {
        // Nobody to tell before the connection exists.
      }
    }
  }

  private scheduleSave(): void {
    if (this.saveTimer !== null) return;
    this.saveTimer = this.deps.setTimer(() => {
      this.deps.clearTimer(this.saveTimer);
      this.saveTimer = null;
      void this.saveNow();
    }, SAVE_DELAY_MS);
  }

  /** Writes the player state now (also on the way out of the page). */
  async saveNow(): Promise<void> {
    if (!this.restored) return;
    this.lastSavedAt = this.deps.now();
    const s = this.s;
    const statePayload: PlaybackState = {
      track_id: s.current?.id ?? null,
      position_secs: Math.max(0, positionAt(s, this.deps.now())),
      queue: savedQueueIds(s.queue, s.index, SAVED_QUEUE_MAX),
      shuffle: s.shuffle,
      repeat: s.repeat,
      is_playing: s.playing,
    };
    try {
      await invoke("save_playback_state", { statePayload });
    } catch {
      // The next change saves again.
    }
  }

  /** Called by the clock of the page now and then: a playing track's position is kept fresh. */
  saveIfDue(): void {
    if (this.s.playing && this.deps.now() - this.lastSavedAt >= SAVE_EVERY_MS) void this.saveNow();
    if (this.s.playing && this.deps.now() - this.lastTouchedAt >= TOUCH_EVERY_MS) {
      this.lastTouchedAt = this.deps.now();
      void invoke("touch_playback_activity_cmd", {}).catch(() => {});
    }
  }
}

// The output or the engine failed, not the track: passing over the queue would fail on every track alike.
function isOutputFailure(text: string): boolean {
  return ["Salida de audio", "Motor de audio ocupado", "Hilo OXE desconectado", "OXE no inicializado", "OXE no pudo iniciar la pista"].some((p) =>
    text.startsWith(p),
  );
}

function engineValues(st: OxeStatus): EngineValues {
  return { position: st.position_secs, duration: st.duration_secs, active: st.active, crossfading: st.crossfading, gain: st.gain_linear };
}

function clamp01(v: number): number {
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0.85;
}

function isAbort(err: unknown): boolean {
  return err instanceof Error && err.name === "AbortError";
}
