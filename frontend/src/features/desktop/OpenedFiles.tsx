// Mounted once in the frame: files handed to the program play. One file plays now; several are queued in the
// order handed and the first plays. The batches wait in the back-end until taken, so those of a start that
// ended its import before this page listened are taken when it mounts.
import { useEffect, useRef } from "react";
import { useNotices, type NoticeInput } from "../../shared/notices";
import { invoke, listen } from "../../shell/client";
import type { Track } from "../../shared/tracks";
import { useOptionalPlayer } from "../player";
import { FILES_OPENED_EVENT, type OpenedBatch } from "./api";

// The most ids one get_tracks_by_ids call takes.
const IDS_PER_CALL = 500;
// Files left out named in the notice; the rest are counted.
const SKIPPED_NAMED = 3;
// Long enough to be read by someone who just switched from the file manager.
const NOTICE_MS = 10_000;

async function tracksInOrder(ids: string[]): Promise<Track[]> {
  const found = new Map<string, Track>();
  for (let i = 0; i < ids.length; i += IDS_PER_CALL) {
    for (const t of await invoke("get_tracks_by_ids", { ids: ids.slice(i, i + IDS_PER_CALL) })) found.set(t.id, t);
  }
  return ids.flatMap((id) => found.get(id) ?? []);
}

const fileName = (path: string) => path.split("/").filter(Boolean).pop() ?? path;

/** What the notice says of an opening: what plays and what was left out. */
export function openedNotice(tracks: Track[], batch: OpenedBatch): NoticeInput {
  if (batch.error) return { kind: "error", title: "No se pudieron abrir los archivos", message: batch.error, timeout: NOTICE_MS };
  const left = batch.skippedFiles.slice(0, SKIPPED_NAMED).map((f) => `${fileName(f.path)}: ${f.reason}`);
  const more = Math.max(0, batch.skipped - left.length);
  if (more > 0) left.push(more === 1 ? "y 1 archivo más" : `y ${more} archivos más`);
  const message = left.length ? `No se abrió ${left.join("; ")}` : undefined;
  const first = tracks[0];
  if (!first) return { kind: "warning", title: "No se abrió ninguna pista", timeout: NOTICE_MS, ...(message ? { message } : {}) };
  const title = tracks.length === 1 ? `Suena «${first.title}»` : `${tracks.length} pistas en la cola; suena «${first.title}»`;
  return { kind: left.length ? "warning" : "success", title, timeout: NOTICE_MS, ...(message ? { message } : {}) };
}

export function OpenedFiles() {
  const player = useOptionalPlayer();
  const notices = useNotices();
  const playerRef = useRef(player);
  playerRef.current = player;

  useEffect(() => {
    // One take at a time, so that two events never play the same batch twice or out of order.
    let turn = Promise.resolve();
    const take = () => {
      turn = turn
        .then(async () => {
          for (const batch of await invoke("take_opened_files_cmd")) {
            const tracks = await tracksInOrder(batch.trackIds);
            const first = tracks[0];
            const p = playerRef.current;
            if (first && p) await p.play(first, tracks);
            notices.notify(openedNotice(tracks, batch));
          }
        })
        .catch((err) => notices.reportError(err, "No se pudieron abrir los archivos"));
    };
    const off = listen(FILES_OPENED_EVENT, take);
    take();
    return off;
  }, [notices]);

  return null;
}
