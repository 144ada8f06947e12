import { describe, expect, it } from "vitest";
import { seq, track } from "./testTracks";
import type { Track } from "../../shared/tracks";
import {
  buildContext,
  emptyLearning,
  holdBackGenre,
  isSkip,
  loadLearning,
  markStarted,
  moveBy,
  parseLearning,
  queueFromContext,
  recordCompleted,
  recordSkip,
  saveLearning,
  savedQueueIds,
  scoreEnv,
  scoreTrack,
  serializeLearning,
  shuffleSteps,
  shuffledOrder,
  shuffledOrderChunked,
  smartPick,
  nextPosition,
  ShuffleRound,
  type ContextLookups,
  type LearningState,
  type Repeat,
} from "./queue";

const list = (n: number, prefix = "t") => Array.from({ length: n }, (_, i) => track(`${prefix}${i}`));

describe("queue context", () => {
  const album = [track("a1", { album: "Mar" }), track("a2", { album: "Mar" })];
  const byArtist = [track("s1", { album: "Singles" }), track("s2", { album: "Singles" })];
  const lookups = (fail = false): ContextLookups & { calls: string[] } => {
    const calls: string[] = [];
    return {
      calls,
      async byAlbum(artist, name) {
        calls.push(`album:${artist}:${name}`);
        if (fail) throw new Error("x");
        return name === "Mar" ? album : byArtist;
      },
      async byArtist(artist) {
        calls.push(`artist:${artist}`);
        if (fail) throw new Error("x");
        return byArtist;
      },
    };
  };

  it.each([
    { name: "a list holding the track is used as given", t: album[0]!, given: [album[1]!, album[0]!], type: "explicit", id: "explicit-queue" },
    { name: "an album track gets its album", t: album[0]!, given: [], type: "album", id: "album:A:Mar" },
    { name: "a Singles track is never queued with its album", t: track("s1", { album: "SINGLES " }), given: [], type: "artist", id: "artist:A" },
    { name: "a track of no context and no list plays alone", t: track("z", { album: "Otro" }), given: [], type: "single", id: "single:z" },
    { name: "a list without the track is used when nothing else fits", t: track("z"), given: [track("q")], type: "explicit", id: "explicit-queue" },
  ])("$name", async ({ t, given, type, id }) => {
    const ctx = await buildContext(t, given, lookups());
    expect(ctx.type).toBe(type);
    expect(ctx.id).toBe(id);
  });

  it("a Singles album is never asked for, and failed lookups count as none", async () => {
    const l = lookups();
    await buildContext(track("s1", { album: "singles" }), null, l);
    expect(l.calls).toEqual(["artist:A"]);
    const failing = lookups(true);
    expect((await buildContext(album[0]!, null, failing)).type).toBe("single");
  });
});

describe("queue cut from a context", () => {
  const ctx300 = list(300);
  it.each([
    { name: "played at 20 of 300, limit 100", at: 20, limit: 100, first: "t0", len: 100, pos: 20, prev: true },
    { name: "played at 0", at: 0, limit: 100, first: "t0", len: 100, pos: 0, prev: false },
    { name: "beyond the limit: the window starts at the played track", at: 150, limit: 100, first: "t150", len: 100, pos: 0, prev: true },
    { name: "beyond the limit near the end: the last n", at: 290, limit: 100, first: "t200", len: 100, pos: 90, prev: true },
    { name: "a limit below 1 counts as 1", at: 5, limit: 0, first: "t5", len: 1, pos: 0, prev: true },
  ])("$name", ({ at, limit, first, len, pos, prev }) => {
    const cut = queueFromContext(ctx300[at]!, ctx300, limit);
    expect(cut.queue[0]!.id).toBe(first);
    expect(cut.queue).toHaveLength(len);
    expect(cut.position).toBe(pos);
    expect(cut.queue[cut.position]!.id).toBe(ctx300[at]!.id);
    expect(cut.hasPreviousInSource).toBe(prev);
  });

  it("a track outside its context leads the others; an empty context is the track alone", () => {
    const cut = queueFromContext(track("x"), list(3), 2);
    expect(cut.queue.map((t) => t.id)).toEqual(["x", "t0"]);
    expect(cut.position).toBe(0);
    expect(queueFromContext(track("x"), [], 5).queue.map((t) => t.id)).toEqual(["x"]);
  });
});

