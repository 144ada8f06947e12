import type { Track } from "../../../../shared/tracks";

/** A library track with neutral values; tests name only what matters to them. */
export function track(over: Partial<Track> = {}): Track {
  return {
    id: "t1",
    title: "Canción",
    artist: "Artista",
    album: "Disco",
    year: null,
    genre: null,
    duration_secs: 200,
    file_path: "/música/Artista/Disco/01.flac",
    cover_path: null,
    bitrate: null,
    format: "flac",
    created_at: "2024-01-01T00:00:00Z",
    ...over,
  };
}
