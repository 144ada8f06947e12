// What plays next: the place the queue was cut from, the smart crate's pool, the shuffle's round, the learning
// state and the figures the smart shuffle weighs with (affinities, listening statistics, profile patterns).
// The rules themselves are the pure functions of queue.ts; this part keeps their state between draws and
// keeps one draw for the next entry, so that a fade, a hand-ahead and the end all go where "next" would.
import { invoke } from "../../shell/client";
import type { Track } from "../../shared/tracks";
import {
  emptyLearning,
  holdBackGenre,
  loadLearning,
  markStarted,
  moodOf,
  moveBy,
  nextPosition,
  recordCompleted,
  recordSkip,
  saveLearning,
  scoreEnv,
  smartPick,
  storedAffinities,
  ShuffleRound,
  COMPLETE_DELTA,
  LEARNING_KEY,
  LEARNING_KEY_V1,
  SKIP_DELTA,
  type KeyValueStore,
  type LearningState,
  type MoveResult,
  type Played,
  type ProfilePattern,
  type QueueContext,
  type Random,
  type Repeat,
  type ShufflePick,
  type TopTrack,
} from "./queue";

const STATS_FRESH_MS = 10_000;

/** The queue as the planner reads it. */
export interface QueueView {
  queue: Track[];
  index: number;
  repeat: Repeat;
  shuffle: boolean;
}

export interface PlannerDeps {
  now(): number;
  /** The wall clock in epoch milliseconds (a held-back genre's end). */
  wall(): number;
  random: Random;
  storage: KeyValueStore | null;
  settings(): { labNewAlgorithms: boolean; focusModeEnabled: boolean; partyEnabled: boolean; gameModeEnabled: boolean };
}

interface Pending {
  queue: Track[];
  forIndex: number;
  gen: number;
  repeat: Repeat;
  shuffle: boolean;
  value: number | null;
}

export class QueuePlanner {
  private learning: LearningState = emptyLearning();
  private topTracks: TopTrack[] = [];
  private topTakenAt = -Infinity;
  private patterns: ProfilePattern[] = [];
  private pool: Set<string> | null = null;
  private ctx: QueueContext | null = null;
  private readonly round = new ShuffleRound();
  private pending: Pending | null = null;

  constructor(private readonly deps: PlannerDeps) {}

  // ---- the place and the pool ----

  get context(): QueueContext | null {
    return this.ctx;
  }

  /** The queue is cut from this place; a place other than a smart crate ends the crate's pool. */
  setContext(context: QueueContext, keepPool = false): void {
    if (context.type !== "smart_crate" && !keepPool) this.pool = null;
    this.ctx = context;
  }

  clearPool(): void {
    this.pool = null;
  }

  setPool(tracks: Track[]): void {
    this.pool = new Set(tracks.map((t) => t.id));
  }

  /** A new shuffle round: every track of the list may come again. */
  resetRound(): void {
    this.round.reset();
  }

  // ---- the draws ----

  /** The weighed pick of the smart shuffle, while it is on. */
  picker(queue: Track[]): ShufflePick | null {
    if (!this.deps.settings().labNewAlgorithms) return null;
    return (p, played) => {
      const at = smartPick(queue, p, this.pool, this.env(), this.deps.random, played);
      return at < 0 ? null : at;
    };
  }

  /** The shuffle's round for a draw from the current track (which counts as played from now on). */
  private roundPlayed(v: QueueView): Played | null {
    if (!v.shuffle) return null;
    return this.round.prepare(this.ctx, v.queue, v.index);
  }

  /** The queue position that follows now, by the same rule as "next" (a fresh draw). */
  upcoming(v: QueueView): number | null {
    if (v.queue.length === 0) return null;
    return nextPosition(v.queue.length, v.index, v.repeat, v.shuffle, this.deps.random, this.picker(v.queue), this.roundPlayed(v));
  }

  /** A move by queue steps from the current position. */
  move(v: QueueView, steps: number, playedSecs: number): MoveResult {
    return moveBy(
      { length: v.queue.length, position: v.index, steps, repeat: v.repeat, shuffle: v.shuffle, playedSecs, played: steps > 0 ? this.roundPlayed(v) : null },
      this.deps.random,
      this.picker(v.queue),
    );
  }

  private pendingValid(v: QueueView, gen: number): boolean {
    const p = this.pending;
    return !!p && p.queue === v.queue && p.forIndex === v.index && p.gen === gen && p.repeat === v.repeat && p.shuffle === v.shuffle;
  }

  /** The one draw for the entry that follows, kept until the queue, position, shuffle, repeat or play changes. */
  next(v: QueueView, gen: number): number | null {
    if (!this.pendingValid(v, gen)) {
      this.pending = { queue: v.queue, forIndex: v.index, gen, repeat: v.repeat, shuffle: v.shuffle, value: this.upcoming(v) };
    }
    return this.pending!.value;
  }

  /** The kept draw, once (undefined when none is kept for this state); the next call draws anew. */
  takeNext(v: QueueView, gen: number): number | null | undefined {
    const kept = this.pendingValid(v, gen) ? this.pending!.value : undefined;
    this.pending = null;
    return kept;
  }

  dropNext(): void {
    this.pending = null;
  }

  // ---- what the shuffle learns ----

  /** The genre or artist held back from the shuffle, while it is. */
  heldBack(): string | null {
    const L = this.learning;
    return L.genreBan !== undefined && L.genreBan.trim() !== "" && L.genreBanUntil !== undefined && this.deps.wall() <= L.genreBanUntil ? L.genreBan : null;
  }

  private setLearning(next: LearningState): void {
    this.learning = next;
    saveLearning(this.deps.storage, next);
  }

  private bump(track: Track, delta: number): void {
    void invoke("bump_shuffle_affinity_cmd", { trackId: track.id, delta }).catch(() => {});
  }

  started(track: Track): void {
    this.setLearning(markStarted(this.learning, track));
  }

  completed(track: Track): void {
    this.setLearning(recordCompleted(this.learning, track));
    this.bump(track, COMPLETE_DELTA);
  }

  skipped(track: Track): void {
    this.setLearning(recordSkip(this.learning, track));
    this.bump(track, SKIP_DELTA);
  }

  holdBack(track: Track): void {
    this.setLearning(holdBackGenre(this.learning, track, this.deps.wall()));
  }

  env() {
    const st = this.deps.settings();
    return scoreEnv(this.learning, {
      topTracks: this.topTracks,
      patterns: st.labNewAlgorithms ? this.patterns : [],
      labNewAlgorithms: st.labNewAlgorithms,
      mood: moodOf(st),
      now: this.deps.wall(),
    });
  }

  // ---- the figures, best effort ----

  loadLearning(): void {
    this.learning = loadLearning(this.deps.storage);
  }

  async importAndLoadAffinities(): Promise<void> {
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

  async loadAffinities(): Promise<void> {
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

  async loadStats(force: boolean): Promise<void> {
    if (!force && this.deps.now() - this.topTakenAt < STATS_FRESH_MS) return;
    try {
      const st = await invoke("get_listen_stats");
      this.topTracks = Array.isArray(st.top_tracks) ? st.top_tracks : [];
      this.topTakenAt = this.deps.now();
    } catch {
      // Scores go on without the listening bonus.
    }
  }

  async loadProfile(): Promise<void> {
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
}