describe("next and previous", () => {
  interface Case {
    name: string;
    length: number;
    position: number;
    steps: number;
    repeat: Repeat;
    shuffle?: boolean;
    played?: number;
    random?: number[];
    want: ReturnType<typeof moveBy>;
  }
  const cases: Case[] = [
    { name: "next", length: 3, position: 0, steps: 1, repeat: "off", want: { kind: "go", position: 1 } },
    { name: "next at the end, repeat off: nothing to play", length: 3, position: 2, steps: 1, repeat: "off", want: { kind: "none" } },
    { name: "next at the end, repeat all: first", length: 3, position: 2, steps: 1, repeat: "all", want: { kind: "go", position: 0 } },
    { name: "repeat one: the same position", length: 3, position: 1, steps: 1, repeat: "one", want: { kind: "go", position: 1 } },
    { name: "repeat one, two steps: two plain steps", length: 4, position: 1, steps: 2, repeat: "one", want: { kind: "go", position: 3 } },
    { name: "two steps stop at the last track reached", length: 3, position: 1, steps: 2, repeat: "off", want: { kind: "go", position: 2 } },
    { name: "zero steps stay", length: 3, position: 1, steps: 0, repeat: "off", want: { kind: "stay" } },
    { name: "empty queue", length: 0, position: 0, steps: 1, repeat: "all", want: { kind: "none" } },
    { name: "previous", length: 3, position: 2, steps: -1, repeat: "off", want: { kind: "go", position: 1 } },
    { name: "previous at the first, repeat all: last", length: 3, position: 0, steps: -1, repeat: "all", want: { kind: "go", position: 2 } },
    { name: "previous at the first after 3 s: restart", length: 3, position: 0, steps: -1, repeat: "off", played: 3, want: { kind: "restart" } },
    { name: "previous at the first at 0.2 s: stay", length: 3, position: 0, steps: -1, repeat: "off", played: 0.2, want: { kind: "stay" } },
    { name: "previous of a single track, repeat all: restart", length: 1, position: 0, steps: -1, repeat: "all", played: 9, want: { kind: "restart" } },
    { name: "shuffle, two tracks: the other one", length: 2, position: 0, steps: 1, repeat: "off", shuffle: true, random: [0.1, 0.1, 0.9], want: { kind: "go", position: 1 } },
    { name: "shuffle with repeat one stays", length: 5, position: 3, steps: 1, repeat: "one", shuffle: true, want: { kind: "go", position: 3 } },
  ];
  it.each(cases)("$name", (c) => {
    const got = moveBy(
      { length: c.length, position: c.position, steps: c.steps, repeat: c.repeat, shuffle: c.shuffle ?? false, playedSecs: c.played ?? 0 },
      seq(...(c.random ?? [0])),
      null,
    );
    expect(got).toEqual(c.want);
  });

  it("shuffle of two tracks alternates whatever the draws", () => {
    let p = 0;
    const random = seq(0, 0, 0, 0, 0.6, 0.2, 0.7);
    for (let i = 0; i < 6; i++) {
      const r = moveBy({ length: 2, position: p, steps: 1, repeat: "off", shuffle: true, playedSecs: 0 }, random, null);
      expect(r).toEqual({ kind: "go", position: 1 - p });
      p = 1 - p;
    }
  });

  it("sixteen draws of the current position fall back to the following one", () => {
    const r = moveBy({ length: 5, position: 2, steps: 1, repeat: "off", shuffle: true, playedSecs: 0 }, seq(0.5), null);
    expect(r).toEqual({ kind: "go", position: 3 });
  });
});

