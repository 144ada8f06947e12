// The start of a track: the saved player read back, paused; what the listener chose to play becomes the queue,
// and the chosen entry starts on its route (the engine, or the page's elements when the engine cannot open it or
// has no output). A track that cannot play moves the queue on to the next entry, or stops playback when nothing
// more can.
import { describeError } from "../../shared/notices";
import { errorText, invoke } from "../../shell/client";
import type { Track } from "../../shared/tracks";
import type { PlayerClock } from "./clock";
import type { PlaybackState } from "./api";
import type { TakenListen } from "./listens";
import type { RouteChoice, SoundPort } from "./ports";
import { buildContext, queueFromContext, shuffledOrderChunked, type QueueContext, type Random } from "./queue";
import { repeatOf, restoredQueue, savedIds } from "./queueEdits";
import type { PlayerPartsHost } from "./host";
import { chooseRoute, failureOf, isAbort } from "./routing";
import type { PlayerSnapshot } from "./snapshot";

export const ENGINE_NO_OUTPUT_ES =
  "El motor de audio no tiene salida: hasta reiniciar Vornix suena el reproductor del navegador, sin el dispositivo elegido y con cortes entre pistas.";
export const ENGINE_NO_OUTPUT_EN =
  "The audio engine has no output: until Vornix restarts the browser's player plays, without the chosen device and with gaps between tracks.";

/** What a start needs of the player: its snapshot, its parts, and the step on when a track cannot play. */
export interface StarterHost extends PlayerPartsHost {
  sound: SoundPort;
  random: Random;
  settings(): { libraryQueueLimit: number };
  language(): string;
  clock: PlayerClock;
  step(steps: number, automatic: boolean): Promise<void>;
}

export class TrackStarter {
  /** Tracks that could not play, one after the other: a whole queue of them stops playback. */
  private unplayableInRow = 0;
  /** False once the engine failed to open an output: the page's elements play for the rest of the run. */
  private engineUsable = true;

  constructor(private readonly host: StarterHost) {}

  private get s(): PlayerSnapshot {
    return this.host.snapshot();
  }

  private set(patch: Partial<PlayerSnapshot>): void {
    this.host.set(patch);
  }

  routeOf(track: Track): RouteChoice {
    return chooseRoute(this.host.sound, track, this.engineUsable);
  }

