// The transport: play and pause, stop, seek, next and previous, a jump in the queue, the queue's edits, shuffle
// and repeat, and the shuffle's held-back genre, as the views, the tray and the command-line tool ask for them.
import { describeError } from "../../shared/notices";
import { errorText } from "../../shell/client";
import type { Track } from "../../shared/tracks";
import type { CliCommand } from "./api";
import { seekEvent } from "./brainEvents";
import type { PlayerClock } from "./clock";
import { heldBackText, isSkip, type Repeat } from "./queue";
import { appendEntry, insertNext, removeEntry } from "./queueEdits";
import type { PlayerPartsHost } from "./host";
import { isAbort } from "./routing";
import { positionAt, type PlayerSnapshot } from "./snapshot";

export const SMART_SHUFFLE_NEEDED_ES = "Apartar género requiere el aleatorio inteligente: actívalo en Sonido.";

const repeatValues: Repeat[] = ["off", "all", "one"];

/** What the transport needs of the player: its snapshot, its parts, and the start of a track. */
export interface TransportHost extends PlayerPartsHost {
  settings(): { labNewAlgorithms: boolean };
  language(): string;
  clock: PlayerClock;
  refreshHeldBack(): void;
  startAt(queue: Track[], index: number, startSecs: number, gen: number, record?: boolean, keepError?: boolean): Promise<void>;
  play(track: Track, list?: Track[] | null): Promise<void>;
}

export class Transport {
  constructor(private readonly host: TransportHost) {}

  private get s(): PlayerSnapshot {
    return this.host.snapshot();
  }

  private set(patch: Partial<PlayerSnapshot>): void {
    this.host.set(patch);
  }

  /** The command-line tool's transport words; its links are the ingest view's. */
  async onCliCommand(command: CliCommand | null): Promise<void> {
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
    const at = positionAt(this.s, this.host.now());
    this.host.nextGen();
    this.set({ playing: false, positionSecs: at, positionTakenAt: this.host.now(), crossfading: false });
    if (this.s.route?.engine === "oxe") await this.host.engine.stop();
    else this.host.page.stop();
    this.host.reports.scheduleSave();
  }

  /**
   * Stops the sound (a media key's Stop): the position goes back to the start, the listen ends as not completed;
   * the queue and the current track stay, and a resume plays the track from its start as a new listen.
   */
  async stop(): Promise<void> {
    if (!this.s.current) return;
    this.host.nextGen();
    this.host.listens.close(false);
    this.set({ playing: false, stopped: true, positionSecs: 0, positionTakenAt: this.host.now(), crossfading: false });
    if (this.s.route?.engine === "oxe") await this.host.engine.stop();
    else this.host.page.rewind();
    this.host.reports.scheduleSave();
  }

  async resume(): Promise<void> {
    const { current, queue, index } = this.s;
    if (!current) return;
    const gen = this.host.nextGen();
    if (this.s.route?.engine === "html" && this.host.page.loaded() && this.host.listens.current) {
      try {
        await this.host.page.resume(current, this.s.positionSecs);
      } catch (err) {
        if (!isAbort(err)) this.set({ error: errorText(err) });
        return;
      }
      this.host.clock.elementPausedSince = null;
      this.set({ playing: true, stopped: false, positionTakenAt: this.host.now() });
      this.host.reports.scheduleSave();
      return;
    }
    // A restored player has no listen yet, nor one whose track ended or stopped: resuming starts one.
    await this.host.startAt(queue.length > 0 ? queue : [current], queue.length > 0 ? index : 0, this.s.positionSecs, gen, this.host.listens.current === null);
  }

  /** A seek by the listener: the brain hears where from and where to. */
  async seek(secs: number): Promise<void> {
    const t = this.s.current;
    if (!t) return;
    const from = positionAt(this.s, this.host.now());
    const d = this.s.durationSecs;
    const event = seekEvent(t, from, Math.max(0, d > 0 ? Math.min(secs, d) : secs));
    this.host.listens.seek(t, event);
    await this.seekTo(secs);
  }

  private async seekTo(secs: number): Promise<void> {
    if (!this.s.current) return;
    const d = this.s.durationSecs;
    const to = Math.max(0, d > 0 ? Math.min(secs, d) : secs);
    this.host.clock.endHandled = false;
    this.host.clock.triggered = false;
    this.set({ positionSecs: to, positionTakenAt: this.host.now() });
    const gen = this.host.gen();
    // A seek before the engine answered the play would reach it before the track: it waits for the start.
    if (this.host.engine.starting && !(await this.host.engine.startTaken())) return;
    if (gen !== this.host.gen() || !this.s.playing) return;
    if (this.s.route?.engine === "oxe") {
      try {
        await this.host.engine.seek(to);
      } catch (err) {
        if (gen === this.host.gen()) this.set({ error: describeError(err) });
      }
    } else {
      this.host.page.seek(to);
    }
  }