describe("learning", () => {
  it("a skip at 20 s of 200 s lowers the affinities and counts; at 80 s nothing", () => {
    const t = track("x", { artist: "Lúa" });
    expect(isSkip(20, 200)).toBe(true);
    expect(isSkip(80, 200)).toBe(false);
    expect(isSkip(20, 0)).toBe(false);
    expect(isSkip(25, 60)).toBe(true); // over 38 % but not over 28 s: both must hold to count as heard
    const s = recordSkip(emptyLearning(), t);
    expect(s.trackAffinity["x"]).toBeCloseTo(-2.2);
    expect(s.artistAffinity["Lúa"]).toBeCloseTo(-0.55);
    expect(s.skipCount["x"]).toBe(1);
  });

  it("affinities are held between -8 and 24", () => {
    let s = emptyLearning();
    for (let i = 0; i < 10; i++) s = recordSkip(s, track("x"));
    expect(s.trackAffinity["x"]).toBe(-8);
    for (let i = 0; i < 40; i++) s = recordCompleted(s, track("x"));
    expect(s.trackAffinity["x"]).toBe(24);
  });

  it("a completed listen and a started play move the track to the front of the recent list (12 at most)", () => {
    let s = emptyLearning();
    for (let i = 0; i < 14; i++) s = markStarted(s, track(`r${i}`, { artist: `B${i}` }));
    s = recordCompleted(s, track("r5", { artist: "Z" }));
    expect(s.sessionRecent).toHaveLength(12);
    expect(s.sessionRecent[0]).toBe("r5");
    expect(s.sessionRecent.filter((id) => id === "r5")).toHaveLength(1);
    expect(s.lastArtist).toBe("Z");
    expect(s.playCount["r5"]).toBe(1);
  });

  it.each([
    { name: "garbage", text: "{no", recent: [] as string[] },
    { name: "another version", text: '{"version":3,"sessionRecent":["a"]}', recent: [] },
    { name: "version 1 without a recent list", text: '{"version":1,"skipCount":{"a":2}}', recent: [] },
    { name: "version 2", text: '{"version":2,"sessionRecent":["a",5,"b"],"trackAffinity":{"a":9}}', recent: ["a", "b"] },
  ])("reading a stored state: $name", ({ text, recent }) => {
    const s = parseLearning(text);
    expect(s.sessionRecent).toEqual(recent);
    expect(s.trackAffinity).toEqual({});
  });

  it("writes affinities as empty objects, reads v1 when v2 is missing and survives a refusing store", () => {
    const s = { ...recordSkip(emptyLearning(), track("x")), lastArtist: "A" };
    const text = serializeLearning(s);
    expect(JSON.parse(text)).toMatchObject({ version: 2, trackAffinity: {}, artistAffinity: {}, skipCount: { x: 1 }, lastArtist: "A" });
    const mem = new Map<string, string>([["vornix-smart-shuffle-v1", '{"version":1,"skipCount":{"q":3}}']]);
    const store = { getItem: (k: string) => mem.get(k) ?? null, setItem: (k: string, v: string) => void mem.set(k, v) };
    expect(loadLearning(store).skipCount).toEqual({ q: 3 });
    saveLearning(store, s);
    expect(loadLearning(store).skipCount).toEqual({ x: 1 });
    const refusing = { getItem: () => null, setItem: () => { throw new Error("full"); } };
    expect(() => saveLearning(refusing, s)).not.toThrow();
  });
});

