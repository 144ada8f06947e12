// The player's side of the native engine: it sends the engine's commands (play, the track handed ahead, seek,
// stop, gain and sound profile) and follows its status, seeded by one full status and then by deltas. It holds
// nothing of the queue: the player tells it what plays and what follows, and hears from it when the engine
// joined the track handed ahead.
import { invoke } from "../../shell/client";
import type { Track } from "../../shared/tracks";
import type { OxeStatus } from "./api";
import type { SoundProfileArg } from "./sound/profile";
import { EngineStatusHolder, isOlderSequence, planHandAhead, type EngineValues, type TransitionSettings } from "./transitions";
import type { Repeat } from "./queue";

// While the engine joins the next track on its own, the page asks which track plays this often near the join.
const SWITCH_ASK_EVERY_MS = 120;
// The engine is asked from this long before the end of the track it plays.
const SWITCH_WATCH_SECS = 0.6;
const STATUS_ASK_EVERY_MS = 1000;

/** What the engine needs to know of the player, read when it is needed. */
export interface EngineHost {
  now(): number;
  /** The playback generation: a new play, pause or seek changes it. */
  gen(): number;
  /** The track that plays on the engine, or none (another route, nothing current). */
  current(): Track | null;
  queue(): Track[];
  durationSecs(): number;
  /** Linear gain and sound profile of a track at the present settings and volume. */
  gain(track: Track): number;
  profile(track: Track): SoundProfileArg | null;
  preset(): string;
  /** The engine played out the current track and took over the one handed ahead, at that queue index. */
  joined(outgoing: Track, next: Track, index: number, positionSecs: number): void;
}

/** What follows the current track, as the player would move to it. */
export interface Upcoming {
  index: number | null;
  track: Track | null;
  settings: TransitionSettings;
  repeat: Repeat;
  currentIsTikTok: boolean;
  nextIsTikTok: boolean;
  nextPlaysNative: boolean;
}

interface Handed {
  key: string;
  trackId: string | null;
  index: number | null;
  gen: number;
  gain: number;
  profile: string;
}

export class EngineAdapter {
  private readonly holder = new EngineStatusHolder();
  /** What was last handed to the engine to follow the current track, for this play (its key tells when it changes). */
  private handed: Handed | null = null;
  /** The engine's count of started tracks when the current track began, once the engine said. */
  private knownSerial: number | null = null;
  private lastSwitchAsk = Number.NEGATIVE_INFINITY;
  private switchSuspected = false;
  private lastStatusAsk = Number.NEGATIVE_INFINITY;
  /** The processing last sent to the engine for the playing track, as JSON. */
  private sentProfile: string | null = null;
  /** The start whose play request the engine has not answered yet, and its answer (true once taken). */
  private startingGen: number | null = null;
  private startingAnswer: Promise<boolean> = Promise.resolve(true);

  constructor(private readonly host: EngineHost) {}

  /** True while a play request is on its way: what the engine reports is then the track before. */
  get starting(): boolean {
    return this.startingGen !== null;
  }

  /** Whether the start under way (if any) was taken. */
  startTaken(): Promise<boolean> {
    return this.startingGen === null ? Promise.resolve(true) : this.startingAnswer;
  }

  /** A held status, while it counts. */
  status(now: number): EngineValues | null {
    return this.holder.current(now);
  }

  positionAt(now: number): number | null {
    return this.holder.positionAt(now);
  }

  /** A delta of the back-end's playback updates. */
  applyDelta(seq: number, values: Partial<EngineValues>): void {
    this.holder.apply(seq, values, this.host.now());
  }

  async seedStatus(): Promise<void> {
    const epoch = this.holder.epoch;
    const gen = this.host.gen();
    try {
      const st = await invoke("get_oxe_status_cmd");
      // A start, seek or stop since the question: the answer describes the engine before it.
      if (this.holder.epoch !== epoch) return;
      this.holder.seed(engineValues(st), this.host.now());
      if (gen === this.host.gen()) this.noteTrack(st);
    } catch {
      // No engine yet: the first delta fills the values in.
    }
  }

