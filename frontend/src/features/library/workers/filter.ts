// Decisions of the library filters: which tracks pass the favourites, unlistened, format, year, genre group,
// tempo and key filters. Pure, so the worker and the page's own fallback decide alike.
import type { Track } from "../api";

export type SourceFormat = "youtube" | "flac" | "mp3" | "other";

export interface LibraryFilters {
  favorites: boolean;
  unlistened: boolean;
  format: SourceFormat | "";
  year: number | null;
  /** A group key of GENRE_GROUPS, or free text. */
  genre: string;
  /** 0 means no bound. */
  bpmMin: number;
  bpmMax: number;
  musicalKey: string;
}

export const NO_FILTERS: LibraryFilters = {
  favorites: false,
  unlistened: false,
  format: "",
  year: null,
  genre: "",
  bpmMin: 0,
  bpmMax: 0,
  musicalKey: "",
};

/** The fields of a track the filters read; the list sent to the worker holds only these. */
export type FilterTrack = Pick<Track, "id" | "artist" | "album" | "year" | "genre" | "format" | "file_path"> &
  Pick<Track, "bpm" | "musical_key" | "source_url">;

export interface FilterRequest {
  tracks: readonly FilterTrack[];
  artistFilter: string;
  albumFilter: string;
  filters: LibraryFilters;
  pinnedIds: ReadonlySet<string>;
  playedIds: ReadonlySet<string>;
}

export const GENRE_GROUPS: Readonly<Record<string, readonly string[]>> = {
  rock: ["rock", "metal", "punk", "grunge", "indie rock"],
  pop: ["pop", "k-pop", "kpop"],
  "hip-hop": ["hip hop", "hip-hop", "rap", "trap"],
  electronic: ["electronic", "edm", "house", "techno", "trance", "dubstep"],
  jazz: ["jazz", "blues"],
  classical: ["classical", "clásica", "clasica", "orchestra"],
  reggaeton: ["reggaeton", "urbano", "latin"],
  country: ["country", "folk"],
  rnb: ["r&b", "rnb", "soul"],
  metal: ["metal", "thrash", "death metal", "black metal"],
  indie: ["indie", "alternative", "alternativo"],
  salsa: ["salsa", "mambo", "latin jazz"],
  corridos: ["corrido", "corridos", "sierreño", "sierreno"],
  banda: ["banda", "norteño", "norteno"],
};

// The video service's own hosts: its main site (with its mobile and www names), the short links and music.
const VIDEO_HOSTS = ["youtube.com", "youtu.be", "music.youtube.com", "youtube-nocookie.com"];

function onVideoHost(url: string): boolean {
  let host: string;
  try {
    host = new URL(url).hostname;
  } catch {
    return false;
  }
  return VIDEO_HOSTS.some((h) => host === h || host.endsWith(`.${h}`));
}

export function sourceFormat(track: Pick<FilterTrack, "source_url" | "format" | "file_path">): SourceFormat {
  const url = (track.source_url ?? "").toLowerCase();
  if (url && onVideoHost(url)) return "youtube";
  const format = (track.format ?? "").toLowerCase();
  const path = (track.file_path ?? "").toLowerCase();
  if (format.includes("flac") || path.endsWith(".flac")) return "flac";
  if (format.includes("mp3") || format.includes("mpeg") || path.endsWith(".mp3")) return "mp3";
  if (url.includes("youtube") || path.includes("youtube")) return "youtube";
  return "other";
}

const MAJOR_WHEEL = ["B", "F#", "DB", "AB", "EB", "BB", "F", "C", "G", "D", "A", "E"];
const MINOR_WHEEL = ["ABM", "EBM", "BBM", "FM", "CM", "GM", "DM", "AM", "EM", "BM", "F#M", "C#M"];
const ENHARMONIC: Readonly<Record<string, string>> = {
  "G#": "4B",
  "G#M": "1A",
  DB: "3B",
  "C#": "3B",
  "A#M": "3A",
  BB: "6B",
};