describe("scores", () => {
  const env = (learning: LearningState, extra: Partial<Parameters<typeof scoreEnv>[1]> = {}) => scoreEnv(learning, { now: 1000, ...extra });

  it("two skips and six listens: 1.15 × 0.64 × 0.88", () => {
    const s = { ...emptyLearning(), skipCount: { x: 2 }, playCount: { x: 6 } };
    expect(scoreTrack(track("x", { artist: "B" }), track("p"), "A", env(s))).toBeCloseTo(1.15 * 0.64 * 0.88, 6);
  });

  it.each([
    { name: "heard just before keeps 8 %", recent: ["x"], prevArtist: "Z", want: 1.15 * 0.08 },
    { name: "second in the recent list keeps 12 %", recent: ["y", "x"], prevArtist: "Z", want: 1.15 * 0.12 },
    { name: "the previous artist keeps 35 %", recent: [], prevArtist: "A", want: 1.15 * 0.35 },
    { name: "no score falls below 0.05", recent: ["x"], prevArtist: "A", want: 0.05 },
  ])("$name", ({ recent, prevArtist, want }) => {
    const s = { ...emptyLearning(), sessionRecent: recent };
    expect(scoreTrack(track("x"), null, prevArtist, env(s))).toBeCloseTo(want, 6);
  });

  it("holding back Rock lowers every rock genre by 3.5 for 30 minutes, the artist by 2.8 without a genre", () => {
    const s = holdBackGenre(emptyLearning(), track("cur", { genre: " Rock " }), 1000);
    const e = env(s);
    expect(scoreTrack(track("x", { genre: "Hard Rock", artist: "B" }), null, null, e)).toBeCloseTo(0.05);
    expect(scoreTrack(track("y", { genre: "Jazz", artist: "B" }), null, null, e)).toBeCloseTo(1.15);
    const byArtist = holdBackGenre(emptyLearning(), track("cur", { genre: "", artist: "Lúa" }), 1000);
    expect(scoreTrack(track("z", { artist: "lúa" }), null, null, env(byArtist))).toBeCloseTo(0.05);
    const later = env(s, { now: 1000 + 1_800_001 });
    expect(scoreTrack(track("x", { genre: "Hard Rock", artist: "B" }), null, null, later)).toBeCloseTo(1.15);
  });

  it("a track with neither genre nor artist holds nothing back, nor does an empty text stored earlier", () => {
    const bare = track("cur", { genre: "  ", artist: " " });
    expect(holdBackGenre(emptyLearning(), bare, 1000)).toEqual(emptyLearning());
    const stored: LearningState = { ...emptyLearning(), genreBan: "", genreBanUntil: 1000 + 1_800_000 };
    for (const genre of ["Rock", "Jazz", ""]) expect(scoreTrack(track("x", { genre, artist: "B" }), null, null, env(stored))).toBeCloseTo(1.15);
  });

  it("the hold lasts 30 minutes of the wall clock; an end stored by an earlier version reads as epoch milliseconds", () => {
    const wall = Date.UTC(2025, 2, 3, 12, 0, 0);
    const s = holdBackGenre(emptyLearning(), track("cur", { genre: "Rock" }), wall);
    expect(s.genreBanUntil).toBe(wall + 1_800_000);
    expect(parseLearning(serializeLearning(s)).genreBanUntil).toBe(wall + 1_800_000);
    // An earlier page stored its own clock (milliseconds since the page opened): long past as epoch time.
    const old = parseLearning(JSON.stringify({ version: 2, genreBan: "Rock", genreBanUntil: 5_000_000 }));
    expect(scoreTrack(track("x", { genre: "Rock", artist: "B" }), null, null, env(old, { now: wall }))).toBeCloseTo(1.15);
  });

  it("listening bonus, lab likeness, profile patterns and mood", () => {
    const e0 = env(emptyLearning(), { topTracks: [{ track_id: "x", play_count: 3, total_secs: 600 }] });
    // 0.55 × log2(4) = 1.1; 0.35 + 0.65 × 600 / (3 × 200) = 1.0
    expect(scoreTrack(track("x", { artist: "B" }), null, null, e0)).toBeCloseTo(1.15 + 1.1, 6);
    const lab = env(emptyLearning(), { labNewAlgorithms: true });
    const prev = track("p", { genre: "rock", bpm: 100, artist: "P" });
    expect(scoreTrack(track("x", { genre: "Rock", bpm: 105, artist: "B" }), prev, "P", lab)).toBeCloseTo(1.15 + 1.35 + 1.1, 6);
    expect(scoreTrack(track("x", { genre: "jazz", bpm: 130, artist: "B" }), prev, "P", lab)).toBeCloseTo(1.15 - 0.55 + 0.1, 6);
    expect(scoreTrack(track("x", { genre: "jazz", bpm: 200, artist: "B" }), prev, "P", lab)).toBeCloseTo(0.05, 6);
    expect(scoreTrack(track("x", { genre: "jazz", bpm: 200, artist: "B" }), prev, "P", env(emptyLearning()))).toBeCloseTo(1.15, 6);
    const prof = env(emptyLearning(), { patterns: [{ artist: "b", weight: 100 }, { genre: "ROCK", weight: 5 }] });
    expect(scoreTrack(track("x", { genre: "Indie rock", artist: "B" }), null, null, prof)).toBeCloseTo(1.15 + 2.4 + 0.55, 6);
    const focus = env(emptyLearning(), { mood: "focus" });
    expect(scoreTrack(track("x", { semantic_tags: ["Lofi"], artist: "B" }), null, null, focus)).toBeCloseTo(1.15 + 1.1, 6);
    expect(scoreTrack(track("x", { semantic_tags: ["Focus"], artist: "B" }), null, null, focus)).toBeCloseTo(1.15 + 2.4, 6);
    expect(scoreTrack(track("x", { semantic_tags: ["party"], artist: "B" }), null, null, focus)).toBeCloseTo(1.15 - 0.35, 6);
    expect(scoreTrack(track("x", { semantic_tags: [], artist: "B" }), null, null, focus)).toBeCloseTo(1.15, 6);
  });
});