  async next(): Promise<void> {
    const { current, durationSecs } = this.s;
    const played = positionAt(this.s, this.host.now());
    const dur = current ? (durationSecs > 0 ? durationSecs : current.duration_secs) : 0;
    this.host.listens.skip();
    if (current && this.s.shuffle) {
      if (isSkip(played, dur)) {
        this.host.planner.skipped(current);
        this.host.refreshHeldBack();
      }
    }
    await this.step(1, false);
  }

  async previous(): Promise<void> {
    await this.step(-1, false);
  }

  /** Moves by queue steps; `automatic` when a track ended by itself (or could not play). */
  async step(steps: number, automatic: boolean): Promise<void> {
    const { queue } = this.s;
    void this.host.planner.loadStats(false);
    const r = this.host.planner.move(this.s, steps, positionAt(this.s, this.host.now()));
    const gen = this.host.nextGen();
    switch (r.kind) {
      case "none":
        this.host.listens.close(true);
        this.set({ playing: false, positionSecs: automatic ? this.s.durationSecs : positionAt(this.s, this.host.now()), positionTakenAt: this.host.now() });
        if (this.s.route?.engine === "oxe") await this.host.engine.stop();
        else this.host.page.stop();
        this.host.reports.scheduleSave();
        return;
      case "stay":
        return;
      case "restart":
        if (this.s.playing) await this.seekTo(0);
        else this.set({ positionSecs: 0 });
        return;
      case "go":
        await this.host.startAt(queue, r.position, 0, gen, true, automatic);
    }
  }

  async jump(index: number): Promise<void> {
    if (index < 0 || index >= this.s.queue.length) return;
    if (index !== this.s.index) this.host.listens.skip();
    await this.host.startAt(this.s.queue, index, 0, this.host.nextGen());
  }

  remove(index: number): void {
    const placed = removeEntry(this.s.queue, this.s.index, index);
    if (!placed) return;
    this.set(placed);
    this.host.reports.scheduleSave();
  }

  /** Keeps only the playing track. */
  clear(): void {
    const { current } = this.s;
    this.set({ queue: current ? [current] : [], index: current ? 0 : -1 });
    this.host.reports.scheduleSave();
  }

  playNext(track: Track): void {
    const { queue, index } = this.s;
    if (queue.length === 0) {
      void this.host.play(track, [track]);
      return;
    }
    this.set(insertNext(queue, index, track));
    this.host.reports.scheduleSave();
  }

  addToEnd(track: Track): void {
    const { queue, index } = this.s;
    if (queue.length === 0) {
      void this.host.play(track, [track]);
      return;
    }
    const placed = appendEntry(queue, index, track);
    if (!placed) return;
    this.set({ queue: placed.queue });
    this.host.reports.scheduleSave();
  }

  setShuffle(on: boolean): void {
    if (on && !this.s.shuffle) this.host.planner.resetRound();
    this.set({ shuffle: on });
    this.host.reports.scheduleSave();
  }

  cycleRepeat(): void {
    const at = repeatValues.indexOf(this.s.repeat);
    this.set({ repeat: repeatValues[(at + 1) % repeatValues.length]! });
    this.host.reports.scheduleSave();
  }

  setRepeat(repeat: Repeat): void {
    this.set({ repeat });
    this.host.reports.scheduleSave();
  }

  holdBackCurrentGenre(): void {
    const t = this.s.current;
    if (!t || !this.s.shuffle) return;
    const es = this.host.language().startsWith("es");
    // Only the smart shuffle weighs the held-back genre: with the even draw a hold would change nothing.
    if (!this.host.settings().labNewAlgorithms) {
      this.set({ notice: es ? SMART_SHUFFLE_NEEDED_ES : "Holding back a genre needs the smart shuffle: switch it on in Sound." });
      return;
    }
    if (heldBackText(t) === "") {
      this.set({ notice: es ? "Esta pista no tiene género ni artista que apartar." : "This track has no genre or artist to hold back." });
      return;
    }
    this.host.planner.holdBack(t);
    this.host.refreshHeldBack();
    this.set({ notice: es ? "Género actual pausado en la rotación ~30 min" : "Current genre paused from rotation ~30 min" });
  }
}