const CAMELOT_NAMES: ReadonlyMap<string, string> = (() => {
  const names = new Map<string, string>();
  MAJOR_WHEEL.forEach((name, i) => {
    const code = `${i + 1}B`;
    for (const n of [name, `${name} MAJ`, `${name} MAJOR`]) names.set(n, code);
  });
  MINOR_WHEEL.forEach((name, i) => {
    const code = `${i + 1}A`;
    for (const n of [name, `${name} MIN`, `${name} MINOR`]) names.set(n, code);
  });
  for (const [n, code] of Object.entries(ENHARMONIC)) names.set(n, code);
  return names;
})();

/** The Camelot code ("8A", "3B") of a key written as a code or a key name; null when it is neither. */
export function camelotCode(key: string): string | null {
  const text = key.trim().replace(/♯/g, "#").replace(/♭/g, "b").toUpperCase();
  if (/^\d{1,2}[AB]$/.test(text)) return text;
  return CAMELOT_NAMES.get(text) ?? null;
}

export function keyMatches(filter: string, trackKey: string | null | undefined): boolean {
  if (!filter.trim()) return true;
  if (!trackKey) return false;
  if (filter === trackKey) return true;
  const code = camelotCode(filter);
  return code !== null && code === camelotCode(trackKey);
}

export function genreMatches(filter: string, genre: string | null | undefined): boolean {
  if (!filter) return true;
  const lower = (genre ?? "").toLowerCase();
  const words = GENRE_GROUPS[filter] ?? [filter.toLowerCase()];
  return words.some((w) => lower.includes(w));
}

function hasBpm(bpm: number | null | undefined): bpm is number {
  return typeof bpm === "number" && Number.isFinite(bpm) && bpm > 0;
}

export function passesFilters(
  track: FilterTrack,
  f: LibraryFilters,
  pinnedIds: ReadonlySet<string>,
  playedIds: ReadonlySet<string>,
): boolean {
  if (f.favorites && !pinnedIds.has(track.id)) return false;
  if (f.unlistened && playedIds.has(track.id)) return false;
  if (f.format && sourceFormat(track) !== f.format) return false;
  if (f.year !== null && track.year !== f.year) return false;
  if (f.genre && !genreMatches(f.genre, track.genre)) return false;
  if (f.bpmMin > 0 && !(hasBpm(track.bpm) && track.bpm >= f.bpmMin)) return false;
  if (f.bpmMax > 0 && !(hasBpm(track.bpm) && track.bpm <= f.bpmMax)) return false;
  return keyMatches(f.musicalKey, track.musical_key);
}

/** The positions, in list order, of the tracks that pass: the caller keeps the tracks, only numbers travel. */
export function filterTrackIndices(req: FilterRequest): number[] {
  return Array.from(filterPrepared(prepareFilterList(req.tracks, req.pinnedIds, req.playedIds), req.artistFilter, req.albumFilter, req.filters));
}

// ---- a list prepared once for many requests ----

const FORMAT_CODES: readonly SourceFormat[] = ["youtube", "flac", "mp3", "other"];

/**
 * What the filters read of every track, worked out once per list: the texts a filter compares as indices into
 * the list's distinct texts, the source kind as a code, the numbers in typed arrays. A request then decides each
 * distinct genre and key once and runs over plain numbers, so a keystroke costs little more than one pass.
 */
export interface PreparedFilterList {
  readonly length: number;
  readonly artists: readonly (string | null)[];
  readonly albums: readonly (string | null)[];
  readonly genreOf: Int32Array;
  readonly genres: readonly string[];
  readonly keyOf: Int32Array;
  readonly keys: readonly (string | null)[];
  readonly format: Uint8Array;
  /** NaN where the track has no year. */
  readonly year: Float64Array;
  /** NaN where the track has no usable BPM. */
  readonly bpm: Float64Array;
  readonly pinned: Uint8Array;
  readonly played: Uint8Array;
}

function indexer<T>(): { of(v: T): number; values: T[] } {
  const at = new Map<T, number>();
  const values: T[] = [];
  return {
    values,
    of(v) {
      let i = at.get(v);
      if (i === undefined) {
        i = values.length;
        values.push(v);
        at.set(v, i);
      }
      return i;
    },
  };
}

