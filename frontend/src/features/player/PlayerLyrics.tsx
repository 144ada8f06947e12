// The lyrics of whatever the player is playing, with the next tracks of the queue fetched ahead: the "Letra"
// page and the panel of the now-playing view.
import { useCallback, useRef } from "react";
import { Icon } from "../../shared/ui";
import type { AppRoute } from "../../shared/extensions";
import { LYRICS_PREFETCH_AHEAD, LyricsView } from "../lyrics";
import { positionAt } from "./controller";
import { useOptionalPlayer } from "./PlayerProvider";

export function PlayerLyrics() {
  const p = useOptionalPlayer();
  const held = useRef(p);
  held.current = p;
  const position = useCallback(() => (held.current ? positionAt(held.current, performance.now()) : 0), []);
  const nextIds = p ? p.queue.slice(p.index + 1, p.index + 1 + LYRICS_PREFETCH_AHEAD).map((t) => t.id) : [];
  const current = p?.current ?? null;
  return <LyricsView current={current} nextIds={nextIds} position={position} playing={p?.playing ?? false} seek={(s) => void p?.seek(s)} />;
}

export const lyricsRoute: AppRoute = { id: "letra", label: "Letra", icon: <Icon name="music" />, group: "principal", order: 30, component: PlayerLyrics };
