// The listener's edits of the queue and the queue read back from the saved player. Pure: each gives the new
// queue and the position of the track that plays, or null when nothing changes.
import type { Track } from "../../shared/tracks";
import type { PlaybackState } from "./api";
import type { Repeat } from "./queue";

export interface Placed {
  queue: Track[];
  index: number;
}

/** Takes out the entry at `index`; the playing entry (`at`) stays. */
export function removeEntry(queue: Track[], at: number, index: number): Placed | null {
  if (index < 0 || index >= queue.length || index === at) return null;
  return { queue: queue.filter((_, i) => i !== index), index: index < at ? at - 1 : at };
}

/** Puts the track right after the playing entry, taking it out of any other place in the queue. */
export function insertNext(queue: Track[], at: number, track: Track): Placed {
  const rest = queue.filter((t, i) => i === at || t.id !== track.id);
  const here = rest.findIndex((t) => t.id === queue[at]?.id);
  rest.splice(here + 1, 0, track);
  return { queue: rest, index: here };
}

/** Puts the track at the end, unless the queue holds it already (besides the playing entry). */
export function appendEntry(queue: Track[], at: number, track: Track): Placed | null {
  if (queue.some((t, i) => t.id === track.id && i !== at)) return null;
  return { queue: [...queue, track], index: at };
}

const REPEATS: Repeat[] = ["off", "all", "one"];

export function repeatOf(text: string | null | undefined): Repeat {
  return REPEATS.includes(text as Repeat) ? (text as Repeat) : "off";
}

/**
 * The saved queue with the tracks that could be read (`tracks`, by id), and the saved current track in it
 * (put first when the saved queue lost it); none when the current track cannot be read.
 */
export function restoredQueue(saved: PlaybackState, tracks: Track[]): (Placed & { current: Track }) | null {
  const byId = new Map(tracks.map((t) => [t.id, t]));
  const queue = (saved.queue ?? []).map((id) => byId.get(id)).filter((t): t is Track => !!t);
  const current = saved.track_id ? byId.get(saved.track_id) : undefined;
  if (!current) return null;
  const index = queue.findIndex((t) => t.id === current.id);
  return index < 0 ? { queue: [current, ...queue], index: 0, current } : { queue, index, current };
}

/** The ids to read back for a saved player: its queue and its current track, once each. */
export function savedIds(saved: PlaybackState): string[] {
  return [...new Set([...(saved.queue ?? []), ...(saved.track_id ? [saved.track_id] : [])])];
}