export function prepareFilterList(tracks: readonly FilterTrack[], pinnedIds: ReadonlySet<string>, playedIds: ReadonlySet<string>): PreparedFilterList {
  const n = tracks.length;
  const genres = indexer<string>();
  const keys = indexer<string | null>();
  const list = {
    length: n,
    artists: new Array<string | null>(n),
    albums: new Array<string | null>(n),
    genreOf: new Int32Array(n),
    genres: genres.values,
    keyOf: new Int32Array(n),
    keys: keys.values,
    format: new Uint8Array(n),
    year: new Float64Array(n),
    bpm: new Float64Array(n),
    pinned: new Uint8Array(n),
    played: new Uint8Array(n),
  };
  for (let i = 0; i < n; i++) {
    const t = tracks[i]!;
    list.artists[i] = t.artist;
    list.albums[i] = t.album;
    list.genreOf[i] = genres.of((t.genre ?? "").toLowerCase());
    list.keyOf[i] = keys.of(t.musical_key ?? null);
    list.format[i] = FORMAT_CODES.indexOf(sourceFormat(t));
    list.year[i] = typeof t.year === "number" ? t.year : Number.NaN;
    list.bpm[i] = hasBpm(t.bpm) ? t.bpm : Number.NaN;
    list.pinned[i] = pinnedIds.has(t.id) ? 1 : 0;
    list.played[i] = playedIds.has(t.id) ? 1 : 0;
  }
  return list;
}

/** The same decisions as `passesFilters` (and the artist and album narrowing), over a prepared list. */
export function filterPrepared(list: PreparedFilterList, artistFilter: string, albumFilter: string, f: LibraryFilters): Int32Array {
  return expandRuns(filterPreparedRuns(list, artistFilter, albumFilter, f));
}

/** The passing positions as [start, end) runs: a filter that keeps most tracks answers in a few numbers. */
export function filterPreparedRuns(list: PreparedFilterList, artistFilter: string, albumFilter: string, f: LibraryFilters): Int32Array {
  const n = list.length;
  const { artists, albums, pinned, played, format, year, bpm, genreOf, keyOf } = list;
  const genreOk = f.genre ? Uint8Array.from(list.genres, (g) => (genreMatches(f.genre, g) ? 1 : 0)) : null;
  const keyOk = f.musicalKey.trim() ? Uint8Array.from(list.keys, (k) => (keyMatches(f.musicalKey, k) ? 1 : 0)) : null;
  const wantFormat = f.format ? FORMAT_CODES.indexOf(f.format) : -1;
  const wantYear = f.year;
  const { favorites, unlistened, bpmMin, bpmMax } = f;
  const runs = new Int32Array(n + 1);
  let r = 0;
  let open = false;
  for (let i = 0; i < n; i++) {
    const pass =
      !(artistFilter && artists[i] !== artistFilter) &&
      !(albumFilter && albums[i] !== albumFilter) &&
      !(favorites && pinned[i] === 0) &&
      !(unlistened && played[i] === 1) &&
      !(wantFormat >= 0 && format[i] !== wantFormat) &&
      !(wantYear !== null && year[i] !== wantYear) &&
      !(genreOk !== null && genreOk[genreOf[i]!] === 0) &&
      !(bpmMin > 0 && !(bpm[i]! >= bpmMin)) &&
      !(bpmMax > 0 && !(bpm[i]! <= bpmMax)) &&
      !(keyOk !== null && keyOk[keyOf[i]!] === 0);
    if (pass && !open) {
      runs[r++] = i;
      open = true;
    } else if (!pass && open) {
      runs[r++] = i;
      open = false;
    }
  }
  if (open) runs[r++] = n;
  return runs.slice(0, r);
}

/** Positions from [start, end) runs. */
export function expandRuns(runs: Int32Array): Int32Array {
  let count = 0;
  for (let r = 0; r < runs.length; r += 2) count += runs[r + 1]! - runs[r]!;
  const out = new Int32Array(count);
  let k = 0;
  for (let r = 0; r < runs.length; r += 2) for (let i = runs[r]!; i < runs[r + 1]!; i++) out[k++] = i;
  return out;
}

export function filtersActive(f: LibraryFilters): boolean {
  return (
    f.favorites ||
    f.unlistened ||
    f.format !== "" ||
    f.year !== null ||
    f.genre !== "" ||
    f.bpmMin > 0 ||
    f.bpmMax > 0 ||
    f.musicalKey.trim() !== ""
  );
}