  /** Reads the saved player back, paused; something played meanwhile wins. */
  async restore(): Promise<void> {
    let saved: PlaybackState;
    try {
      saved = await invoke("get_playback_state");
    } catch {
      this.host.reports.restored = true;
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
    this.host.reports.restored = true;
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
      positionTakenAt: this.host.now(),
      route: this.routeOf(current),
      contextType: "explicit",
    });
  }

  /** Plays a track with the place it was chosen from (a list, or its album or artist). */
  async play(track: Track, list?: Track[] | null, context?: QueueContext): Promise<void> {
    if (track.id !== this.s.current?.id) this.host.listens.skip();
    const gen = this.host.nextGen();
    const given = context ?? (list?.some((t) => t.id === track.id) ? { id: "explicit-queue", type: "explicit" as const, tracks: list } : null);
    if (given) {
      this.host.planner.setContext(given);
      const cut = queueFromContext(track, given.tracks, this.host.settings().libraryQueueLimit);
      this.set({ queue: cut.queue, contextType: given.type });
      await this.startAt(cut.queue, cut.position, 0, gen);
      return;
    }
    // The track sounds first: its album or artist is looked up once the engine has the play, and becomes the
    // queue around it unless something else was played meanwhile.
    this.host.planner.setContext({ id: `single:${track.id}`, type: "single", tracks: [track] });
    this.set({ queue: [track], contextType: "single" });
    const started = this.startAt([track], 0, 0, gen);
    const ctx = await buildContext(track, list, {
      byAlbum: (artist, album) => invoke("get_tracks_by_album", { artist, album }),
      byArtist: (artist) => invoke("get_tracks_by_artist", { artist }),
    });
    if (gen === this.host.gen() && this.s.current?.id === track.id) {
      this.host.planner.setContext(ctx);
      const cut = queueFromContext(track, ctx.tracks, this.host.settings().libraryQueueLimit);
      this.set({ queue: cut.queue, index: cut.position, contextType: ctx.type });
    }
    await started;
  }

  /**
   * Plays a whole list shuffled: the list is the queue, shuffle goes on, and each next track is drawn when it
   * is needed (weighed when the smart shuffle is on, evenly otherwise), never one already played in the round.
   */
  async playShuffled(list: Track[], context?: QueueContext): Promise<void> {
    const gen = this.host.nextGen();
    if (list.length === 0) return;
    const place = context ?? { id: "explicit-queue", type: "explicit" as const, tracks: list };
    this.host.planner.setContext(place);
    this.host.planner.resetRound();
    this.set({ queue: list, contextType: place.type, shuffle: true });
    // The first track is drawn as every next one is; no track is current yet.
    const smart = this.host.planner.picker(list);
    const first = smart ? Math.max(0, smart(-1, null) ?? 0) : Math.min(list.length - 1, Math.floor(this.host.random() * list.length));
    if (list[first]?.id !== this.s.current?.id) this.host.listens.skip();
    await this.startAt(list, first, 0, gen);
  }

  /** Loads a smart crate into the player (its tracks as the back-end orders and filters them); throws its error. */
  async loadSmartCrate(id: string): Promise<void> {
    const crate = await invoke("load_smart_crate_into_player_cmd", { id });
    await this.playSmartCrate(crate.crateId, crate.tracks);
  }

  /** Loads a smart crate: its tracks, in the weighted shuffled order, become the pool, shuffle goes on. */
  async playSmartCrate(crateId: string, tracks: Track[]): Promise<void> {
    const gen = this.host.nextGen();
    const limited = tracks.slice(0, Math.max(1, this.host.settings().libraryQueueLimit));
    if (limited.length === 0) return;
    this.host.planner.setPool(limited);
    this.set({ shuffle: true });
    const ordered = await shuffledOrderChunked(limited, this.host.planner.env(), this.host.random, this.host.now, () => new Promise((r) => setTimeout(r, 0)));
    if (gen !== this.host.gen()) return;
    if (ordered[0]?.id !== this.s.current?.id) this.host.listens.skip();
    this.host.planner.setContext({ id: `smart-crate:${crateId}`, type: "smart_crate", tracks: limited });
    this.host.planner.resetRound();
    this.set({ queue: ordered, contextType: "smart_crate" });
    await this.startAt(ordered, 0, 0, gen);
    this.host.planner.setPool(limited);
  }

  async startAt(queue: Track[], index: number, startSecs: number, gen: number, record = true, keepError = false): Promise<void> {
    const track = queue[index];
    if (!track) return;
    const engineBusy = this.s.route?.engine === "oxe" || (this.s.current !== null && !!this.host.engine.status(this.host.now())?.active);
    // The old listen is closed on the side, after the new track's play is on its way: the new track should not
    // wait for its record, nor queue behind it at the back-end.
    const closing = record ? this.host.listens.take() : null;
    // Every way out of this start settles it, so that what waits on the listen's play (its skip, its seek, its
    // close) goes on or is dropped.
    let took: (ok: boolean) => void = () => {};
    const accepted = new Promise<boolean>((resolve) => (took = resolve));
    const listen = this.host.listens.forStart(track, accepted, record);
    const route = this.routeOf(track);
    this.host.clock.triggered = false;
    this.host.clock.endHandled = false;
    this.host.clock.elementPausedSince = null;
    this.host.clock.lastDecision = -Infinity;
    this.set({
      queue,
      index,
      current: track,
      route,
      error: keepError ? this.s.error : null,
      crossfading: false,
      positionSecs: startSecs,
      durationSecs: track.duration_secs || 0,
      positionTakenAt: this.host.now(),
    });
    let ok = false;
    try {
      ok = await this.startSound(track, route, startSecs, gen, closing, engineBusy, accepted);
      if (ok && gen === this.host.gen()) this.host.listens.begin(listen);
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
      this.host.page.stop();
      // A page track that ended is still heard through the page's chain for up to a second: the engine follows it.
      const tail = this.host.page.pendingTail();
      if (tail > 0) {
        this.host.clock.playStartedAt = this.host.now();
        await this.host.page.sleepFor(tail);
        if (gen !== this.host.gen()) {
          if (closing) void this.host.listens.closeTaken(closing, false);
          return false;
        }
      }
      const sent = this.host.engine.play(track, startSecs, gen, accepted);
      if (closing) void this.host.listens.closeTaken(closing, false);
      try {
        await sent;
      } catch (err) {
        const text = describeError(err);
        if (failureOf(text) === "no_output" && gen === this.host.gen()) {
          // Without an output the engine cannot play anything: the page's elements play for the rest of the run.
          this.engineUsable = false;
          const web = this.routeOf(track);
          const es = this.host.language().startsWith("es");
          this.set({ route: web, notice: es ? ENGINE_NO_OUTPUT_ES : ENGINE_NO_OUTPUT_EN });
          this.host.engine.abandonStart(gen);
          return this.startSound(track, web, startSecs, gen, null, false, accepted);
        }
        this.cannotPlay(track, text, gen);
        return false;
      } finally {
        this.host.engine.abandonStart(gen);
      }
      if (gen !== this.host.gen()) return true;
      // The engine's count of this track, against which its join to the next one shows, is asked for.
      this.host.engine.started(track, startSecs, gen);
    } else {
      if (closing) void this.host.listens.closeTaken(closing, false);
      if (engineBusy) await this.host.engine.stop();
      // The wait for an ended element's tail counts as part of the start, not as an outside pause.
      this.host.clock.playStartedAt = this.host.now();
      try {
        const outcome = await this.host.page.start(track, startSecs, () => gen === this.host.gen());
        if (outcome === "unplayable") {
          this.cannotPlay(track, "Esta pista no se puede reproducir aquí.", gen);
          return false;
        }
        if (outcome === "superseded") return false;
      } catch (err) {
        if (!isAbort(err)) this.cannotPlay(track, errorText(err), gen);
        return false;
      }
      if (gen !== this.host.gen()) return true;
    }
    this.unplayableInRow = 0;
    this.host.clock.playStartedAt = this.host.now();
    this.set({ playing: true, stopped: false, positionTakenAt: this.host.now() });
    this.host.reports.scheduleSave();
    return true;
  }

  /**
   * A track that cannot play at all: with more of the queue to go, a notice names it and the queue moves on to the
   * next entry, as at its end. A whole queue of such tracks, or an output that fails, stops playback with the error.
   */
  cannotPlay(track: Track, text: string, gen: number): void {
    if (gen !== this.host.gen()) return;
    this.unplayableInRow++;
    const more = this.unplayableInRow < this.s.queue.length && this.host.planner.upcoming(this.s) !== null;
    if (failureOf(text) !== "track" || !more) {
      this.unplayableInRow = 0;
      this.set({ playing: false, error: text });
      return;
    }
    const es = this.host.language().startsWith("es");
    this.set({
      playing: false,
      error: null,
      notice: es ? `No se pudo reproducir «${track.title}» (${text}); suena la siguiente.` : `Could not play "${track.title}" (${text}); the next one plays.`,
    });
    // Its listen was never begun: closing it tells nothing.
    void this.host.step(1, true);
  }
}
