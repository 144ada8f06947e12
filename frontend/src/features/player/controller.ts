// The player: one queue, two ways to sound. On the native route the engine plays and reports its status as
// deltas (seeded by one full status); on the web view's route two audio elements take turns. Everything
// that must keep running while the window is hidden (fades, end of track, status handling) runs on a timer,
// since a hidden web view stops display frames.
import { describeError } from "../../shared/notices";
import { errorText, invoke, listen, shellClient, type Unlisten } from "../../shell/client";
import { BIN_EVENT, decodeBinFrame } from "../../shell/frames";
import type { Track } from "../library";
import type { SoundProfileArg } from "./sound/profile";
import { BRAIN_UPDATED_EVENT, CLI_COMMAND_EVENT, PLAYBACK_STATE_EVENT, TRAY_EVENTS, type CliCommand, type PlaybackState } from "./api";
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
import { EngineAdapter } from "./engine";
import { PageElements } from "./pageElements";
import { DECIDE_EVERY_MS, decideCrossfade, decodePlaybackDelta, nativeVerdict, type TransitionSettings } from "./transitions";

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
export const ENGINE_NO_OUTPUT_ES =
  "El motor de audio no tiene salida: hasta reiniciar Vornix suena el reproductor del navegador, sin el dispositivo elegido y con cortes entre pistas.";
export const ENGINE_NO_OUTPUT_EN =
  "The audio engine has no output: until Vornix restarts the browser's player plays, without the chosen device and with gaps between tracks.";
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

interface TakenListen {
  listen: Listen;
  played: number;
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
  private elementPausedSince: number | null = null;
  private announcing = false;
  /** Tracks that could not play, one after the other: a whole queue of them stops playback. */
  private unplayableInRow = 0;
  /** False once the engine failed to open an output: the page's elements play for the rest of the run. */
  private engineUsable = true;

  private readonly engine: EngineAdapter;
  private readonly page: PageElements;

  constructor(private readonly deps: ControllerDeps) {
    this.page = new PageElements({
      now: () => this.deps.now(),
      sound: this.deps.sound,
      createAudio: () => this.deps.createAudio(),
      mediaUrl: (path) => this.deps.mediaUrl(path),
      volume: () => this.effectiveVolume(),
      gen: () => this.gen,
      current: () => this.s.current,
      ended: () => this.onElementEnded(),
      failed: (text) => this.onElementFailed(text),
      fadeBegan: () => {
        this.triggered = true;
        this.set({ crossfading: true });
      },
      fadeDone: (outgoing, incoming, index, at) => this.handOver(outgoing, incoming, index, at),
      fadeFailed: (text) => {
        if (text === null) this.triggered = false;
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
        this.pendingNext = null;
        this.handOver(outgoing, next, index, at);
      },
    });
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
    void this.engine.seedStatus();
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
    this.page.dispose();
  }

  /** Hands the engine what follows the current track, while it plays there. */
  private syncHandAhead(): void {
    const s = this.s;
    const cur = s.current;
    if (!cur || s.route?.engine !== "oxe" || !s.playing) return;
    const sound = this.deps.sound;
    const index = this.upcomingForFade();
    const next = index === null ? null : (s.queue[index] ?? null);
    this.engine.syncHandAhead({
      index,
      track: next,
      settings: sound.transitions(),
      repeat: s.repeat,
      currentIsTikTok: sound.isTikTok(cur),
      nextIsTikTok: next ? sound.isTikTok(next) : false,
      nextPlaysNative: next ? this.routeOf(next).engine === "oxe" : false,
    });
  }