describe("smart pick and shuffled order", () => {
  it("each draw of the shuffle follows the weights scoreTrack gives after the track before", () => {
    const tracks = [
      track("a", { artist: "Uno", genre: "Rock", bpm: 120 }),
      track("b", { artist: "Uno", genre: "Rock", bpm: 121 }),
      track("c", { artist: "Dos", genre: "Hard Rock", bpm: 140 }),
      track("d", { artist: "Tres", genre: "Jazz", bpm: 60 }),
      track("e", { artist: "Cuatro", genre: null, bpm: null }),
      track("f", { artist: "Dos", genre: "Folk", bpm: 200 }),
    ];
    const learning = { ...emptyLearning(), lastArtist: "Dos", trackAffinity: { d: 4 }, skipCount: { e: 3 } };
    for (const lab of [false, true]) {
      const env = scoreEnv(learning, { now: 0, labNewAlgorithms: lab });
      // Within four standard deviations of the exact chance.
      expectFirstDrawsFollowScores(tracks, env, "Dos", { seed: 99, runs: 40_000, sigmas: 4, label: `lab ${lab}` });
    }
  });

  // Each rule of the score meeting the likeness to the track before, which the factors (skips, many plays, a
  // recent play) scale with the rest: the tree's draw keeps the chances scoreTrack gives.
  it.each([
    { name: "a skipped track like the one before", learning: { skipCount: { b: 3 } } },
    { name: "a track played many times", learning: { playCount: { b: 9, c: 6 } } },
    { name: "tracks played just now", learning: { sessionRecent: ["c", "b"] } },
    { name: "the artist before held back", learning: { lastArtist: "Uno" } },
    { name: "a held-back genre", learning: { genreBan: "Rock", genreBanUntil: 10 } },
    { name: "liked and disliked tracks and artists", learning: { trackAffinity: { b: -6, d: 9 }, artistAffinity: { Dos: 5 } } },
    { name: "the profile's patterns and a mood", learning: {}, patterns: [{ artist: "Dos", weight: 12 }, { genre: "jazz", weight: 4 }], mood: "focus" as const },
  ])("the shuffle's draw keeps each rule's chances: $name", ({ learning, patterns, mood }) => {
    const tracks = [
      track("a", { artist: "Uno", genre: "Rock", bpm: 120 }),
      track("b", { artist: "Uno", genre: "Rock", bpm: 121 }),
      track("c", { artist: "Dos", genre: "Hard Rock", bpm: 140, semantic_tags: ["focus"] }),
      track("d", { artist: "Tres", genre: "Jazz", bpm: 60, semantic_tags: ["lofi"] }),
      track("e", { artist: "Cuatro", genre: "Folk", bpm: 118 }),
    ];
    for (const lab of [false, true]) {
      const env = scoreEnv({ ...emptyLearning(), ...learning }, { now: 0, labNewAlgorithms: lab, patterns, mood });
      expectFirstDrawsFollowScores(tracks, env, env.learning.lastArtist ?? null, { seed: 7, runs: 20_000, sigmas: 4.5, label: `lab ${lab}` });
    }
  });

  it("never picks the current track and walks the weights in order", () => {
    const q = [track("a", { artist: "1" }), track("b", { artist: "2" }), track("c", { artist: "3" })];
    const e = scoreEnv(emptyLearning(), { now: 0 });
    // Equal weights 1.15 each: r = 0.6 × 2.3 = 1.38 passes the first (b) and lands on c.
    expect(smartPick(q, 0, null, e, seq(0.6))).toBe(2);
    expect(smartPick(q, 0, null, e, seq(0))).toBe(1);
    expect(smartPick([q[0]!], 0, null, e, seq(0.5))).toBe(0);
  });

  it("a smart-crate pool narrows the candidates unless it leaves one at most", () => {
    const q = [track("a", { artist: "1" }), track("b", { artist: "2" }), track("c", { artist: "3" }), track("d", { artist: "4" })];
    const e = scoreEnv(emptyLearning(), { now: 0 });
    for (const r of [0, 0.5, 0.99]) expect([1, 3]).toContain(smartPick(q, 0, new Set(["a", "b", "d"]), e, seq(r)));
    expect([1, 2, 3]).toContain(smartPick(q, 0, new Set(["b"]), e, seq(0.99)));
  });

  it("the shuffled order is a permutation fixed by the random numbers, chunked or not", async () => {
    const l = Array.from({ length: 40 }, (_, i) => track(`s${i}`, { artist: `A${i % 5}` }));
    const e = scoreEnv(emptyLearning(), { now: 0 });
    const mk = () => {
      let x = 7;
      return () => ((x = (x * 16807) % 2147483647) - 1) / 2147483646;
    };
    const plain = shuffledOrder(l, e, mk());
    expect(new Set(plain.map((t) => t.id)).size).toBe(40);
    let clock = 0;
    let turns = 0;
    const chunked = await shuffledOrderChunked(l, e, mk(), () => (clock += 5), async () => void turns++, 12);
    expect(chunked.map((t) => t.id)).toEqual(plain.map((t) => t.id));
    expect(turns).toBeGreaterThan(0);
    // The previous artist's tracks are held back: no two neighbours of one artist in the common case.
    expect(shuffledOrder([track("only")], e, mk()).map((t) => t.id)).toEqual(["only"]);
  });
});

