// Small track records and replayed random numbers for the player's tests.
import type { Track } from "../../shared/tracks";
import { installFakeShell, type FakeHandlers } from "../../test/fakeShell";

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

/** A back-end that plays through the native engine and remembers nothing; `extra` adds or replaces answers. */
export function playerBackend(extra: FakeHandlers = {}) {
  return installFakeShell({
    get_playback_state: () => ({ track_id: null, position_secs: 0, queue: [], shuffle: false, repeat: "off", is_playing: false }),
    get_oxe_status_cmd: () => ({ active: false, position_secs: 0, duration_secs: 0, crossfading: false, gain_linear: 0 }),
    oxe_play_track_cmd: () => null,
    oxe_stop_cmd: () => null,
    record_play: () => null,
    start_listen_session: () => 1,
    update_listen_session: () => null,
    save_playback_state: () => null,
    update_tray_now_playing: () => null,
    get_tracks_by_album: () => [],
    get_tracks_by_artist: () => [],
    ...extra,
  });
}
