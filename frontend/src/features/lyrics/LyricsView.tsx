// The "Letra" page's body: the lyrics of the track that plays, and the lyrics of the next tracks fetched
// ahead. What plays and where it is come from the caller (the player), so lyrics knows nothing of the queue.
import { useEffect } from "react";
import { invoke } from "../../shell/client";
import { EmptyState } from "../../shared/ui";
import { LyricsPanel } from "./LyricsPanel";

/** How many of the next tracks get their lyrics fetched ahead. */
export const LYRICS_PREFETCH_AHEAD = 2;

export interface LyricsViewProps {
  /** The track that plays, or null when nothing does. */
  current: { id: string; title: string } | null;
  /** The ids of the next tracks, at most LYRICS_PREFETCH_AHEAD of them. */
  nextIds: string[];
  /** The playback position now (seconds). */
  position(): number;
  playing: boolean;
  seek(secs: number): void;
}

export function LyricsView({ current, nextIds, position, playing, seek }: LyricsViewProps) {
  const nextKey = nextIds.join("\n");

  useEffect(() => {
    if (!nextKey) return;
    invoke("prefetch_track_lyrics_cmd", { trackIds: nextKey.split("\n") }).catch(() => {});
  }, [nextKey]);

  if (!current)
    return (
      <EmptyState icon="music" title="Nada suena ahora">
        La letra aparece aquí cuando suena una pista.
      </EmptyState>
    );
  return <LyricsPanel key={current.id} trackId={current.id} title={current.title} position={position} playing={playing} seek={seek} />;
}
