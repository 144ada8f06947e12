// The statistics view's analyses: genre mix, this week's obsessions, the time machine, the monthly
// evolution and artist biographies, from the library's tracks and the listening statistics. Pure; the
// statistics worker runs it off the page's thread.
import type {
  ArtistWiki,
  DnaSlice,
  EvolutionMonth,
  Lang,
  Obsession,
  StatsAnswer,
  StatsRequest,
  StatTrack,
  TimeMachineYear,
} from "../model";

const DAY_MS = 86_400_000;
const COUNTING_SECS = 30;

// Genre and title words only: no artist names.
const GENRE_WORDS: { label: Record<Lang, string>; test: (text: string) => boolean }[] = [
  words({ es: "Regional mexicano", en: "Regional Mexican" }, [
    "regional",
    "mariachi",
    "banda",
    "corrido",
    "norteñ",
    "ranchera",
    "música mexicana",
    "musica mexicana",
    "sierreñ",
    "huapango",
  ]),
  words({ es: "Anime / OST", en: "Anime / OST" }, [
    "anime",
    "opening",
    "ending",
    "ost",
    "soundtrack",
    "naruto",
    "evangelion",
    "shingeki",
    "kimetsu",
    "jujutsu",
    "one piece",
    "dragon ball",
  ]),
  words({ es: "Lo-fi / Chill", en: "Lo-fi / Chill" }, ["lo-fi", "lofi", "chillhop", "beats"]),
  words({ es: "Pop", en: "Pop" }, ["pop", "reggaeton", "urbano"]),
  words({ es: "Rock", en: "Rock" }, ["rock", "metal", "punk"]),
  { label: { es: "Hip-hop", en: "Hip-hop" }, test: (t) => /hip.?hop/.test(t) || t.includes("rap") || t.includes("trap") },
  words({ es: "Jazz", en: "Jazz" }, ["jazz", "blues", "soul"]),
  words({ es: "Electronic", en: "Electronic" }, ["electro", "dance", "edm", "house"]),
  words({ es: "Clásica", en: "Classical" }, ["classical", "piano", "symphony", "orchestra"]),
];

function words(label: Record<Lang, string>, list: string[]) {
  return { label, test: (t: string) => list.some((w) => t.includes(w)) };
}

const NO_GENRE: Record<Lang, string> = { es: "Sin género", en: "No genre" };

/** The genre label of a track; null when none is found. */
export function genreLabel(track: StatTrack | undefined, lang: Lang = "es"): string | null {
  if (!track) return NO_GENRE[lang];
  const genre = (track.genre ?? "").trim();
  if (genre && genre.toLowerCase() !== "unknown") return genre;
  const text = `${track.artist ?? ""} ${track.title}`.toLowerCase();
  return GENRE_WORDS.find((g) => g.test(text))?.label[lang] ?? null;
}

export function isNoGenre(label: string | null): boolean {
  if (label === null) return true;
  const l = label.toLowerCase();
  return l === "unknown" || l === "sin género" || l === "no genre";
}

/** A session's start: its first 19 characters, T read as a blank, as UTC; NaN when unreadable. */
export function sessionStartMs(startedAt: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})/.exec(startedAt.slice(0, 19));
  if (!m) return Number.NaN;
  const [, y, mo, d, h, mi, s] = m.map(Number) as number[];
  return Date.UTC(y!, mo! - 1, d!, h!, mi!, s!);
}

