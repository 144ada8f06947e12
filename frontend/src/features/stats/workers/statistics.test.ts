import { describe, expect, it } from "vitest";
import type { ListenSessionRow, StatTrack, TopTrackStat } from "../model";
import { analyseStatistics, genreLabel, sessionStartMs } from "./statistics";

const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);
const DAY = 86_400_000;

function track(id: string, over: Partial<StatTrack> = {}): StatTrack {
  return { id, title: `Song ${id}`, artist: "Nobody", album: "LP", genre: null, cover_path: null, created_at: "2020-01-01T00:00:00Z", bpm: null, ...over };
}

function at(ms: number): string {
  return new Date(ms).toISOString().replace("Z", "+00:00");
}

function session(trackId: string, daysAgo: number, secs = 200): ListenSessionRow {
  return { track_id: trackId, started_at: at(NOW - daysAgo * DAY), duration_secs: secs };
}

function run(tracks: StatTrack[], sessions: ListenSessionRow[], top: TopTrackStat[] = [], lang: "es" | "en" = "es") {
  return analyseStatistics({ tracks, stats: { recent_sessions: sessions, top_tracks: top }, lang, now: NOW });
}

describe("genre labels", () => {
  const cases: { name: string; track?: StatTrack; lang?: "es" | "en"; expected: string | null }[] = [
    { name: "no track", expected: "Sin género" },
    { name: "no track in English", lang: "en", expected: "No genre" },
    { name: "the trimmed genre", track: track("a", { genre: "  Shoegaze " }), expected: "Shoegaze" },
    { name: "Unknown falls to the words: lofi in the title", track: track("a", { genre: "Unknown", title: "rainy lofi night", artist: "Quiet Person" }), expected: "Lo-fi / Chill" },
    { name: "hip, one character, hop", track: track("a", { title: "hip_hop classics", artist: "X" }), expected: "Hip-hop" },
    { name: "regional first", track: track("a", { title: "Corrido del rock", artist: "X" }), expected: "Regional mexicano" },
    { name: "classical in English", track: track("a", { title: "Piano sonata", artist: "X" }), lang: "en", expected: "Classical" },
    { name: "nothing found", track: track("a", { title: "Untitled", artist: "X" }), expected: null },
  ];
  for (const c of cases) it(c.name, () => expect(genreLabel(c.track, c.lang)).toBe(c.expected));
});

describe("session start", () => {
  it("reads the first 19 characters as UTC, with T or a blank", () => {
    expect(sessionStartMs("2024-05-01T10:00:00.123+02:00")).toBe(Date.UTC(2024, 4, 1, 10, 0, 0));
    expect(sessionStartMs("2024-05-01 10:00:00")).toBe(Date.UTC(2024, 4, 1, 10, 0, 0));
    expect(sessionStartMs("yesterday")).toBeNaN();
  });
});

