import { useEffect } from "react";
import { invoke } from "../../shell/client";
import { measure } from "../appearance";
import { coverFileUrl, resolveCover, trackCoverReference, trackHasCover } from "../covers";
import { useOptionalPlayer } from "../player";
import { coverAccent, nextQueued, type PaletteSources } from "./profile";

const ignore = () => undefined;

async function coverPalette(trackId: string, coverPath: string | null | undefined): Promise<string[]> {
  if (!trackHasCover(trackId, coverPath)) return [];
  const path = await resolveCover(trackCoverReference(trackId));
  const url = path ? coverFileUrl(path) : null;
  if (!url) return [];
  const res = await fetch(url);
  if (!res.ok) return [];
  return (await measure(new Uint8Array(await res.arrayBuffer()))).palette;
}

/** Now playing takes its accent from the cover palette; the next queued track gets its levels ahead. */
export function NowPlayingAccent() {
  const player = useOptionalPlayer();
  const currentId = player?.current?.id ?? null;
  const coverPath = player?.current?.cover_path ?? null;
  const nextId = player ? (nextQueued(player.queue, player.index)?.id ?? null) : null;

  useEffect(() => {
    const root = document.documentElement;
    if (!currentId) {
      root.style.removeProperty("--vornix-now-playing-accent");
      return;
    }
    let live = true;
    const sources: PaletteSources = {
      stored: async (id) => (await invoke("get_track_precompute_cmd", { trackId: id }))?.cover_palette ?? null,
      measured: (id) => coverPalette(id, coverPath),
      save: (id, palette) => invoke("save_track_precompute_cmd", { trackId: id, coverPalette: palette }),
    };
    void coverAccent(currentId, sources).then((accent) => {
      if (!live) return;
      if (accent) root.style.setProperty("--vornix-now-playing-accent", accent);
      else root.style.removeProperty("--vornix-now-playing-accent");
    });
    return () => {
      live = false;
    };
  }, [currentId, coverPath]);

  useEffect(() => {
    if (nextId) invoke("ensure_track_audio_precompute_cmd", { trackId: nextId }).catch(ignore);
  }, [nextId]);

  return null;
}
