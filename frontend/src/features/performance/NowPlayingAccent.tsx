import { useEffect } from "react";
import { invoke } from "../../shell/client";
import { useOptionalPlayer } from "../player/PlayerProvider";
import { accentOf, nextQueued } from "./profile";

const ignore = () => undefined;

/** Now playing takes its accent from the cover palette; the next queued track gets its levels ahead. */
export function NowPlayingAccent() {
  const player = useOptionalPlayer();
  const currentId = player?.current?.id ?? null;
  const nextId = player ? (nextQueued(player.queue, player.index)?.id ?? null) : null;

  useEffect(() => {
    const root = document.documentElement;
    if (!currentId) {
      root.style.removeProperty("--vornix-now-playing-accent");
      return;
    }
    let live = true;
    invoke("get_track_precompute_cmd", { trackId: currentId }).then((row) => {
      const accent = accentOf(row?.cover_palette ?? null);
      if (!live) return;
      if (accent) root.style.setProperty("--vornix-now-playing-accent", accent);
      else root.style.removeProperty("--vornix-now-playing-accent");
    }, ignore);
    return () => {
      live = false;
    };
  }, [currentId]);

  useEffect(() => {
    if (nextId) invoke("ensure_track_audio_precompute_cmd", { trackId: nextId }).catch(ignore);
  }, [nextId]);

  return null;
}