/** "2024-05": the year and month of a moment in local time. */
export function monthKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}`;
}

const MONTHS: Record<Lang, string[]> = {
  es: ["enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre", "noviembre", "diciembre"],
  en: ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"],
};

function monthLabel(key: string, lang: Lang): string {
  const [y, m] = key.split("-").map(Number) as [number, number];
  return `${MONTHS[lang][m - 1]} ${y}`;
}

function dateLabel(ms: number, lang: Lang): string {
  const d = new Date(ms);
  const month = MONTHS[lang][d.getMonth()]!;
  return lang === "es" ? `${d.getDate()} de ${month} de ${d.getFullYear()}` : `${month} ${d.getDate()}, ${d.getFullYear()}`;
}

interface Session {
  trackId: string;
  start: number;
  secs: number;
  track: StatTrack | undefined;
}

function increment<K>(map: Map<K, number>, key: K, by = 1): void {
  map.set(key, (map.get(key) ?? 0) + by);
}

function byWeight<K>(map: Map<K, number>): [K, number][] {
  return [...map].sort((a, b) => b[1] - a[1]);
}

export function analyseStatistics(req: StatsRequest): StatsAnswer {
  const lang: Lang = req.lang === "en" ? "en" : "es";
  const now = req.now ?? Date.now();
  const byId = new Map(req.tracks.map((t) => [t.id, t]));
  const sessions: Session[] = [];
  for (const s of req.stats.recent_sessions ?? []) {
    const start = sessionStartMs(s.started_at);
    if (!Number.isFinite(start)) continue;
    sessions.push({ trackId: s.track_id, start, secs: Number(s.duration_secs) || 0, track: byId.get(s.track_id) });
  }
  sessions.sort((a, b) => a.start - b.start);
  const counting = sessions.filter((s) => s.secs >= COUNTING_SECS);
  return {
    dna: genreMix(counting, req, byId, lang, now),
    obsessions: obsessions(counting, now),
    timeMachine: timeMachine(counting, now, lang),
    evolution: evolution(sessions, lang),
    artistWiki: artistWiki(sessions, req, lang),
  };
}

function genreWeights(sessions: Session[], lang: Lang): Map<string, number> {
  const w = new Map<string, number>();
  for (const s of sessions) {
    const label = genreLabel(s.track, lang);
    if (!isNoGenre(label)) increment(w, label!, Math.max(1, s.secs / 60));
  }
  return w;
}

function shares(weights: Map<string, number>): Map<string, number> {
  let total = 0;
  for (const v of weights.values()) total += v;
  if (total < 1) return weights;
  return new Map([...weights].map(([k, v]) => [k, v / total]));
}

function genreMix(counting: Session[], req: StatsRequest, byId: Map<string, StatTrack>, lang: Lang, now: number) {
  const weights = genreWeights(counting, lang);
  if (weights.size === 0) {
    for (const t of req.stats.top_tracks ?? []) {
      const label = genreLabel(byId.get(t.track_id), lang);
      if (!isNoGenre(label)) increment(weights, label!, t.play_count * 2 + t.total_secs / 120);
    }
  }
  let total = 0;
  for (const v of weights.values()) total += v;
  if (total < 1) return null;
  const slices: DnaSlice[] = byWeight(weights)
    .slice(0, 5)
    .map(([label, w]) => ({ label, pct: Math.round((w / total) * 100) }));
  const sum = slices.reduce((a, s) => a + s.pct, 0);
  if (sum !== 100) slices[0]!.pct += 100 - sum;

  const recent = genreWeights(counting.filter((s) => s.start >= now - 30 * DAY_MS), lang);
  const earlier = genreWeights(counting.filter((s) => s.start >= now - 60 * DAY_MS && s.start < now - 30 * DAY_MS), lang);
  let monthDeltaPct: number;
  if (recent.size === 0 && earlier.size === 0) monthDeltaPct = 0;
  else if (earlier.size === 0) {
    let s = 0;
    for (const v of shares(recent).values()) s += v;
    monthDeltaPct = Math.min(100, Math.round(100 * s));
  } else {
    const r = shares(recent);
    const e = shares(earlier);
    let diff = 0;
    for (const label of new Set([...r.keys(), ...e.keys()])) diff += Math.abs((r.get(label) ?? 0) - (e.get(label) ?? 0));
    monthDeltaPct = Math.round((diff / 2) * 100);
  }
  return { slices, monthDeltaPct };
}

function obsessions(counting: Session[], now: number): Obsession[] {
  const plays = new Map<string, number>();
  const tracks = new Map<string, StatTrack | undefined>();
  for (const s of counting) {
    if (s.start < now - 7 * DAY_MS) continue;
    increment(plays, s.trackId);
    tracks.set(s.trackId, s.track);
  }
  // T counts every play of the week; M is the most played track's count.
  let total = 0;
  let most = 0;
  for (const n of plays.values()) {
    total += n;
    most = Math.max(most, n);
  }
  const out: Obsession[] = [];
  for (const [trackId, n] of plays) {
    if (n < 3) continue;
    const t = tracks.get(trackId);
    out.push({
      trackId,
      title: t?.title || "—",
      artist: t ? t.artist || "—" : "—",
      playsInWindow: n,
      windowDays: 7,
      obsessionPct: Math.min(100, Math.round(((n / most) * 0.45 + (n / total) * 0.55) * 100)),
    });
  }
  out.sort((a, b) => b.playsInWindow - a.playsInWindow || b.obsessionPct - a.obsessionPct);
  return out.slice(0, 5);
}

function timeMachine(counting: Session[], now: number, lang: Lang): TimeMachineYear[] {
  const out: TimeMachineYear[] = [];
  for (const years of [1, 3, 5]) {
    const centre = now - years * 365 * DAY_MS;
    const plays = new Map<string, number>();
    const tracks = new Map<string, StatTrack | undefined>();
    for (const s of counting) {
      if (Math.abs(s.start - centre) > 22.5 * DAY_MS) continue;
      increment(plays, s.trackId);
      tracks.set(s.trackId, s.track);
    }
    if (plays.size === 0) continue;
    const label =
      lang === "es" ? (years === 1 ? "Hace 1 año" : `Hace ${years} años`) : years === 1 ? "1 year ago" : `${years} years ago`;
    out.push({
      yearsAgo: years,
      label,
      trackCount: plays.size,
      topTracks: byWeight(plays)
        .slice(0, 4)
        .map(([id, n]) => {
          const t = tracks.get(id);
          return { title: t?.title || "—", artist: t ? t.artist || "—" : "—", plays: n };
        }),
    });
  }
  return out;
}

interface MonthAcc {
  key: string;
  sessions: number;
  secs: number;
  artists: Map<string, number>;
  bpmWeighted: number;
  bpmWeight: number;
}

function monthsOf(sessions: Session[]): MonthAcc[] {
  const months = new Map<string, MonthAcc>();
  for (const s of sessions) {
    const key = monthKey(s.start);
    let m = months.get(key);
    if (!m) months.set(key, (m = { key, sessions: 0, secs: 0, artists: new Map(), bpmWeighted: 0, bpmWeight: 0 }));
    m.sessions += 1;
    m.secs += s.secs;
    if (s.track?.artist) increment(m.artists, s.track.artist);
    const bpm = s.track?.bpm;
    if (typeof bpm === "number" && bpm > 0) {
      const w = Math.max(1, s.secs);
      m.bpmWeighted += bpm * w;
      m.bpmWeight += w;
    }
  }
  return [...months.values()].sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

function evolution(sessions: Session[], lang: Lang): EvolutionMonth[] {
  const months = monthsOf(sessions);
  const firstArtist = new Map<string, string>();
  const firstGenre = new Map<string, string>();
  for (const s of sessions) {
    const key = monthKey(s.start);
    if (s.track?.artist && !firstArtist.has(s.track.artist)) firstArtist.set(s.track.artist, key);
    const label = s.track ? genreLabel(s.track, lang) : null;
    if (!isNoGenre(label) && !firstGenre.has(label!)) firstGenre.set(label!, key);
  }
  const listed: EvolutionMonth[] = [];
  months.forEach((m, i) => {
    const prev = months[i - 1];
    const before = months[i - 2];
    const tempo = m.bpmWeight > 0 ? m.bpmWeighted / m.bpmWeight : null;
    const prevTempo = prev && prev.bpmWeight > 0 ? prev.bpmWeighted / prev.bpmWeight : null;
    const energyDelta = tempo !== null && prevTempo !== null ? Math.round(((tempo - prevTempo) / prevTempo) * 100) : 0;
    const newGenres = [...firstGenre].filter(([, k]) => k === m.key).map(([g]) => g);
    const discoveredArtists = [...firstArtist]
      .filter(([, k]) => k === m.key)
      .map(([artist]) => ({ artist, plays: m.artists.get(artist) ?? 0 }))
      .sort((a, b) => b.plays - a.plays)
      .slice(0, 6);
    const abandoned: EvolutionMonth["abandonedArtists"] = [];
    if (prev)
      for (const [artist, n] of prev.artists)
        if (n >= 3 && !m.artists.has(artist)) abandoned.push({ artist, priorPlays: n, monthsSince: 1 });
    if (before && prev)
      for (const [artist, n] of before.artists)
        if (n >= 5 && !prev.artists.has(artist) && !m.artists.has(artist))
          abandoned.push({ artist, priorPlays: n, monthsSince: 2 });
    abandoned.sort((a, b) => b.priorPlays - a.priorPlays);
    const entry: EvolutionMonth = {
      monthKey: m.key,
      label: monthLabel(m.key, lang),
      newGenres,
      discoveredArtists,
      abandonedArtists: abandoned.slice(0, 6),
      energyDelta,
      energyLevel: tempo === null ? "balanced" : tempo < 95 ? "calm" : tempo > 125 ? "intense" : "balanced",
      avgBpm: tempo === null ? null : Math.round(tempo),
      totalHours: Math.round((m.secs / 3600) * 10) / 10,
      sessionCount: m.sessions,
    };
    const worth = newGenres.length > 0 || discoveredArtists.length > 0 || abandoned.length > 0 || Math.abs(energyDelta) >= 5;
    if (worth || i === months.length - 1) listed.push(entry);
  });
  return listed.slice(-12).reverse();
}

function artistWiki(sessions: Session[], req: StatsRequest, lang: Lang): ArtistWiki[] {
  const libraryByArtist = new Map<string, StatTrack[]>();
  for (const t of req.tracks) {
    if (!t.artist) continue;
    const list = libraryByArtist.get(t.artist);
    if (list) list.push(t);
    else libraryByArtist.set(t.artist, [t]);
  }
  const plays = new Map<string, number>();
  const perArtist = new Map<string, Session[]>();
  for (const s of sessions) {
    const a = s.track?.artist;
    if (!a) continue;
    increment(plays, a);
    const list = perArtist.get(a);
    if (list) list.push(s);
    else perArtist.set(a, [s]);
  }
  const firstTop = new Map<string, { play_count: number; total_secs: number }>();
  for (const t of req.stats.top_tracks ?? []) {
    if (!t.artist) continue;
    if (!firstTop.has(t.artist)) firstTop.set(t.artist, t);
    if (t.play_count > (plays.get(t.artist) ?? 0)) plays.set(t.artist, t.play_count);
  }

  // Each month's chart of artists by plays.
  const monthRanks = new Map<string, Map<string, number>>();
  for (const m of monthsOf(sessions)) {
    const ranks = new Map<string, number>();
    byWeight(m.artists).forEach(([a], i) => ranks.set(a, i + 1));
    monthRanks.set(m.key, ranks);
  }

  const out: ArtistWiki[] = [];
  for (const [artist] of byWeight(plays).slice(0, 16)) {
    const tracks = libraryByArtist.get(artist);
    const own = perArtist.get(artist) ?? [];
    if (!tracks || ((plays.get(artist) ?? 0) === 0 && own.length === 0)) continue;
    let totalPlays = own.length;
    let secs = own.reduce((a, s) => a + s.secs, 0);
    const top = firstTop.get(artist);
    if (top && top.play_count > totalPlays) {
      totalPlays = top.play_count;
      secs = top.total_secs;
    }
    const firstStart = own.length > 0 ? own[0]!.start : Date.parse(tracks[0]!.created_at);
    const albums = new Map<string, number>();
    for (const s of own) increment(albums, s.track?.album || "Sin álbum");
    const favourite = byWeight(albums)[0];
    const favoriteAlbum = favourite
      ? { album: favourite[0], plays: favourite[1] }
      : { album: tracks[0]!.album || "—", plays: 0 };
    const rankingHistory: { monthKey: string; rank: number }[] = [];
    for (const [key, ranks] of monthRanks) {
      const r = ranks.get(artist);
      if (r !== undefined) rankingHistory.push({ monthKey: key, rank: r });
    }
    const peakRank = rankingHistory.length ? Math.min(...rankingHistory.map((r) => r.rank)) : 0;
    const currentRank = rankingHistory.length ? rankingHistory[rankingHistory.length - 1]!.rank : 0;
    const genres = new Map<string, number>();
    for (const t of tracks) {
      const g = (t.genre ?? "").trim();
      if (g) increment(genres, g);
    }
    const genre = byWeight(genres)[0]?.[0] ?? null;
    const discoveredLabel = Number.isFinite(firstStart) ? dateLabel(firstStart, lang) : "—";
    const hours = (secs / 3600).toFixed(1);
    const entry: ArtistWiki = {
      artist,
      discoveredAt: Number.isFinite(firstStart) ? new Date(firstStart).toISOString() : tracks[0]!.created_at,
      discoveredLabel,
      totalPlays,
      totalHours: Math.round((secs / 3600) * 10) / 10,
      favoriteAlbum,
      currentRank,
      peakRank,
      rankingHistory,
      genre,
      coverPath: tracks.find((t) => t.cover_path)?.cover_path ?? null,
      trackCount: tracks.length,
      bioParagraphs: [],
    };
    entry.bioParagraphs = biography(entry, hours, lang);
    out.push(entry);
  }
  return out;
}

function biography(a: ArtistWiki, hours: string, lang: Lang): string[] {
  const es = lang === "es";
  const p: string[] = [];
  p.push(
    es
      ? `Descubriste a **${a.artist}** el ${a.discoveredLabel}. Desde entonces has reproducido su música **${a.totalPlays}** veces, acumulando unas **${hours}** horas de escucha.`
      : `You discovered **${a.artist}** on ${a.discoveredLabel}. Since then you've played their music **${a.totalPlays}** times, totaling **${hours}** hours.`,
  );
  if (a.favoriteAlbum.plays > 0)
    p.push(
      es
        ? `Tu álbum favorito suyo es «${a.favoriteAlbum.album}» con **${a.favoriteAlbum.plays}** reproducciones en tu historial.`
        : `Your favorite album of theirs is «${a.favoriteAlbum.album}» with **${a.favoriteAlbum.plays}** plays in your history.`,
    );
  if (a.currentRank > 0) {
    const dipped = a.peakRank < a.currentRank;
    p.push(
      (es
        ? `Ocupa el puesto **#${a.currentRank}** en tu ranking actual. Su mejor posición fue **#${a.peakRank}**. `
        : `They rank **#${a.currentRank}** in your current chart. Their peak was **#${a.peakRank}**. `) +
        (dipped
          ? es
            ? "Ha bajado desde su mejor momento, pero sigue en tu constelación musical."
            : "They've dipped from their peak, but remain in your musical constellation."
          : es
            ? "Está en su mejor posición histórica contigo."
            : "They're at their all-time high with you."),
    );
  }
  if (a.genre)
    p.push(
      es
        ? `Principalmente asociado con **${a.genre}** en tu biblioteca, con **${a.trackCount}** pistas guardadas.`
        : `Mostly tagged as **${a.genre}** in your library, with **${a.trackCount}** saved tracks.`,
    );
  return p;
}