/**
 * The shuffle's first draw, `runs` times from a seeded source: each track comes first as often as scoreTrack's
 * weight after the first track says, within `sigmas` standard deviations.
 */
function expectFirstDrawsFollowScores(
  tracks: Track[],
  env: ReturnType<typeof scoreEnv>,
  before: string | null,
  { seed, runs, sigmas, label }: { seed: number; runs: number; sigmas: number; label: string },
): void {
  const weights = tracks.map((t) => scoreTrack(t, tracks[0]!, before, env));
  const total = weights.reduce((x, y) => x + y, 0);
  const random = seeded(seed);
  const firsts = new Map<string, number>();
  for (let r = 0; r < runs; r++) {
    const run = shuffleSteps(tracks, env, random);
    run.step();
    const id = run.result[0]!.id;
    firsts.set(id, (firsts.get(id) ?? 0) + 1);
  }
  tracks.forEach((t, i) => {
    const p = weights[i]! / total;
    const seen = (firsts.get(t.id) ?? 0) / runs;
    expect(Math.abs(seen - p), `${t.id}, ${label}: ${seen} for ${p}`).toBeLessThan(sigmas * Math.sqrt((p * (1 - p)) / runs) + 1e-9);
  });
}

/** A seeded uniform source (Park–Miller), so that a long run of draws is the same on every machine. */
function seeded(seed: number): () => number {
  let x = seed;
  return () => ((x = (x * 16807) % 2147483647) - 1) / 2147483646;
}