describe("statistics analyses", () => {
  it("gives three equal genres 34, 33 and 33", () => {
    const tracks = [track("a", { genre: "A" }), track("b", { genre: "B" }), track("c", { genre: "C" })];
    const dna = run(tracks, [session("a", 1), session("b", 1), session("c", 1)]).dna!;
    expect(dna.slices).toEqual([
      { label: "A", pct: 34 },
      { label: "B", pct: 33 },
      { label: "C", pct: 33 },
    ]);
    // Only the recent window has listens.
    expect(dna.monthDeltaPct).toBe(100);
  });

  it("measures the mix's change between the last 30 days and the 30 before", () => {
    const tracks = [track("a", { genre: "A" }), track("b", { genre: "B" })];
    const dna = run(tracks, [session("a", 1), session("a", 40), session("b", 40)]).dna!;
    // recent {A: 1}, earlier {A: .5, B: .5}: half of (0.5 + 0.5).
    expect(dna.monthDeltaPct).toBe(50);
  });

  it("uses the top tracks when no session counts, and gives null without any weight", () => {
    const tracks = [track("a", { genre: "Rock" })];
    const fromTop = run(tracks, [session("a", 1, 10)], [{ track_id: "a", artist: "Nobody", play_count: 3, total_secs: 600 }]).dna!;
    expect(fromTop.slices).toEqual([{ label: "Rock", pct: 100 }]);
    expect(fromTop.monthDeltaPct).toBe(0);
    expect(run([track("a")], [session("a", 1)]).dna).toBeNull();
  });

  it("skips sessions under 30 s for the mix, obsessions and time machine, not for evolution and biographies", () => {
    const tracks = [track("a", { genre: "Rock", artist: "Band" })];
    const short = [1, 1.1, 1.2].map((d) => session("a", d, 29));
    const r = run(tracks, [...short, session("a", 365, 29)]);
    expect(r.dna).toBeNull();
    expect(r.obsessions).toEqual([]);
    expect(r.timeMachine).toEqual([]);
    expect(r.evolution.length).toBeGreaterThan(0);
    expect(r.artistWiki[0]).toMatchObject({ artist: "Band", totalPlays: 4 });
  });

  it("scores an obsession: 3 plays of 9, the most played 4, gives 52", () => {
    const tracks = ["a", "b", "c", "d"].map((id) => track(id));
    const plays = [
      ...[1, 2, 3, 4].map((d) => session("a", d)),
      ...[1, 2, 3].map((d) => session("b", d)),
      session("c", 1),
      session("d", 2),
      session("b", 8), // outside the week
    ];
    const obs = run(tracks, plays).obsessions;
    expect(obs.map((o) => [o.trackId, o.playsInWindow, o.obsessionPct])).toEqual([
      ["a", 4, 69],
      ["b", 3, 52],
    ]);
    expect(obs[0]).toMatchObject({ windowDays: 7, title: "Song a" });
  });

  it("shows — for an obsession whose track left the library", () => {
    const obs = run([], [1, 2, 3].map((d) => session("gone", d))).obsessions;
    expect(obs[0]).toMatchObject({ title: "—", artist: "—" });
  });

  it("looks back one, three and five years in 45-day windows and leaves out years without listens", () => {
    const tracks = [track("a"), track("b")];
    const tm = run(tracks, [session("a", 365 + 20), session("b", 365 - 20), session("a", 365), session("a", 3 * 365 + 30)], [], "en").timeMachine;
    expect(tm).toEqual([
      {
        yearsAgo: 1,
        label: "1 year ago",
        trackCount: 2,
        topTracks: [
          { title: "Song a", artist: "Nobody", plays: 2 },
          { title: "Song b", artist: "Nobody", plays: 1 },
        ],
      },
    ]);
    const es = run(tracks, [session("a", 3 * 365)]).timeMachine;
    expect(es[0]!.label).toBe("Hace 3 años");
  });

  it("lists a month only when something changed, or when it is the last", () => {
    const tracks = [track("a", { artist: "Band", genre: "Rock", bpm: 100 })];
    const mid = (y: number, m: number) => ({ track_id: "a", started_at: new Date(y, m, 15, 12).toISOString(), duration_secs: 300 });
    const ev = analyseStatistics({ tracks, stats: { recent_sessions: [mid(2026, 0), mid(2026, 1), mid(2026, 2)], top_tracks: [] }, now: NOW }).evolution;
    expect(ev.map((m) => m.monthKey)).toEqual(["2026-03", "2026-01"]);
    expect(ev[1]).toMatchObject({ newGenres: ["Rock"], discoveredArtists: [{ artist: "Band", plays: 1 }], avgBpm: 100, energyLevel: "balanced", label: "enero 2026" });
    expect(ev[0]).toMatchObject({ newGenres: [], energyDelta: 0, sessionCount: 1, totalHours: 0.1 });
  });

  it("notes abandoned artists and energy changes", () => {
    const tracks = [track("a", { artist: "Gone", bpm: 90 }), track("b", { artist: "Stays", bpm: 140 })];
    const mid = (id: string, m: number, day = 15) => ({ track_id: id, started_at: new Date(2026, m, day, 12).toISOString(), duration_secs: 100 });
    const sessions = [mid("a", 0, 10), mid("a", 0, 11), mid("a", 0, 12), mid("b", 0), mid("b", 1)];
    const ev = analyseStatistics({ tracks, stats: { recent_sessions: sessions, top_tracks: [] }, now: NOW }).evolution;
    expect(ev[0]).toMatchObject({ monthKey: "2026-02", abandonedArtists: [{ artist: "Gone", priorPlays: 3, monthsSince: 1 }], energyLevel: "intense" });
    // January's tempo: (90 × 300 + 140 × 100) / 400 = 102.5; February 140: +37 %.
    expect(ev[0]!.energyDelta).toBe(37);
  });

  it("writes an artist's biography with ranks, favourite album and genre", () => {
    const tracks = [
      track("a1", { artist: "Band", album: "First", genre: "Rock", cover_path: "/c.jpg" }),
      track("a2", { artist: "Band", album: "Second", genre: "Rock" }),
      track("o", { artist: "Other" }),
    ];
    const mid = (id: string, m: number, day: number) => ({ track_id: id, started_at: new Date(2026, m, day, 12).toISOString(), duration_secs: 1800 });
    const sessions = [mid("a1", 0, 10), mid("a1", 0, 11), mid("o", 1, 10), mid("o", 1, 11), mid("a2", 1, 12)];
    const wiki = run(tracks, sessions).artistWiki;
    expect(wiki.map((w) => w.artist)).toEqual(["Band", "Other"]);
    const band = wiki[0]!;
    expect(band).toMatchObject({ totalPlays: 3, totalHours: 1.5, peakRank: 1, currentRank: 2, genre: "Rock", coverPath: "/c.jpg", trackCount: 2 });
    expect(band.favoriteAlbum).toEqual({ album: "First", plays: 2 });
    expect(band.bioParagraphs).toEqual([
      `Descubriste a **Band** el 10 de enero de 2026. Desde entonces has reproducido su música **3** veces, acumulando unas **1.5** horas de escucha.`,
      "Tu álbum favorito suyo es «First» con **2** reproducciones en tu historial.",
      "Ocupa el puesto **#2** en tu ranking actual. Su mejor posición fue **#1**. Ha bajado desde su mejor momento, pero sigue en tu constelación musical.",
      "Principalmente asociado con **Rock** en tu biblioteca, con **2** pistas guardadas.",
    ]);
  });

  it("raises an artist to its top-track counts and leaves out artists not in the library", () => {
    const tracks = [track("a", { artist: "Band", album: "" })];
    const top = [
      { track_id: "a", artist: "Band", play_count: 12, total_secs: 7200 },
      { track_id: "x", artist: "Absent", play_count: 50, total_secs: 100 },
    ];
    const wiki = run(tracks, [], top, "en").artistWiki;
    expect(wiki).toHaveLength(1);
    expect(wiki[0]).toMatchObject({ artist: "Band", totalPlays: 12, totalHours: 2, favoriteAlbum: { album: "—", plays: 0 }, currentRank: 0 });
    expect(wiki[0]!.bioParagraphs).toEqual([
      "You discovered **Band** on January 1, 2020. Since then you've played their music **12** times, totaling **2.0** hours.",
    ]);
  });
});