  private onBinFrame(payload: unknown): void {
    const frame = decodeBinFrame(payload);
    if (!frame || frame.kind !== 1) return;
    const delta = decodePlaybackDelta(frame.payload);
    if (delta) this.engine.applyDelta(delta.seq, delta.values);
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
      if (this.engineUsable) return this.deps.sound.route(track);
      const engine = this.deps.sound.route(track);
      return engine.engine === "oxe" ? { ...this.deps.sound.route(track, { engineOff: true }), reason: "engine_no_output" } : engine;
    } catch {
      return { engine: "html", reason: "unknown", label: null, detail: null };
    }
  }

  private effectiveVolume(): number {
    return this.s.muted ? 0 : this.s.volume;
  }

  private stopElements(): void {
    this.page.stop();
  }

  private stopEngine(): Promise<void> {
    return this.engine.stop();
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
    const engineBusy = this.s.route?.engine === "oxe" || (this.s.current !== null && !!this.engine.status(this.deps.now())?.active);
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
      const sent = this.engine.play(track, startSecs, gen, this.listen!.accepted);
      if (closing) void this.closeTaken(closing, false);
      try {
        await sent;
      } catch (err) {
        const text = describeError(err);
        if (isNoOutput(text) && gen === this.gen) {
          // Without an output the engine cannot play anything: the page's elements play for the rest of the run.
          this.engineUsable = false;
          const web = this.routeOf(track);
          const es = this.deps.language().startsWith("es");
          this.set({ route: web, notice: es ? ENGINE_NO_OUTPUT_ES : ENGINE_NO_OUTPUT_EN });
          this.engine.abandonStart(gen);
          return this.startSound(track, web, startSecs, gen, null, false);
        }
        this.cannotPlay(track, text, gen);
        return false;
      } finally {
        this.engine.abandonStart(gen);
      }
      if (gen !== this.gen) return true;
      // The engine's count of this track, against which its join to the next one shows, is asked for.
      this.engine.started(track, startSecs, gen);
    } else {
      if (closing) void this.closeTaken(closing, false);
      if (engineBusy) await this.stopEngine();
      try {
        if (!(await this.page.start(track, startSecs))) {
          this.cannotPlay(track, "Esta pista no se puede reproducir aquí.", gen);
          return false;
        }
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

  /**
   * Stops the sound (a media key's Stop): the position goes back to the start, the listen ends as not completed;
   * the queue and the current track stay, and a resume plays the track from its start as a new listen.
   */
  async stop(): Promise<void> {
    if (!this.s.current) return;
    this.gen++;
    this.closeListen(false);
    this.set({ playing: false, positionSecs: 0, positionTakenAt: this.deps.now(), crossfading: false });
    if (this.s.route?.engine === "oxe") await this.stopEngine();
    else this.page.rewind();
    this.scheduleSave();
  }

  async resume(): Promise<void> {
    const { current, queue, index } = this.s;
    if (!current) return;
    const gen = ++this.gen;
    if (this.s.route?.engine === "html" && this.page.loaded() && this.listen) {
      try {
        await this.page.resume(current, this.s.positionSecs);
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
    if (this.engine.starting && !(await this.engine.startTaken())) return;
    if (gen !== this.gen || !this.s.playing) return;
    if (this.s.route?.engine === "oxe") {
      try {
        await this.engine.seek(to);
      } catch (err) {
        if (gen === this.gen) this.set({ error: describeError(err) });
      }
    } else {
      this.page.seek(to);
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
      this.engine.soundChanged(t);
    } else {
      this.page.reapply(t).catch((err: unknown) => this.set({ error: errorText(err) }));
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
    if (this.engine.starting) return;
    this.engine.askIfSilent(now);
    const v = this.engine.status(now);
    const pos = this.engine.positionAt(now);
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
    this.engine.watchSwitch(now, pos, shownBefore);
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
    const el = this.page.activeElement();
    if (!el || this.page.stepFade(now)) return;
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
    void this.page.crossfade(cur, next, nextIndex, plan.startSecs);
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

  /**
   * After a fade: the queue, the current track and the listening records move to the incoming track, all in one
   * turn, so that a click meanwhile acts on the track the bar then shows.
   */
  private handOver(outgoing: Track, next: Track, nextIndex: number, startSecs: number): void {
    const taken = this.takeListen();
    this.completedListen(outgoing);
    this.triggered = false;
    this.endHandled = false;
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

  private onElementEnded(): void {
    if (this.page.fading || this.s.crossfading || this.endHandled || !this.s.playing) return;
    this.endHandled = true;
    void this.onTrackEnd();
  }

  /** The page's element failed for good: the track cannot play. */
  private onElementFailed(text: string): void {
    this.gen++;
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

// The engine could not open an output at all (not a track it could not read).
function isNoOutput(text: string): boolean {
  return text.startsWith("Salida de audio") || text.startsWith("OXE no inicializado");
}

function clamp01(v: number): number {
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0.85;
}

function isAbort(err: unknown): boolean {
  return err instanceof Error && err.name === "AbortError";
}
