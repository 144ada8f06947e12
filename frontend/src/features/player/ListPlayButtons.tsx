// "Reproducir" and "Aleatorio" for a whole list where a list is shown (tracks, an album, an artist, a
// playlist): the list in its own order from its first track, or the whole list shuffled.
import { useState } from "react";
import { useNotices } from "../../shared/notices";
import { Button } from "../../shared/ui";
import type { Track } from "../../shared/tracks";
import { usePlayer, type ListContext } from "./PlayerProvider";

export interface ListPlayButtonsProps {
  /** The list, or how to read it when asked (a long list read page by page). */
  tracks: Track[] | null | (() => Promise<Track[]>);
  testId: string;
  /** Without "Reproducir" (where a list's own order is not a listening order). */
  shuffleOnly?: boolean;
  /** The place the list is (an album, an artist): the queue's context. */
  context?: ListContext;
}

export function ListPlayButtons({ tracks, testId, shuffleOnly, context }: ListPlayButtonsProps) {
  const player = usePlayer();
  const notices = useNotices();
  const [busy, setBusy] = useState(false);
  const run = async (shuffled: boolean) => {
    setBusy(true);
    try {
      const list = typeof tracks === "function" ? await tracks() : (tracks ?? []);
      if (list.length === 0) return;
      if (shuffled) await player.playShuffled(list, context);
      else await player.play(list[0]!, list, context);
    } catch (err) {
      notices.reportError(err, "No se pudo reproducir la lista");
    } finally {
      setBusy(false);
    }
  };
  const empty = Array.isArray(tracks) ? tracks.length === 0 : tracks === null;
  return (
    <>
      {!shuffleOnly && (
        <Button size="sm" icon="play" disabled={empty} busy={busy} onClick={() => void run(false)} data-testid={`${testId}-play`}>
          Reproducir
        </Button>
      )}
      <Button
        size="sm"
        icon="shuffle"
        disabled={empty}
        busy={busy}
        onClick={() => void run(true)}
        title="Reproduce toda la lista en orden aleatorio, sin repetir una pista hasta que hayan sonado todas"
        data-testid={`${testId}-shuffle`}
      >
        Aleatorio
      </Button>
    </>
  );
}
