// The "Letra" page: the lyrics of whatever the player is playing, and the lyrics of the next tracks of the
// queue fetched ahead.
import { useCallback, useEffect, useRef } from "react";
import { invoke } from "../../shell/client";
import { EmptyState } from "../../shared/ui";
import { positionAt, useOptionalPlayer } from "../player";
import { LyricsPanel } from "./LyricsPanel";

const PREFETCH_AHEAD = 2;

export function LyricsView() {
  const p = useOptionalPlayer();
  const held = useRef(p);
  held.current = p;
  const current = p?.current ?? null;
  const position = useCallback(() => (held.current ? positionAt(held.current, performance.now()) : 0), []);
  const nextIds = p ? p.queue.slice(p.index + 1, p.index + 1 + PREFETCH_AHEAD).map((t) => t.id) : [];
  const nextKey = nextIds.join("\n");

  useEffect(() => {
    if (!nextKey) return;
    invoke("prefetch_track_lyrics_cmd", { trackIds: nextKey.split("\n") }).catch(() => {});
  }, [nextKey]);

  if (!p || !current)
    return (
      <EmptyState icon="music" title="Nada suena ahora">
        La letra aparece aquí cuando suena una pista.
      </EmptyState>
    );
  return <LyricsPanel key={current.id} trackId={current.id} title={current.title} position={position} playing={p.playing} seek={(s) => void p.seek(s)} />;
}
