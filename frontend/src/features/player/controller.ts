// The player: one queue, and the engine that plays it (the page's two audio elements only for what the engine
// cannot open, or when the listener turns it off). The controller keeps the snapshot the views show and the
// transport; its parts do the rest: the planner (what plays next), the engine adapter (the engine's commands
// and status), the page's elements, the listening records and the reports (tray, media controls, saved
// state). Everything that must keep running while the window is hidden (fades, end of track, status
// handling) runs on a timer, since a hidden web view stops display frames.
import { describeError } from "../../shared/notices";
import { errorText, invoke, listen, type Unlisten } from "../../shell/client";
import { BIN_EVENT, decodeBinFrame } from "../../shell/frames";
import type { Track } from "../library";
import { BRAIN_UPDATED_EVENT, CLI_COMMAND_EVENT, TRAY_EVENTS, type CliCommand, type PlaybackState } from "./api";
import { seekEvent } from "./brainEvents";
import { PlayerClock } from "./clock";
import { EngineAdapter } from "./engine";
import { ListenRecords, type TakenListen } from "./listens";
import { PageElements } from "./pageElements";
import { QueuePlanner } from "./planner";
import type { AudioLike, RouteChoice, SoundPort } from "./ports";
import { buildContext, heldBackText, isSkip, queueFromContext, shuffledOrderChunked, type KeyValueStore, type QueueContext, type Random, type Repeat } from "./queue";
import { appendEntry, insertNext, removeEntry, repeatOf, restoredQueue, savedIds } from "./queueEdits";
import { PlayerReports } from "./reports";
import { chooseRoute, failureOf } from "./routing";
import { positionAt, type PlayerSnapshot } from "./snapshot";
import { decodePlaybackDelta } from "./transitions";

export type { AudioLike, Engine, RouteChoice, SoundPort } from "./ports";
export { positionAt, type PlayerSnapshot } from "./snapshot";
export { SAVED_QUEUE_MAX } from "./reports";
export { ENGINE_STOPPED_ES, PLAYBACK_STOPPED_ES } from "./clock";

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

// Status handling, end of track and fades: well under a frame's worth of error, and alive when hidden.
export const TICK_MS = 40;
// Paused, a tick only sees a held-back genre's time run out: no need to wake the page 25 times a second.
export const IDLE_TICK_MS = 1000;
export const ENGINE_NO_OUTPUT_ES =
  "El motor de audio no tiene salida: hasta reiniciar Vornix suena el reproductor del navegador, sin el dispositivo elegido y con cortes entre pistas.";
export const ENGINE_NO_OUTPUT_EN =
  "The audio engine has no output: until Vornix restarts the browser's player plays, without the chosen device and with gaps between tracks.";
export const SMART_SHUFFLE_NEEDED_ES = "Apartar género requiere el aleatorio inteligente: actívalo en Sonido.";
const STATS_EVERY_MS = 30_000;
const PROFILE_EVERY_MS = 600_000;

