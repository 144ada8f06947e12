// What the sentinel asks of the rest of the page while the frame is shown: it starts after the first view,
// a deleted track leaves the player's queue (and the player moves on when it was playing), the party's host
// hears that a track is unavailable, and the repair notices show.
import { useEffect } from "react";
import { invoke, listen } from "../../shell/client";
import { useNotices } from "../../shared/notices";
import { useOptionalPlayer, type PlayerController } from "../player";
import {
  SENTINEL_REPAIR_EVENT,
  TRACK_DELETED_EVENT,
  TRACK_UNAVAILABLE_EVENT,
  TRACKS_DELETED_EVENT,
  type PartyTrackUnavailable,
  type RepairNotice,
  type TrackDeletedEvent,
  type TracksDeletedEvent,
} from "./api";

/** Drops every queued copy of the track; when it is the current one the player moves on first. */
export async function dropDeletedTrack(controller: PlayerController, trackId: string): Promise<void> {
  // The back-end also sends "party-command" next for a playing track; whoever handles that first moves
  // on, so the current track is checked again here rather than skipped twice.
  if (controller.getSnapshot().current?.id === trackId) await controller.next();
  const { queue } = controller.getSnapshot();
  for (let i = queue.length - 1; i >= 0; i--) if (queue[i]?.id === trackId) controller.remove(i);
}

/** The same for many tracks at once, in one pass over the queue; the player moves on past every one of them. */
export async function dropDeletedTracks(controller: PlayerController, trackIds: readonly string[]): Promise<void> {
  const gone = new Set(trackIds);
  for (let moves = controller.getSnapshot().queue.length; moves > 0; moves--) {
    const current = controller.getSnapshot().current?.id;
    if (current === undefined || !gone.has(current)) break;
    await controller.next();
    if (controller.getSnapshot().current?.id === current) break; // nowhere to move on to
  }
  const { queue } = controller.getSnapshot();
  for (let i = queue.length - 1; i >= 0; i--) {
    const id = queue[i]?.id;
    if (id !== undefined && gone.has(id)) controller.remove(i);
  }
}

export function SentinelWiring() {
  const player = useOptionalPlayer();
  const controller = player?.controller ?? null;
  const { notify } = useNotices();

  useEffect(() => {
    invoke("ensure_sentinel_started_cmd").catch(() => undefined);
  }, []);

  useEffect(() => {
    if (!controller) return;
    const offOne = listen<TrackDeletedEvent>(TRACK_DELETED_EVENT, (e) => void dropDeletedTrack(controller, e.trackId));
    const offMany = listen<TracksDeletedEvent>(TRACKS_DELETED_EVENT, (e) =>
      void dropDeletedTracks(controller, e.tracks.map((t) => t.trackId)),
    );
    return () => {
      offOne();
      offMany();
    };
  }, [controller]);

  useEffect(
    () =>
      listen<PartyTrackUnavailable>(TRACK_UNAVAILABLE_EVENT, (e) =>
        notify({ kind: "warning", title: "Pista no disponible", message: e.messageEs }),
      ),
    [notify],
  );

  useEffect(
    () =>
      listen<RepairNotice>(SENTINEL_REPAIR_EVENT, (n) =>
        notify({ kind: "warning", title: "Reparación de la biblioteca", message: n.messageEs || `${n.database}: ${n.action}`, timeout: 0 }),
      ),
    [notify],
  );

  return null;
}
