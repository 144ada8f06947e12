// Decisions of the library filters: which tracks pass the favourites, unlistened, format, year, genre group,
// tempo and key filters. Pure, so the worker and the page's own fallback decide alike.
import type { Track } from "../../library/api";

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
  const out: number[] = [];
  const { tracks, artistFilter, albumFilter, filters, pinnedIds, playedIds } = req;
  for (let i = 0; i < tracks.length; i++) {
    const t = tracks[i]!;
    if (artistFilter && t.artist !== artistFilter) continue;
    if (albumFilter && t.album !== albumFilter) continue;
    if (passesFilters(t, filters, pinnedIds, playedIds)) out.push(i);
  }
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
