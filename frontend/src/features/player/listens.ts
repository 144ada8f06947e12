// What the back-end hears of the listening: one listen per play of a track, told to the listening brain, the
// play count and a listen session. A listen's play is told once, as soon as the sound took the start; whatever
// the listener does before that (a skip, a seek, another track) is told after the play, and nothing at all is
// told of a start the sound refused.
import { invoke } from "../../shell/client";
import type { Track } from "../../shared/tracks";
import { playEvent, skipEvent, type BrainEvent } from "./brainEvents";

export interface Listen {
  track: Track;
  /** The latest start of this listen: true once the sound took it, false when it refused it. */
  accepted: Promise<boolean>;
  begun: boolean;
  closed: boolean;
  /** The back-end's listen session, once asked for. */
  session: Promise<number | null> | null;
}

/** A listen taken out of play with the time played in it. */
export interface TakenListen {
  listen: Listen;
  played: number;
}

export interface ListenHost {
  /** The seconds played of the current track, now, and its duration as shown (0: unknown). */
  playedSecs(): number;
  durationSecs(): number;
  /** With shuffle on, a started play is marked for the shuffle's learning. */
  shuffle(): boolean;
  markStarted(track: Track): void;
  wall(): number;
}

export class ListenRecords {
  private open: Listen | null = null;

  constructor(private readonly host: ListenHost) {}

  /** The listen of the current track, until it is taken (an end, a stop, another track). */
  get current(): Listen | null {
    return this.open;
  }

  /**
   * The listen a start belongs to: a new one (`fresh`, or none open), or the open one taking a new start (a
   * resume after a pause, a seek that restarts the sound).
   */
  forStart(track: Track, accepted: Promise<boolean>, fresh: boolean): Listen {
    const l = this.open;
    if (fresh || !l) return (this.open = { track, accepted, begun: false, closed: false, session: null });
    l.accepted = accepted;
    return l;
  }

  /** A listen whose sound is already playing (the engine's join, the end of a fade). */
  playing(track: Track): void {
    const l: Listen = { track, accepted: Promise.resolve(true), begun: false, closed: false, session: null };
    this.open = l;
    this.begin(l);
  }

  /** Tells the listening brain, without waiting: a lost event costs nothing but a count. */
  private tell(event: BrainEvent): void {
    void invoke("emit_brain_event_cmd", { event }).catch(() => {});
  }

  /** Tells of the listen's play, once: the brain, the play count and a listen session. */
  begin(l: Listen): void {
    if (l.begun) return;
    l.begun = true;
    if (this.host.shuffle()) this.host.markStarted(l.track);
    this.tell(playEvent(l.track, this.host.wall()));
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
      this.begin(l);
    }
    await fn();
  }

  /** The listener leaves the current track for another before its end: a skip of it, told after its play. */
  skip(): void {
    const l = this.open;
    if (!l || l.closed) return;
    const played = this.host.playedSecs();
    const d = this.host.durationSecs();
    const dur = d > 0 ? d : l.track.duration_secs;
    // Told once the turn ends: the play of the track chosen instead goes to the sound first.
    queueMicrotask(() => void this.afterPlay(l, () => this.tell(skipEvent(l.track, played, dur))));
  }

  /** A seek event of the listener on `track`, told after its play while its listen is open. */
  seek(track: Track, event: BrainEvent): void {
    const l = this.open;
    if (l && !l.closed && l.track.id === track.id) void this.afterPlay(l, () => this.tell(event));
  }

  close(completed: boolean): void {
    const taken = this.take();
    if (taken) void this.closeTaken(taken, completed);
  }

  /** The open listen with the time played in it, now; it is no longer open. */
  take(): TakenListen | null {
    const l = this.open;
    this.open = null;
    if (!l || l.closed) return null;
    l.closed = true;
    return { listen: l, played: this.host.playedSecs() };
  }

  async closeTaken(taken: TakenListen, completed: boolean): Promise<void> {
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
}
