// What the listening brain hears of the player: a play as it starts, a skip when the listener steps
// forward, a seek when the listener moves the position. The back-end decides what counts (early
// skips, jumps out of the opening); the page reports every one and never waits for the answer.
import type { Track } from "../../shared/tracks";

export type BrainEvent =
  | { kind: "play"; track_id: string; artist: string; album: string; genre: string | null; at: string }
  | { kind: "skip"; track_id: string; artist: string; album: string; position_secs: number; duration_secs: number | null }
  | { kind: "seek"; track_id: string; artist: string; album: string; from_secs: number; to_secs: number };

declare module "../../shell/commands" {
  interface Commands {
    emit_brain_event_cmd: { args: { event: BrainEvent }; result: null };
  }
}

// The artist and album as the page shows them.
function names(track: Track) {
  return { track_id: track.id, artist: track.artist ?? "", album: track.album ?? "" };
}

const finite = (v: number) => (Number.isFinite(v) ? v : 0);

/** A play that started at `atMs` (epoch milliseconds). */
export function playEvent(track: Track, atMs: number): BrainEvent {
  const genre = (track.genre ?? "").trim();
  return { kind: "play", ...names(track), genre: genre === "" ? null : genre, at: new Date(atMs).toISOString() };
}

/** A step forward by hand after `positionSecs` of a track of `durationSecs` (none when unknown). */
export function skipEvent(track: Track, positionSecs: number, durationSecs: number): BrainEvent {
  return {
    kind: "skip",
    ...names(track),
    position_secs: Math.max(0, finite(positionSecs)),
    duration_secs: durationSecs > 0 && Number.isFinite(durationSecs) ? durationSecs : null,
  };
}

/** A move of the position by hand. */
export function seekEvent(track: Track, fromSecs: number, toSecs: number): BrainEvent {
  return { kind: "seek", ...names(track), from_secs: Math.max(0, finite(fromSecs)), to_secs: Math.max(0, finite(toSecs)) };
}