  /** No report for longer than one counts (a lost delta, a stalled round): the engine is asked directly. */
  askIfSilent(now: number): void {
    if (this.holder.current(now) !== null || now - this.lastStatusAsk < STATUS_ASK_EVERY_MS) return;
    this.lastStatusAsk = now;
    void this.seedStatus();
  }

  /**
   * Plays a track from `startSecs` with its gain and sound profile; throws the engine's refusal. `accepted`
   * settles with the start, so that a seek made meanwhile waits for it.
   */
  async play(track: Track, startSecs: number, gen: number, accepted: Promise<boolean>): Promise<void> {
    // Until the engine answers, what it reports is the track before (or none): nothing is judged from it.
    this.holder.forget();
    this.handed = null;
    this.knownSerial = null;
    this.startingGen = gen;
    this.startingAnswer = accepted;
    const soundProfile = this.host.profile(track);
    this.sentProfile = JSON.stringify(soundProfile);
    try {
      await invoke("oxe_play_track_cmd", {
        trackId: track.id,
        preset: this.host.preset(),
        startSecs: startSecs > 0 ? startSecs : null,
        gainLinear: this.host.gain(track),
        soundProfile,
      });
    } finally {
      if (this.startingGen === gen) this.startingGen = null;
    }
  }

  /** The engine took the play: its reports count from here, and its count of this track is asked for. */
  started(track: Track, startSecs: number, gen: number): void {
    this.holder.seed({ position: startSecs, duration: track.duration_secs || 0, active: true, crossfading: false, gain: 0 }, this.host.now());
    void this.learnTrack(gen);
  }

  /** Forgets a start that the engine refused or that gave way to the page's elements. */
  abandonStart(gen: number): void {
    if (this.startingGen === gen) this.startingGen = null;
  }

  async stop(): Promise<void> {
    this.holder.forget();
    this.handed = null;
    try {
      await invoke("oxe_stop_cmd");
    } catch {
      // An engine that never started has nothing to stop.
    }
  }

  /** Seeks the playing track; throws the engine's refusal. */
  async seek(to: number): Promise<void> {
    const now = this.host.now();
    const v = this.holder.current(now);
    if (v) this.holder.expect({ ...v, position: to }, now, { stopIsNews: true });
    await invoke("oxe_seek_cmd", { secs: to });
  }

  /** The sound settings or the volume changed: the playing track's gain and processing follow (failures ignored). */
  soundChanged(track: Track): void {
    // The next track's processing, when it changed, is handed again by the next hand-ahead.
    const profile = this.host.profile(track);
    if (JSON.stringify(profile) !== this.sentProfile) this.sendProfile(profile);
    void invoke("oxe_set_gain_cmd", { gainLinear: this.host.gain(track) }).catch(() => {});
  }

  private sendProfile(profile: SoundProfileArg | null): void {
    this.sentProfile = JSON.stringify(profile);
    void invoke("oxe_set_sound_profile_cmd", { soundProfile: profile }).catch(() => {});
  }

  private async learnTrack(gen: number): Promise<void> {
    try {
      const st = await invoke("get_oxe_status_cmd");
      if (gen === this.host.gen()) this.noteTrack(st);
    } catch {
      // Learnt from a later answer.
    }
  }

