// Small track records and replayed random numbers for the player's tests.
import type { Track } from "../library/api";

export function track(id: string, extra: Partial<Track> = {}): Track {
  return {
    id,
    title: `T ${id}`,
    artist: "A",
    album: null,
    year: null,
    genre: null,
    duration_secs: 200,
    file_path: `/m/${id}.flac`,
    cover_path: null,
    bitrate: null,
    format: "flac",
    created_at: "",
    ...extra,
  };
}

/** A random source that replays the given numbers, then repeats the last. */
export function seq(...values: number[]): () => number {
  let i = 0;
  return () => values[Math.min(i++, values.length - 1)]!;
}

