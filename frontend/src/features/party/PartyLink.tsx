import { useEffect, useRef, useState } from "react";
import { invoke, listen } from "../../shell/client";
import { useOptionalPlayer, positionAt } from "../player";
import { PARTY_STATUS_EVENT, type PartyStatusEvent } from "./api";
import { PARTY_COMMAND_EVENT, partySnapshot, publicationKey, runPartyCommand, type PartyCommand, type RemotePlayer } from "./remote";

// The host publishes four times a second while a party runs.
const PUBLISH_EVERY_MS = 250;

/** Keeps the party in step with the player: guests' commands move it, its state goes out to them. */
export function PartyLink() {
  const player = useOptionalPlayer();
  const [running, setRunning] = useState(false);
  const playerRef = useRef(player);
  playerRef.current = player;

  useEffect(() => {
    void invoke("get_party_info").then((i) => setRunning(i.running), () => {});
    return listen<PartyStatusEvent>(PARTY_STATUS_EVENT, (e) => setRunning(e.running));
  }, []);

  useEffect(
    () =>
      listen<PartyCommand>(PARTY_COMMAND_EVENT, (command) => {
        const p = playerRef.current;
        if (!p) return;
        const remote: RemotePlayer = {
          snapshot: () => p.controller.getSnapshot(),
          togglePlay: () => p.togglePlay(),
          next: () => p.next(),
          previous: () => p.previous(),
          seek: (secs) => p.seek(secs),
          setVolume: (v) => p.setVolume(v),
          jump: (i) => p.jump(i),
          playNext: (t) => p.playNext(t),
          lookup: async (id) => (await invoke("get_tracks_by_ids", { ids: [id] }))[0] ?? null,
          toggleFavorite: async () => {
            const id = p.current?.id;
            if (id) await invoke("toggle_pin", { trackId: id });
          },
        };
        void runPartyCommand(remote, command).catch(() => {});
      }),
    [],
  );

  useEffect(() => {
    if (!running) return;
    let last = "";
    const timer = window.setInterval(() => {
      const p = playerRef.current;
      if (!p || document.visibilityState === "hidden") return;
      const s = p.controller.getSnapshot();
      const snapshot = partySnapshot(s, positionAt(s, performance.now()));
      const key = publicationKey(snapshot);
      if (key === last) return;
      last = key;
      void invoke("party_publish_state", { snapshot }).catch(() => {});
    }, PUBLISH_EVERY_MS);
    return () => window.clearInterval(timer);
  }, [running]);

  return null;
}