  /**
   * What the engine says it plays. The first answer for a play gives the engine's count of the track; a later
   * count for the track handed ahead is the engine's join to it, which the queue and the listen records follow.
   */
  private noteTrack(st: OxeStatus): void {
    const serial = st.track_serial;
    const cur = this.host.current();
    if (serial === undefined || !cur || this.startingGen !== null) return;
    if (this.knownSerial === null) {
      if (st.current_tag === cur.id) this.knownSerial = serial;
      return;
    }
    const h = this.handed;
    if (serial === this.knownSerial || isOlderSequence(serial, this.knownSerial) || !h?.trackId || st.current_tag !== h.trackId) return;
    const queue = this.host.queue();
    const index = h.index !== null && queue[h.index]?.id === h.trackId ? h.index : queue.findIndex((t) => t.id === h.trackId);
    const next = queue[index];
    if (!next) return;
    this.knownSerial = serial;
    this.handed = null;
    // Reports sent before the join still describe the track before: the incoming one's stand until one lies near it.
    this.holder.expect(engineValues(st), this.host.now());
    this.host.joined(cur, next, index, st.position_secs);
    const gain = this.host.gain(next);
    if (Math.abs(gain - h.gain) > 1e-4) void invoke("oxe_set_gain_cmd", { gainLinear: gain }).catch(() => {});
    this.sentProfile = h.profile;
    const profile = this.host.profile(next);
    if (JSON.stringify(profile) !== h.profile) this.sendProfile(profile);
  }

  /**
   * Asks the engine which track plays, while it may be joining the next one: near the end, or after a report that
   * went back from the position shown (`shown`, as it was before the report was taken).
   */
  watchSwitch(now: number, enginePosition: number | null, shown: number): void {
    if (!this.handed?.trackId || this.knownSerial === null) return;
    if (enginePosition !== null && enginePosition < shown - 1) this.switchSuspected = true;
    if (now - this.lastSwitchAsk < SWITCH_ASK_EVERY_MS) return;
    const d = this.host.durationSecs();
    const near = this.switchSuspected || enginePosition === null || !(d > 0) || enginePosition >= d - SWITCH_WATCH_SECS;
    if (!near) return;
    this.lastSwitchAsk = now;
    this.switchSuspected = false;
    void this.seedStatus();
  }

  /**
   * Hands the engine the entry that follows the current one (the same draw that "next" would take), and takes it
   * back or replaces it whenever the queue, shuffle, repeat or the sound settings change what follows.
   */
  syncHandAhead(up: Upcoming): void {
    const cur = this.host.current();
    if (!cur || this.startingGen !== null) return;
    const gen = this.host.gen();
    const next = up.track;
    const plan = planHandAhead({
      settings: up.settings,
      repeat: up.repeat,
      durationSecs: this.host.durationSecs(),
      current: cur,
      next,
      currentIsTikTok: up.currentIsTikTok,
      nextIsTikTok: up.nextIsTikTok,
      nextPlaysNative: up.nextPlaysNative,
    });
    const profile = plan && next ? this.host.profile(next) : null;
    const profileKey = JSON.stringify(profile);
    const preset = this.host.preset();
    // The gain is not part of what is handed again: a volume drag would reopen the file at every step; the
    // gain in force is sent once the track plays (noteTrack).
    const key = plan && next ? JSON.stringify([next.id, up.index, plan.fadeMs, plan.startSecs, plan.endSecs, preset, profileKey]) : "none";
    if (this.handed?.gen === gen && this.handed.key === key) return;
    const before = this.handed?.gen === gen ? this.handed : null;
    const gain = next ? this.host.gain(next) : 0;
    this.handed = { key, trackId: plan && next ? next.id : null, index: plan ? up.index : null, gen, gain, profile: profileKey };
    // Nothing was handed for this play: nothing to take back.
    if (!plan || !next) {
      if (before?.trackId) void invoke("oxe_queue_next_track_cmd", { trackId: null }).catch(() => {});
      return;
    }
    void invoke("oxe_queue_next_track_cmd", {
      trackId: next.id,
      preset,
      startSecs: plan.startSecs > 0 ? plan.startSecs : null,
      endSecs: plan.endSecs,
      fadeMs: plan.fadeMs,
      gainLinear: gain,
      afterTrackId: cur.id,
      soundProfile: profile,
    }).catch(() => {
      // The engine plays the current track to its end, and the queue then moves on as without a hand-ahead.
      if (this.handed?.key === key) this.handed = { ...this.handed, trackId: null };
    });
  }
}

export function engineValues(st: OxeStatus): EngineValues {
  return { position: st.position_secs, duration: st.duration_secs, active: st.active, crossfading: st.crossfading, gain: st.gain_linear };
}
