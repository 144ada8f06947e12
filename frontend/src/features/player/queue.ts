// The play queue and its smart shuffle: how a queue is cut from the place a track was played from, how
// next and previous move under shuffle and repeat, and how candidates are weighed and drawn. Pure: the
// random source, the clock and the library lookups come from the caller.
import type { Track } from "../../shared/tracks";

export type Repeat = "off" | "one" | "all";
export type ContextType = "explicit" | "album" | "artist" | "single" | "smart_crate";
export type Mood = "focus" | "energy" | null;
/** A uniform number in [0, 1). */
export type Random = () => number;

export interface QueueContext {
  id: string;
  type: ContextType;
  tracks: Track[];
}

export interface QueueCut {
  queue: Track[];
  position: number;
  hasPreviousInSource: boolean;
}

export interface ContextLookups {
  byAlbum(artist: string, album: string): Promise<Track[]>;
  byArtist(artist: string): Promise<Track[]>;
}

// Albums that are buckets of unrelated uploads, not records: their "album" says nothing about order.
const NOT_ALBUMS = new Set(["singles", "tiktok", "soundcloud", "instagram", "x"]);

const contains = (list: Track[], track: Track) => list.some((t) => t.id === track.id);

async function lookup(run: () => Promise<Track[]>): Promise<Track[]> {
  try {
    const list = await run();
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

/** Where the queue for a played track comes from: the given list, its album, its artist or itself. */
export async function buildContext(track: Track, list: Track[] | null | undefined, lookups: ContextLookups): Promise<QueueContext> {
  const given = list ?? [];
  if (contains(given, track)) return { id: "explicit-queue", type: "explicit", tracks: given };
  const artist = track.artist ?? "";
  const album = (track.album ?? "").trim().toLowerCase();
  if (album !== "" && !NOT_ALBUMS.has(album)) {
    const tracks = await lookup(() => lookups.byAlbum(artist, track.album ?? ""));
    if (tracks.length > 1 && contains(tracks, track)) return { id: `album:${artist}:${track.album ?? ""}`, type: "album", tracks };
  }
  const byArtist = await lookup(() => lookups.byArtist(artist));
  if (byArtist.length > 1 && contains(byArtist, track)) return { id: `artist:${artist}`, type: "artist", tracks: byArtist };
  if (given.length > 0) return { id: "explicit-queue", type: "explicit", tracks: given };
  return { id: `single:${track.id}`, type: "single", tracks: [track] };
}

/** The queue cut from a context; a queue always holds the played track. */
export function queueFromContext(track: Track, context: Track[], libraryQueueLimit: number): QueueCut {
  const n = Math.max(1, Math.floor(libraryQueueLimit) || 0);
  if (context.length === 0) return { queue: [track], position: 0, hasPreviousInSource: false };
  const s = context.findIndex((t) => t.id === track.id);
  if (s < 0) {
    const rest = context.filter((t) => t.id !== track.id);
    return { queue: [track, ...rest].slice(0, n), position: 0, hasPreviousInSource: false };
  }
  // Beyond the first n, the window starts at the played track (or ends with the context when fewer follow).
  const start = s < n ? 0 : Math.max(0, Math.min(s, context.length - n));
  const queue = context.slice(start, start + n);
  return { queue, position: Math.min(s - start, queue.length - 1), hasPreviousInSource: s > 0 };
}

// ---- moving ---------------------------------------------------------------------------------

export type MoveResult =
  | { kind: "none" } // nothing to play: pause and close the listen as completed
  | { kind: "stay" }
  | { kind: "restart" } // the same track from 0
  | { kind: "go"; position: number };

export interface MoveInput {
  length: number;
  position: number;
  steps: number;
  repeat: Repeat;
  shuffle: boolean;
  /** Seconds played of the current track (decides whether "previous" restarts it). */
  playedSecs: number;
  /** The shuffle's round, for its first step. */
  played?: Played | null;
}

/**
 * A shuffled next position, used when shuffle picks; `null` asks for the even draw. `played` tells the
 * positions the shuffle has already played in its round (none when not given).
 */
export type ShufflePick = (position: number, played: Played | null) => number | null;
/** Whether the track at a queue position was already played in the shuffle's round. */
export type Played = (position: number) => boolean;

function plainNext(length: number, p: number, mode: Repeat): number | null {
  if (mode === "one") return p;
  if (p + 1 < length) return p + 1;
  return mode === "all" ? 0 : null;
}

/** One uniform draw among the positions other than p not yet played; null when none is left. */
function evenDraw(length: number, p: number, random: Random, played: Played | null): number | null {
  const open: number[] = [];
  if (played) {
    for (let i = 0; i < length; i++) if (i !== p && !played(i)) open.push(i);
    if (open.length === 0) return null;
    return open[Math.min(open.length - 1, Math.floor(random() * open.length))]!;
  }
  const q = Math.min(length - 2, Math.floor(random() * (length - 1)));
  return q >= p ? q + 1 : q;
}

export function nextPosition(
  length: number,
  p: number,
  repeat: Repeat,
  shuffle: boolean,
  random: Random,
  smart: ShufflePick | null,
  played: Played | null = null,
): number | null {
  if (shuffle && length > 1 && repeat !== "one") {
    const picked = smart ? smart(p, played) : null;
    return picked ?? evenDraw(length, p, random, played);
  }
  return plainNext(length, p, repeat);
}

/**
 * The tracks a shuffle has played since its round began, so that no track comes twice before every
 * track of the list has come once. A round belongs to one list (its owner): another list begins a new
 * one. Once every track has played a new round begins, never with the track just played: a shuffle
 * goes on until it is stopped, as it always did.
 */
export class ShuffleRound {
  private played = new Set<string>();
  private owner: unknown = null;

  reset(): void {
    this.played = new Set();
  }

  /** Marks the current track played and answers, for the draw from it, which positions have played. */
  prepare(owner: unknown, queue: readonly Track[], position: number): Played {
    if (owner !== this.owner) {
      this.owner = owner;
      this.reset();
    }
    const current = queue[position];
    if (current) this.played.add(current.id);
    if (queue.every((t) => this.played.has(t.id))) {
      this.reset();
      if (current) this.played.add(current.id);
    }
    const played = this.played;
    return (i) => {
      const t = queue[i];
      return t !== undefined && played.has(t.id);
    };
  }
}

/** The ids a saved player keeps: the queue, or the `max` of it around the current position when longer. */
export function savedQueueIds(queue: readonly Track[], index: number, max: number): string[] {
  if (queue.length <= max) return queue.map((t) => t.id);
  const start = Math.max(0, Math.min(queue.length - max, index - Math.floor(max / 2)));
  return queue.slice(start, start + max).map((t) => t.id);
}

export function moveBy(input: MoveInput, random: Random, smart: ShufflePick | null): MoveResult {
  const { length, steps } = input;
  let p = input.position;
  if (length === 0) return { kind: "none" };
  if (steps === 0) return { kind: "stay" };
  if (steps > 0) {
    const mode: Repeat = input.repeat === "one" && steps > 1 ? "off" : input.repeat;
    for (let i = 0; i < steps; i++) {
      const played = i === 0 ? (input.played ?? null) : null;
      const q = mode === input.repeat ? nextPosition(length, p, input.repeat, input.shuffle, random, smart, played) : plainNext(length, p, mode);
      if (q === null) {
        if (i === 0) return { kind: "none" };
        break;
      }
      p = q;
    }
    return { kind: "go", position: p };
  }
  const start = p;
  for (let i = 0; i < -steps; i++) {
    if (p > 0) p -= 1;
    else if (input.repeat === "all" && length > 1) p = length - 1;
  }
  if (p === start) return input.playedSecs > 0.5 ? { kind: "restart" } : { kind: "stay" };
  return { kind: "go", position: p };
}

// ---- learning state -----------------------------------------------------------------------

export interface LearningState {
  version: 2;
  skipCount: Record<string, number>;
  playCount: Record<string, number>;
  sessionRecent: string[];
  lastArtist?: string;
  genreBan?: string;
  /** Epoch milliseconds (wall clock), also for values stored by earlier versions. */
  genreBanUntil?: number;
  /** In memory only: loaded from the back-end, written out empty. */
  trackAffinity: Record<string, number>;
  artistAffinity: Record<string, number>;
}

export const LEARNING_KEY = "vornix-smart-shuffle-v2";
export const LEARNING_KEY_V1 = "vornix-smart-shuffle-v1";
export const HOLD_BACK_MS = 1_800_000;
const RECENT_MAX = 12;

export function emptyLearning(): LearningState {
  return { version: 2, skipCount: {}, playCount: {}, sessionRecent: [], trackAffinity: {}, artistAffinity: {} };
}

function countMap(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (!v || typeof v !== "object" || Array.isArray(v)) return out;
  for (const [k, n] of Object.entries(v as Record<string, unknown>)) if (typeof n === "number" && Number.isFinite(n)) out[k] = n;
  return out;
}

/** The stored state as text; anything unreadable or of another version is the empty state. */
export function parseLearning(text: string | null): LearningState {
  if (!text) return emptyLearning();
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return emptyLearning();
  }
  if (!raw || typeof raw !== "object") return emptyLearning();
  const r = raw as Record<string, unknown>;
  if (r["version"] !== 1 && r["version"] !== 2) return emptyLearning();
  const state = emptyLearning();
  state.skipCount = countMap(r["skipCount"]);
  state.playCount = countMap(r["playCount"]);
  state.sessionRecent = Array.isArray(r["sessionRecent"])
    ? (r["sessionRecent"] as unknown[]).filter((x): x is string => typeof x === "string").slice(0, RECENT_MAX)
    : [];
  if (typeof r["lastArtist"] === "string") state.lastArtist = r["lastArtist"];
  if (typeof r["genreBan"] === "string") state.genreBan = r["genreBan"];
  if (typeof r["genreBanUntil"] === "number") state.genreBanUntil = r["genreBanUntil"];
  return state;
}

/** Affinities an older front-end kept in its stored state, for the one-time import. */
export function storedAffinities(text: string | null): { trackAffinity: { id: string; score: number }[]; artistAffinity: { id: string; score: number }[] } {
  const none = { trackAffinity: [], artistAffinity: [] };
  if (!text) return none;
  try {
    const r = JSON.parse(text) as Record<string, unknown>;
    const list = (v: unknown) => Object.entries(countMap(v)).map(([id, score]) => ({ id, score }));
    return { trackAffinity: list(r["trackAffinity"]), artistAffinity: list(r["artistAffinity"]) };
  } catch {
    return none;
  }
}

export function serializeLearning(s: LearningState): string {
  const out: Record<string, unknown> = {
    version: 2,
    skipCount: s.skipCount,
    playCount: s.playCount,
    sessionRecent: s.sessionRecent,
    trackAffinity: {},
    artistAffinity: {},
  };
  if (s.lastArtist !== undefined) out["lastArtist"] = s.lastArtist;
  if (s.genreBan !== undefined) out["genreBan"] = s.genreBan;
  if (s.genreBanUntil !== undefined) out["genreBanUntil"] = s.genreBanUntil;
  return JSON.stringify(out);
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function loadLearning(store: KeyValueStore | null): LearningState {
  try {
    return parseLearning(store?.getItem(LEARNING_KEY) ?? store?.getItem(LEARNING_KEY_V1) ?? null);
  } catch {
    return emptyLearning();
  }
}

export function saveLearning(store: KeyValueStore | null, s: LearningState): void {
  try {
    store?.setItem(LEARNING_KEY, serializeLearning(s));
  } catch {
    // A full or refused storage only forgets what was learnt.
  }
}

const clampAffinity = (v: number) => Math.min(24, Math.max(-8, v));

/** The state after an affinity change of `d` for the track (and a quarter of it for its artist). */
export function changeAffinity(s: LearningState, track: Track, d: number): LearningState {
  const trackAffinity = { ...s.trackAffinity, [track.id]: clampAffinity((s.trackAffinity[track.id] ?? 0) + d) };
  const artistAffinity = { ...s.artistAffinity };
  if (track.artist) artistAffinity[track.artist] = clampAffinity((artistAffinity[track.artist] ?? 0) + 0.25 * d);
  return { ...s, trackAffinity, artistAffinity };
}

export const SKIP_DELTA = -2.2;
export const COMPLETE_DELTA = 1.4;

/** Whether a manual step forward after `played` of `duration` seconds counts as a skip. */
export function isSkip(playedSecs: number, durationSecs: number): boolean {
  if (!(durationSecs > 0)) return false;
  return !(playedSecs > 0.38 * durationSecs && playedSecs > 28);
}

export function recordSkip(s: LearningState, track: Track): LearningState {
  const next = changeAffinity(s, track, SKIP_DELTA);
  return { ...next, skipCount: { ...next.skipCount, [track.id]: (next.skipCount[track.id] ?? 0) + 1 } };
}

function putRecent(s: LearningState, track: Track): LearningState {
  const sessionRecent = [track.id, ...s.sessionRecent.filter((id) => id !== track.id)].slice(0, RECENT_MAX);
  const out = { ...s, sessionRecent };
  if (track.artist != null) out.lastArtist = track.artist;
  return out;
}

export function recordCompleted(s: LearningState, track: Track): LearningState {
  const next = changeAffinity(s, track, COMPLETE_DELTA);
  return putRecent({ ...next, playCount: { ...next.playCount, [track.id]: (next.playCount[track.id] ?? 0) + 1 } }, track);
}

export function markStarted(s: LearningState, track: Track): LearningState {
  return putRecent(s, track);
}

/** What holding back the track's genre holds back: its genre, else its artist; "" when it has neither. */
export function heldBackText(track: Track): string {
  const genre = (track.genre ?? "").trim();
  return genre !== "" ? genre : (track.artist ?? "").trim();
}

/** Holds the track's genre (or artist) back until `nowMs` (epoch milliseconds) + 30 minutes; nothing to hold back leaves the state. */
export function holdBackGenre(s: LearningState, track: Track, nowMs: number): LearningState {
  const text = heldBackText(track);
  if (text === "") return s;
  return { ...s, genreBan: text, genreBanUntil: nowMs + HOLD_BACK_MS };
}

// ---- scores -----------------------------------------------------------------------------------

export interface TopTrack {
  track_id: string;
  play_count: number;
  total_secs: number;
}

export interface ProfilePattern {
  artist?: string | null;
  genre?: string | null;
  weight: number;
}

/** Everything a score reads besides the candidate and the previous track, prepared once per pick. */
export interface ScoreEnv {
  learning: LearningState;
  top: Map<string, TopTrack>;
  /** The profile's patterns with their texts lower-cased once. */
  patterns: { artist: string | null; genre: string | null; weight: number }[];
  labNewAlgorithms: boolean;
  mood: Mood;
  /** Epoch milliseconds: when the held-back genre is compared with its end. */
  now: number;
  recentIndex: Map<string, number>;
}

export function scoreEnv(
  learning: LearningState,
  opts: { topTracks?: TopTrack[]; patterns?: ProfilePattern[]; labNewAlgorithms?: boolean; mood?: Mood; now: number },
): ScoreEnv {
  const top = new Map<string, TopTrack>();
  for (const t of opts.topTracks ?? []) top.set(t.track_id, t);
  const recentIndex = new Map<string, number>();
  learning.sessionRecent.forEach((id, i) => {
    if (!recentIndex.has(id)) recentIndex.set(id, i);
  });
  return {
    learning,
    top,
    patterns: (opts.patterns ?? []).map((p) => ({
      artist: p.artist ? p.artist.toLowerCase() : null,
      genre: p.genre ? p.genre.toLowerCase() : null,
      weight: typeof p.weight === "number" && Number.isFinite(p.weight) ? p.weight : 0,
    })),
    labNewAlgorithms: opts.labNewAlgorithms ?? false,
    mood: opts.mood ?? null,
    now: opts.now,
    recentIndex,
  };
}

export function moodOf(settings: { focusModeEnabled?: boolean; partyEnabled?: boolean; gameModeEnabled?: boolean }): Mood {
  if (settings.focusModeEnabled) return "focus";
  if (settings.partyEnabled || settings.gameModeEnabled) return "energy";
  return null;
}

const norm = (v: string | null | undefined) => (v ?? "").trim().toLowerCase();

function genreLikeness(a: Track, b: Track): number {
  const x = fold(a).genre;
  const y = fold(b).genre;
  if (x === "" || y === "") return 0;
  if (x === y) return 1.35;
  if (x.includes(y) || y.includes(x)) return 0.75;
  return -0.55;
}

function tempoLikeness(a: Track, b: Track): number {
  const x = a.bpm ?? 0;
  const y = b.bpm ?? 0;
  if (!(x > 0) || !(y > 0)) return 0;
  const ratio = Math.max(x, y) / Math.min(x, y);
  if (ratio <= 1.08) return 1.1;
  if (ratio <= 1.22) return 0.55;
  if (ratio <= 1.45) return 0.1;
  return -0.85;
}

interface Folded {
  artist: string;
  genre: string;
  artistLower: string;
  genreLower: string;
  tags: string[] | null;
}

// A score reads a track's texts folded many times over (once per candidate per draw): fold them once.
const folded = new WeakMap<Track, Folded>();
function fold(t: Track): Folded {
  let f = folded.get(t);
  if (!f) {
    const tags = t.semantic_tags;
    f = {
      artist: norm(t.artist),
      genre: norm(t.genre),
      artistLower: (t.artist ?? "").toLowerCase(),
      genreLower: (t.genre ?? "").toLowerCase(),
      tags: tags && tags.length > 0 ? tags.map((x) => String(x).toLowerCase()) : null,
    };
    folded.set(t, f);
  }
  return f;
}

export function scoreTrack(t: Track, prevTrack: Track | null, prevArtist: string | null, env: ScoreEnv): number {
  return weightOf(baseScore(t, prevTrack, env), prevArtist != null && t.artist === prevArtist);
}

// The previous artist's tracks are held back, and no track's chance falls to nothing.
const SAME_ARTIST_FACTOR = 0.35;
const MIN_WEIGHT = 0.05;
function weightOf(base: number, sameArtist: boolean): number {
  return Math.max(MIN_WEIGHT, sameArtist ? base * SAME_ARTIST_FACTOR : base);
}

/** Everything a track's score owes to itself and to the track before it; the artist rule and the floor come after. */
function baseScore(t: Track, prevTrack: Track | null, env: ScoreEnv): number {
  const L = env.learning;
  const f = fold(t);
  let s = 1.15 + 0.22 * (L.trackAffinity[t.id] ?? 0) + 0.12 * (t.artist != null ? (L.artistAffinity[t.artist] ?? 0) : 0);
  const top = env.top.get(t.id);
  if (top) {
    const c = top.play_count;
    s += Math.min(2.2, 0.55 * Math.log2(c + 1)) * (0.35 + (0.65 * top.total_secs) / Math.max(1, c * (t.duration_secs || 0)));
  }
  if (env.labNewAlgorithms && prevTrack) s += genreLikeness(t, prevTrack) + tempoLikeness(t, prevTrack);
  const { artist, genre } = f;
  for (const p of env.patterns) {
    if (p.artist && artist !== "" && p.artist === f.artistLower) s += Math.min(2.4, 0.35 + 0.08 * p.weight);
    if (p.genre && genre !== "" && f.genreLower.includes(p.genre)) s += Math.min(1.8, 0.25 + 0.06 * p.weight);
  }
  // An empty held-back text would be contained in every genre: it holds nothing back.
  if (L.genreBan !== undefined && L.genreBan.trim() !== "" && L.genreBanUntil !== undefined && env.now <= L.genreBanUntil) {
    const ban = L.genreBan.toLowerCase();
    if (genre !== "" && (genre === ban || genre.includes(ban) || ban.includes(genre))) s -= 3.5;
    else if (artist === ban) s -= 2.8;
  }
  const lower = f.tags;
  if (env.mood && lower) {
    if (lower.includes(env.mood)) s += 2.4;
    else if (env.mood === "focus" && lower.some((x) => x === "work" || x === "lofi" || x === "chill")) s += 1.1;
    else s -= 0.35;
  }
  return scaled(s, t, env);
}

/** The score's factors (skips, many plays, a recent play), applied to `s`: they scale the likeness to the track before too. */
function scaled(s: number, t: Track, env: ScoreEnv): number {
  const L = env.learning;
  const k = L.skipCount[t.id] ?? 0;
  if (k > 0) s *= Math.max(0.12, 1 - 0.18 * k);
  const m = L.playCount[t.id] ?? 0;
  if (m > 4) s *= Math.max(0.45, 1 - 0.06 * (m - 4));
  const i = env.recentIndex.get(t.id);
  if (i !== undefined) s *= 0.08 + 0.04 * i;
  return s;
}

/** Index drawn by weight (uniform when the weights sum to nothing). */
export function drawWeighted(weights: number[], random: Random): number {
  const total = weights.reduce((a, b) => a + b, 0);
  if (!(total > 0)) return Math.min(weights.length - 1, Math.floor(random() * weights.length));
  let r = random() * total;
  for (let i = 0; i < weights.length; i++) {
    r -= weights[i]!;
    if (r <= 0) return i;
  }
  return weights.length - 1;
}

/** The smart pick of the next queue position; -1 when the shuffle's round has no candidate left. */
export function smartPick(
  queue: Track[],
  position: number,
  pool: Set<string> | null,
  env: ScoreEnv,
  random: Random,
  played: Played | null = null,
): number {
  let candidates = pool ? queue.filter((t) => pool.has(t.id)) : queue;
  if (pool && candidates.length <= 1) candidates = queue;
  if (candidates.length <= 1) return position;
  const current = queue[position] ?? null;
  if (current && candidates.some((t) => t.id === current.id)) candidates = candidates.filter((t) => t.id !== current.id);
  if (played) {
    const done = new Set<string>();
    queue.forEach((t, i) => {
      if (played(i)) done.add(t.id);
    });
    const open = candidates.filter((t) => !done.has(t.id));
    // Every candidate played: the round is over for the pick too.
    if (open.length === 0) return -1;
    candidates = open;
  }
  const prevArtist = current ? current.artist : (env.learning.lastArtist ?? null);
  const weights = candidates.map((t) => scoreTrack(t, current, prevArtist, env));
  const chosen = candidates[drawWeighted(weights, random)]!;
  const at = queue.findIndex((t) => t.id === chosen.id);
  return at < 0 ? position : at;
}

/**
 * The weighted shuffle of a list, one draw per call of the returned step so a long list can be spread over
 * several turns of the page; the order depends only on the random numbers drawn.
 *
 * The shuffled order, one draw a step, each as `scoreTrack` weighs the remaining tracks after the one before, in
 * O(log n) expected a draw. A track's score moves with the track before by a bounded amount (the likeness, the
 * artist rule), so each is drawn from a tree of its highest possible weight and kept with the chance its real
 * weight gives: the same draw as weighing every remaining track, without weighing them all each time.
 */
export function shuffleSteps(list: Track[], env: ScoreEnv, random: Random): { done(): boolean; step(): void; result: Track[] } {
  const result: Track[] = [];
  if (list.length <= 1) return { done: () => true, step: () => {}, result: [...list] };
  let prevTrack: Track | null = list[0] ?? null;
  let prevArtist: string | null = env.learning.lastArtist ?? null;
  const reach = env.labNewAlgorithms ? MAX_LIKENESS : 0;
  // A score is (its own terms + the likeness) times its factors: the likeness weighs `factors[i]` times itself.
  const bases = list.map((t) => baseScore(t, null, env));
  const factors = list.map((t) => scaled(1, t, env));
  const bounds = new WeightTree(bases.map((b, i) => Math.max(MIN_WEIGHT, b + reach * factors[i]!)));
  let left = list.length;
  const weight = (i: number) => {
    const t = list[i]!;
    const likeness = env.labNewAlgorithms && prevTrack ? genreLikeness(t, prevTrack) + tempoLikeness(t, prevTrack) : 0;
    return weightOf(bases[i]! + likeness * factors[i]!, prevArtist != null && t.artist === prevArtist);
  };
  const draw = () => {
    for (let tries = 0; tries < MAX_TRIES; tries++) {
      const i = bounds.find(random() * bounds.sum());
      if (i >= 0 && random() * bounds.value(i) < weight(i)) return i;
    }
    // Far out of the expected (a handful of tries): the remaining weights, added up once.
    const open: number[] = [];
    for (let i = 0; i < list.length; i++) if (bounds.value(i) > 0) open.push(i);
    return open[drawWeighted(open.map(weight), random)]!;
  };
  return {
    result,
    done: () => left === 0,
    step() {
      if (left === 0) return;
      const i = draw();
      bounds.set(i, 0);
      left--;
      const t = list[i]!;
      result.push(t);
      prevTrack = t;
      prevArtist = t.artist;
    },
  };
}

// The most the likeness to the track before adds (the same genre and the same tempo), and the tries of a draw
// before it falls back to weighing every remaining track.
const MAX_LIKENESS = 1.35 + 1.1;
const MAX_TRIES = 10_000;

/**
 * Weights that can be drawn from and taken away in O(log n): a Fenwick tree of their sums.
 */
class WeightTree {
  private readonly tree: Float64Array;
  private readonly values: Float64Array;
  private total = 0;

  constructor(weights: ArrayLike<number>) {
    const n = weights.length;
    this.tree = new Float64Array(n + 1);
    this.values = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      const w = weights[i]!;
      this.values[i] = w;
      this.total += w;
      this.tree[i + 1]! += w;
      const up = i + 1 + ((i + 1) & -(i + 1));
      if (up <= n) this.tree[up]! += this.tree[i + 1]!;
    }
  }

  sum(): number {
    return this.total;
  }

  value(i: number): number {
    return this.values[i]!;
  }

  set(i: number, weight: number): void {
    const delta = weight - this.values[i]!;
    if (delta === 0) return;
    this.values[i] = weight;
    this.total += delta;
    for (let k = i + 1; k <= this.values.length; k += k & -k) this.tree[k]! += delta;
  }

  /** The first index whose running sum reaches `r`; one with weight, also when rounding runs past the end. */
  find(r: number): number {
    const n = this.values.length;
    let at = 0;
    let left = r;
    for (let step = 1 << Math.floor(Math.log2(Math.max(1, n))); step > 0; step >>= 1) {
      const next = at + step;
      if (next <= n && this.tree[next]! < left) {
        at = next;
        left -= this.tree[next]!;
      }
    }
    for (let i = at; i < n; i++) if (this.values[i]! > 0) return i;
    for (let i = Math.min(at, n) - 1; i >= 0; i--) if (this.values[i]! > 0) return i;
    return -1;
  }
}

export function shuffledOrder(list: Track[], env: ScoreEnv, random: Random): Track[] {
  const run = shuffleSteps(list, env, random);
  while (!run.done()) run.step();
  return run.result;
}

/** The same order as `shuffledOrder`, yielding to the page every `sliceMs` so it stays responsive. */
export async function shuffledOrderChunked(
  list: Track[],
  env: ScoreEnv,
  random: Random,
  clock: () => number,
  yieldTurn: () => Promise<void>,
  sliceMs = 12,
): Promise<Track[]> {
  const run = shuffleSteps(list, env, random);
  let sliceStart = clock();
  while (!run.done()) {
    run.step();
    if (clock() - sliceStart >= sliceMs) {
      await yieldTurn();
      sliceStart = clock();
    }
  }
  return run.result;
}