const repeatValues: Repeat[] = ["off", "all", "one"];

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
  /** The playback generation: every play, pause, seek or stop makes the answers to older requests stale. */
  private gen = 0;
  // The tick, a track's end, and the current track's transition state.
  private readonly clock: PlayerClock;
  /** Tracks that could not play, one after the other: a whole queue of them stops playback. */
  private unplayableInRow = 0;
  /** False once the engine failed to open an output: the page's elements play for the rest of the run. */
  private engineUsable = true;
  private timer: unknown = null;
  private ticking = false;
  private statsTimer: unknown = null;
  private profileTimer: unknown = null;
  private unlisteners: Unlisten[] = [];
  private labSeen = false;

  constructor(private readonly deps: ControllerDeps) {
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
      sleep: (ms) => new Promise<void>((resolve) => void this.deps.setTimer(resolve, ms)),
      sound: this.deps.sound,
      createAudio: () => this.deps.createAudio(),
      mediaUrl: (path) => this.deps.mediaUrl(path),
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
    this.clock = new PlayerClock({
      now: () => this.deps.now(),
      snapshot: () => this.s,
      set: (patch) => this.set(patch),
      gen: () => this.gen,
      nextGen: () => ++this.gen,
      sound: this.deps.sound,
      engine: this.engine,
      page: this.page,
      planner: this.planner,
      listens: this.listens,
      reports: this.reports,
      refreshHeldBack: () => this.refreshHeldBack(),
      routeOf: (t) => this.routeOf(t),
      syncHandAhead: () => this.syncHandAhead(),
      startAt: (queue, index, startSecs, gen, record, keepError) => this.startAt(queue, index, startSecs, gen, record, keepError),
      step: (steps, automatic) => this.step(steps, automatic),
      cannotPlay: (t, text, gen) => this.cannotPlay(t, text, gen),
      completedListen: (t) => this.completedListen(t),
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
      listen(TRAY_EVENTS.playPause, () => void this.togglePlay()),
      listen(TRAY_EVENTS.next, () => void this.next()),
      listen(TRAY_EVENTS.previous, () => void this.previous()),
      listen<CliCommand>(CLI_COMMAND_EVENT, (command) => void this.onCliCommand(command)),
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
    await this.restore();
  }

  // Ticks at the pace playback needs, from `start` to `dispose`: set again with every play or pause.
  private startTicking(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = this.ticking ? this.deps.setTimer(() => this.clock.tick(), this.s.playing ? TICK_MS : IDLE_TICK_MS) : null;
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

  /** Hands the engine what follows the current track, while it plays there. */
  private syncHandAhead(): void {
    const s = this.s;
    const cur = s.current;
    if (!cur || s.route?.engine !== "oxe" || !s.playing) return;
    const sound = this.deps.sound;
    const index = this.planner.next(s, this.gen);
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
      this.reports.restored = true;
      return;
    }
    const ids = savedIds(saved);
    const tracks: Track[] = [];
    // The back-end answers at most 500 ids a call; a long queue comes in several.
    for (let at = 0; at < ids.length; at += 500) {
      try {
        tracks.push(...(await invoke("get_tracks_by_ids", { ids: ids.slice(at, at + 500) })));
      } catch {
        // Tracks that cannot be read are left out of the restored queue.
      }
    }
    const back = restoredQueue(saved, tracks);
    this.reports.restored = true;
    // Something played before the saved state arrived: it wins.
    if (this.s.current) return;
    const repeat = repeatOf(saved.repeat);
    if (!back) {
      this.set({ shuffle: !!saved.shuffle, repeat });
      return;
    }
    const { current } = back;
    this.set({
      queue: back.queue,
      index: back.index,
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
    return chooseRoute(this.deps.sound, track, this.engineUsable);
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
    if (track.id !== this.s.current?.id) this.listens.skip();
    const gen = ++this.gen;
    const given = context ?? (list?.some((t) => t.id === track.id) ? { id: "explicit-queue", type: "explicit" as const, tracks: list } : null);
    if (given) {
      this.planner.setContext(given);
      const cut = queueFromContext(track, given.tracks, this.deps.settings().libraryQueueLimit);
      this.set({ queue: cut.queue, contextType: given.type });
      await this.startAt(cut.queue, cut.position, 0, gen);
      return;
    }
    // The track sounds first: its album or artist is looked up once the engine has the play, and becomes the
    // queue around it unless something else was played meanwhile.
    this.planner.setContext({ id: `single:${track.id}`, type: "single", tracks: [track] });
    this.set({ queue: [track], contextType: "single" });
    const started = this.startAt([track], 0, 0, gen);
    const ctx = await buildContext(track, list, {
      byAlbum: (artist, album) => invoke("get_tracks_by_album", { artist, album }),
      byArtist: (artist) => invoke("get_tracks_by_artist", { artist }),
    });
    if (gen === this.gen && this.s.current?.id === track.id) {
      this.planner.setContext(ctx);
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
    const place = context ?? { id: "explicit-queue", type: "explicit" as const, tracks: list };
    this.planner.setContext(place);
    this.planner.resetRound();
    this.set({ queue: list, contextType: place.type, shuffle: true });
    // The first track is drawn as every next one is; no track is current yet.
    const smart = this.planner.picker(list);
    const first = smart ? Math.max(0, smart(-1, null) ?? 0) : Math.min(list.length - 1, Math.floor(this.deps.random() * list.length));
    if (list[first]?.id !== this.s.current?.id) this.listens.skip();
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
    this.planner.setPool(limited);
    this.set({ shuffle: true });
    const ordered = await shuffledOrderChunked(limited, this.planner.env(), this.deps.random, this.deps.now, () => new Promise((r) => setTimeout(r, 0)));
    if (gen !== this.gen) return;
    if (ordered[0]?.id !== this.s.current?.id) this.listens.skip();
    this.planner.setContext({ id: `smart-crate:${crateId}`, type: "smart_crate", tracks: limited });
    this.planner.resetRound();
    this.set({ queue: ordered, contextType: "smart_crate" });
    await this.startAt(ordered, 0, 0, gen);
    this.planner.setPool(limited);
  }

  private async startAt(queue: Track[], index: number, startSecs: number, gen: number, record = true, keepError = false): Promise<void> {
    const track = queue[index];
    if (!track) return;
    const engineBusy = this.s.route?.engine === "oxe" || (this.s.current !== null && !!this.engine.status(this.deps.now())?.active);
    // The old listen is closed on the side, after the new track's play is on its way: the new track should not
    // wait for its record, nor queue behind it at the back-end.
    const closing = record ? this.listens.take() : null;
    // Every way out of this start settles it, so that what waits on the listen's play (its skip, its seek, its
    // close) goes on or is dropped.
    let took: (ok: boolean) => void = () => {};
    const accepted = new Promise<boolean>((resolve) => (took = resolve));
    const listen = this.listens.forStart(track, accepted, record);
    const route = this.routeOf(track);
    this.clock.triggered = false;
    this.clock.endHandled = false;
    this.clock.elementPausedSince = null;
    this.clock.lastDecision = -Infinity;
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
      ok = await this.startSound(track, route, startSecs, gen, closing, engineBusy, accepted);
      if (ok && gen === this.gen) this.listens.begin(listen);
    } finally {
      took(ok);
    }
  }

  /** Starts the track on its route; true once the sound took it, whether or not the player moved on meanwhile. */
  private async startSound(
    track: Track,
    route: RouteChoice,
    startSecs: number,
    gen: number,
    closing: TakenListen | null,
    engineBusy: boolean,
    accepted: Promise<boolean>,
  ): Promise<boolean> {
    if (route.engine === "oxe") {
      this.stopElements();
      // A page track that ended is still heard through the page's chain for up to a second: the engine follows it.
      const tail = this.page.pendingTail();
      if (tail > 0) {
        this.clock.playStartedAt = this.deps.now();
        await this.page.sleepFor(tail);
        if (gen !== this.gen) {
          if (closing) void this.listens.closeTaken(closing, false);
          return false;
        }
      }
      const sent = this.engine.play(track, startSecs, gen, accepted);
      if (closing) void this.listens.closeTaken(closing, false);
      try {
        await sent;
      } catch (err) {
        const text = describeError(err);
        if (failureOf(text) === "no_output" && gen === this.gen) {
          // Without an output the engine cannot play anything: the page's elements play for the rest of the run.
          this.engineUsable = false;
          const web = this.routeOf(track);
          const es = this.deps.language().startsWith("es");
          this.set({ route: web, notice: es ? ENGINE_NO_OUTPUT_ES : ENGINE_NO_OUTPUT_EN });
          this.engine.abandonStart(gen);
          return this.startSound(track, web, startSecs, gen, null, false, accepted);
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
      if (closing) void this.listens.closeTaken(closing, false);
      if (engineBusy) await this.stopEngine();
      // The wait for an ended element's tail counts as part of the start, not as an outside pause.
      this.clock.playStartedAt = this.deps.now();
      try {
        const outcome = await this.page.start(track, startSecs, () => gen === this.gen);
        if (outcome === "unplayable") {
          this.cannotPlay(track, "Esta pista no se puede reproducir aquí.", gen);
          return false;
        }
        if (outcome === "superseded") return false;
      } catch (err) {
        if (!isAbort(err)) this.cannotPlay(track, errorText(err), gen);
        return false;
      }
      if (gen !== this.gen) return true;
    }
    this.unplayableInRow = 0;
    this.clock.playStartedAt = this.deps.now();
    this.set({ playing: true, stopped: false, positionTakenAt: this.deps.now() });
    this.reports.scheduleSave();
    return true;
  }

  /**
   * A track that cannot play at all: with more of the queue to go, a notice names it and the queue moves on to the
   * next entry, as at its end. A whole queue of such tracks, or an output that fails, stops playback with the error.
   */
  private cannotPlay(track: Track, text: string, gen: number): void {
    if (gen !== this.gen) return;
    this.unplayableInRow++;
    const more = this.unplayableInRow < this.s.queue.length && this.planner.upcoming(this.s) !== null;
    if (failureOf(text) !== "track" || !more) {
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

  private completedListen(track: Track): void {
    this.planner.completed(track);
    this.refreshHeldBack();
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
    this.reports.scheduleSave();
  }

  /**
   * Stops the sound (a media key's Stop): the position goes back to the start, the listen ends as not completed;
   * the queue and the current track stay, and a resume plays the track from its start as a new listen.
   */
  async stop(): Promise<void> {
    if (!this.s.current) return;
    this.gen++;
    this.listens.close(false);
    this.set({ playing: false, stopped: true, positionSecs: 0, positionTakenAt: this.deps.now(), crossfading: false });
    if (this.s.route?.engine === "oxe") await this.stopEngine();
    else this.page.rewind();
    this.reports.scheduleSave();
  }

  async resume(): Promise<void> {
    const { current, queue, index } = this.s;
    if (!current) return;
    const gen = ++this.gen;
    if (this.s.route?.engine === "html" && this.page.loaded() && this.listens.current) {
      try {
        await this.page.resume(current, this.s.positionSecs);
      } catch (err) {
        if (!isAbort(err)) this.set({ error: errorText(err) });
        return;
      }
      this.clock.elementPausedSince = null;
      this.set({ playing: true, stopped: false, positionTakenAt: this.deps.now() });
      this.reports.scheduleSave();
      return;
    }
    // A restored player has no listen yet, nor one whose track ended or stopped: resuming starts one.
    await this.startAt(queue.length > 0 ? queue : [current], queue.length > 0 ? index : 0, this.s.positionSecs, gen, this.listens.current === null);
  }

  /** A seek by the listener: the brain hears where from and where to. */
  async seek(secs: number): Promise<void> {
    const t = this.s.current;
    if (!t) return;
    const from = positionAt(this.s, this.deps.now());
    const d = this.s.durationSecs;
    const event = seekEvent(t, from, Math.max(0, d > 0 ? Math.min(secs, d) : secs));
    this.listens.seek(t, event);
    await this.seekTo(secs);
  }

  private async seekTo(secs: number): Promise<void> {
    if (!this.s.current) return;
    const d = this.s.durationSecs;
    const to = Math.max(0, d > 0 ? Math.min(secs, d) : secs);
    this.clock.endHandled = false;
    this.clock.triggered = false;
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
    this.listens.skip();
    if (current && this.s.shuffle) {
      if (isSkip(played, dur)) {
        this.planner.skipped(current);
        this.refreshHeldBack();
      }
    }
    await this.step(1, false);
  }

  async previous(): Promise<void> {
    await this.step(-1, false);
  }

  /** Moves by queue steps; `automatic` when a track ended by itself (or could not play). */
  private async step(steps: number, automatic: boolean): Promise<void> {
    const { queue } = this.s;
    void this.planner.loadStats(false);
    const r = this.planner.move(this.s, steps, positionAt(this.s, this.deps.now()));
    const gen = ++this.gen;
    switch (r.kind) {
      case "none":
        this.listens.close(true);
        this.set({ playing: false, positionSecs: automatic ? this.s.durationSecs : positionAt(this.s, this.deps.now()), positionTakenAt: this.deps.now() });
        if (this.s.route?.engine === "oxe") await this.stopEngine();
        else this.stopElements();
        this.reports.scheduleSave();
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

  async jump(index: number): Promise<void> {
    if (index < 0 || index >= this.s.queue.length) return;
    if (index !== this.s.index) this.listens.skip();
    await this.startAt(this.s.queue, index, 0, ++this.gen);
  }

  remove(index: number): void {
    const placed = removeEntry(this.s.queue, this.s.index, index);
    if (!placed) return;
    this.set(placed);
    this.reports.scheduleSave();
  }

  /** Keeps only the playing track. */
  clear(): void {
    const { current } = this.s;
    this.set({ queue: current ? [current] : [], index: current ? 0 : -1 });
    this.reports.scheduleSave();
  }

  playNext(track: Track): void {
    const { queue, index } = this.s;
    if (queue.length === 0) {
      void this.play(track, [track]);
      return;
    }
    this.set(insertNext(queue, index, track));
    this.reports.scheduleSave();
  }

  addToEnd(track: Track): void {
    const { queue, index } = this.s;
    if (queue.length === 0) {
      void this.play(track, [track]);
      return;
    }
    const placed = appendEntry(queue, index, track);
    if (!placed) return;
    this.set({ queue: placed.queue });
    this.reports.scheduleSave();
  }

  setShuffle(on: boolean): void {
    if (on && !this.s.shuffle) this.planner.resetRound();
    this.set({ shuffle: on });
    this.reports.scheduleSave();
  }

  cycleRepeat(): void {
    const at = repeatValues.indexOf(this.s.repeat);
    this.set({ repeat: repeatValues[(at + 1) % repeatValues.length]! });
    this.reports.scheduleSave();
  }

  setRepeat(repeat: Repeat): void {
    this.set({ repeat });
    this.reports.scheduleSave();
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
    this.planner.holdBack(t);
    this.refreshHeldBack();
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

function isAbort(err: unknown): boolean {
  return err instanceof Error && err.name === "AbortError";
}
