// The player as the views and the listeners see it: one immutable snapshot per change.
import type { Track } from "../../shared/tracks";
import type { RouteChoice } from "./ports";
import type { ContextType, Repeat } from "./queue";

export interface PlayerSnapshot {
  current: Track | null;
  queue: Track[];
  index: number;
  contextType: ContextType | null;
  playing: boolean;
  /** Position and duration as last taken; `positionAt` moves the position on between updates. */
  positionSecs: number;
  durationSecs: number;
  positionTakenAt: number;
  volume: number;
  muted: boolean;
  shuffle: boolean;
  repeat: Repeat;
  route: RouteChoice | null;
  crossfading: boolean;
  error: string | null;
  notice: string | null;
  /** The genre or artist held back from the shuffle, while it is. */
  heldBack: string | null;
  /** Stopped by the listener (the desktop's Stop): nothing plays and the position is back at the start. */
  stopped: boolean;
}

export function positionAt(s: PlayerSnapshot, now: number): number {
  if (!s.playing) return s.positionSecs;
  const p = s.positionSecs + Math.max(0, now - s.positionTakenAt) / 1000;
  return s.durationSecs > 0 ? Math.min(s.durationSecs, p) : p;
}
