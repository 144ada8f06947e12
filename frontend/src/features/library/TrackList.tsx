// A list of tracks held in memory (an album, an artist, a playlist, a health list), painted like the library's
// own list and as tall as its rows up to the room it has. Click selects (and names the track to the view),
// double click or Enter plays the list from that track, in the list's own place (an album, an artist).
import { useMemo, useState, type ReactNode } from "react";
import type { Track } from "./api";
import { usePlayer, type ListContext } from "../player";
import { arrayRows, PaintedTrackList } from "./workers/PaintedTrackList";
import { useSameRowDoubleClick } from "./sameRowDoubleClick";

export interface TrackListProps {
  tracks: Track[];
  label: string;
  testId?: string;
  onSelect?(track: Track): void;
  /** Controls at the end of each row (move, remove), `actionsWidth` pixels wide. */
  actions?(track: Track, index: number): ReactNode;
  actionsWidth?: number;
  /** The list's own order: rows with a grip and their place; Alt+arrows move the selected one. */
  onMove?(index: number, delta: -1 | 1): void;
  /** The number on a row: the track's on its disc (an album) or its place in the list. */
  numbering?: "place" | "track";
  /** Where the list is (an album, an artist): a played row's queue is the list in that place. */
  context?: ListContext;
}

export function TrackList({ tracks, label, testId, onSelect, actions, actionsWidth, onMove, numbering = "track", context }: TrackListProps) {
  const player = usePlayer();
  const [selected, setSelected] = useState<number | null>(null);
  const rows = useMemo(() => arrayRows(tracks), [tracks]);
  const sameRow = useSameRowDoubleClick();
  if (tracks.length === 0) return <p className="lib-empty">Sin pistas.</p>;
  return (
    <div className="lib-list-guard" onDoubleClickCapture={sameRow}>
      <PaintedTrackList
        rows={rows}
        label={label}
        testId={testId}
        fit
        selected={selected !== null && selected < tracks.length ? selected : null}
        onSelect={(i, t) => {
          setSelected(i);
          if (t) onSelect?.(t);
        }}
        onActivate={(t) => void player.play(t, tracks, context)}
        onMove={
          onMove
            ? (i, d) => {
                onMove(i, d);
                setSelected(Math.min(Math.max(0, i + d), tracks.length - 1));
              }
            : undefined
        }
        reorderable={!!onMove}
        numbering={onMove ? "place" : numbering}
        actions={actions}
        actionsWidth={actionsWidth}
      />
    </div>
  );
}