describe("a shuffle's round over the whole list", () => {
  // Walks the shuffle from a start position as the player does: each draw marks the current track played.
  function walk(n: number, repeat: Repeat, draws: number, random: () => number, smart = false): (number | null)[] {
    const q = list(n);
    const round = new ShuffleRound();
    const env = scoreEnv(emptyLearning(), { now: 0 });
    const picker = smart
      ? (p: number, played: ((i: number) => boolean) | null) => {
          const at = smartPick(q, p, null, env, random, played);
          return at < 0 ? null : at;
        }
      : null;
    const out: (number | null)[] = [0];
    let p = 0;
    for (let i = 0; i < draws; i++) {
      const played = round.prepare("list", q, p);
      const next = nextPosition(n, p, repeat, true, random, picker, played);
      out.push(next);
      if (next === null) break;
      p = next;
    }
    return out;
  }

  interface Case {
    name: string;
    n: number;
    smart: boolean;
  }
  const cases: Case[] = [
    { name: "the even draw over 5,000 tracks", n: 5000, smart: false },
    { name: "the smart draw over 1,200 tracks", n: 1200, smart: true },
    { name: "the even draw over two tracks", n: 2, smart: false },
  ];
  it.each(cases)("$name plays every track once before any comes again, with repeat off too", ({ n, smart }) => {
    const got = walk(n, "off", n, seeded(11), smart);
    expect(got).toHaveLength(n + 1);
    expect(new Set(got.slice(0, n)).size).toBe(n);
    // The list done, a new round: never the track just played.
    expect(got[n]).not.toBeNull();
    expect(got[n]).not.toBe(got[n - 1]);
  });

  const rounds: Case[] = [
    { name: "the even draw over 400 tracks", n: 400, smart: false },
    { name: "the smart draw over 300 tracks", n: 300, smart: true },
    { name: "the even draw over two tracks", n: 2, smart: false },
  ];
  it.each(rounds)("$name goes round after round, never with the track just played", ({ n, smart }) => {
    const got = walk(n, "all", 3 * n, seeded(5), smart) as number[];
    expect(got).toHaveLength(3 * n + 1);
    // A new round begins with the track that ended the last one already played.
    for (const r of [0, 1, 2]) expect(new Set(got.slice(r * (n - 1), r * (n - 1) + n)).size).toBe(n);
    for (let i = 1; i < got.length; i++) expect(got[i]).not.toBe(got[i - 1]);
  });

  it("the even draw is uniform: the second track of 4,000 shuffles of 20 falls evenly on the other 19", () => {
    const random = seeded(3);
    const counts = new Array<number>(20).fill(0);
    for (let run = 0; run < 4000; run++) counts[walk(20, "off", 1, random)[1]!]!++;
    expect(counts[0]).toBe(0);
    // Chi-square over 19 cells with 18 degrees of freedom: 42.3 leaves one chance in a thousand to a fair draw.
    const expected = 4000 / 19;
    const chi = counts.slice(1).reduce((a, c) => a + (c - expected) ** 2 / expected, 0);
    expect(chi).toBeLessThan(42.3);
  });

  it("another list begins a round of its own", () => {
    const q = list(3);
    const round = new ShuffleRound();
    round.prepare("first", q, 0);
    expect([0, 1].map(round.prepare("first", q, 1))).toEqual([true, true]);
    expect([0, 1, 2].map(round.prepare("second", q, 2))).toEqual([false, false, true]);
  });
});

describe("the saved queue", () => {
  it.each([
    { name: "a short queue whole", length: 10, index: 4, want: [0, 10] },
    { name: "a long one around the current track", length: 5000, index: 3000, want: [2000, 4000] },
    { name: "near its start", length: 5000, index: 10, want: [0, 2000] },
    { name: "near its end", length: 5000, index: 4990, want: [3000, 5000] },
  ])("keeps $name", ({ length, index, want }) => {
    const q = list(length);
    expect(savedQueueIds(q, index, 2000)).toEqual(q.slice(want[0], want[1]).map((t) => t.id));
  });
});
