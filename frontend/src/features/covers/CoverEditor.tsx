// Giving a track or a playlist a cover: choose a picture (the window's chooser) or drop one on the cover.
// Every view drawing that cover shows the new one at once; a refusal shows the back-end's text.
import { useState, type DragEvent, type ReactNode } from "react";
import { invoke } from "../../shell/client";
import { describeError, useNotices } from "../../shared/notices";
import { Button } from "../../shared/ui";
import type { Playlist, Track } from "../../shared/tracks";
import { coverReplaced, resolveCover, trackCoverReference } from "./coverStore";
import { coverBytesError, pickCoverFile, readDroppedFile, readPickedFile } from "./imageBytes";
import "./covers.css";

export type CoverTarget = { kind: "track"; track: Track } | { kind: "playlist"; playlist: Playlist };

/** Sends the bytes and tells the store what changed; answers the updated record. */
export async function saveCover(target: CoverTarget, bytes: Uint8Array): Promise<Track | Playlist> {
  const refused = coverBytesError(bytes);
  if (refused) throw new Error(refused);
  const imageBytes = Array.from(bytes);
  if (target.kind === "track") {
    const id = target.track.id;
    const path = await invoke("save_track_cover", { trackId: id, imageBytes });
    const ref = trackCoverReference(id);
    coverReplaced({ paths: [path], refs: [ref], trackId: id, trackCoverPath: path });
    // The reference may resolve to another spelling of the same file (a link on the way).
    const resolved = await resolveCover(ref);
    if (resolved && resolved !== path) coverReplaced({ paths: [resolved] });
    return { ...target.track, cover_path: path };
  }
  const before = target.playlist.cover_path;
  const playlist = await invoke("save_playlist_cover", { playlistId: target.playlist.id, imageBytes });
  const refs = [before, playlist.cover_path].filter((r): r is string => !!r);
  coverReplaced({ paths: [], refs });
  const resolved = playlist.cover_path ? await resolveCover(playlist.cover_path) : null;
  coverReplaced({ paths: [resolved] });
  return playlist;
}

export interface CoverEditorProps {
  target: CoverTarget;
  /** The cover as it is drawn; it becomes the drop zone. */
  children: ReactNode;
  onSaved(record: Track | Playlist): void;
  testId?: string;
}

export function CoverEditor({ target, children, onSaved, testId = "cover-editor" }: CoverEditorProps) {
  const notices = useNotices();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [over, setOver] = useState(false);
  const name = target.kind === "track" ? target.track.title : target.playlist.name;

  const apply = async (read: () => Promise<Uint8Array | null>) => {
    setError(null);
    setBusy(true);
    try {
      const bytes = await read();
      if (!bytes) return;
      onSaved(await saveCover(target, bytes));
      notices.notify({ kind: "success", title: "Portada guardada" });
    } catch (err) {
      setError(describeError(err));
    } finally {
      setBusy(false);
    }
  };

  const choose = () =>
    void apply(async () => {
      const path = await pickCoverFile();
      return path ? readPickedFile(path) : null;
    });

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    const file = e.dataTransfer.files[0];
    if (file) void apply(() => readDroppedFile(file));
  };

  return (
    <div className="cover-editor" data-testid={testId}>
      <div
        className={`cover-drop${over ? " is-over" : ""}`}
        role="group"
        aria-label={`Portada de ${name}: suelta aquí una imagen`}
        aria-busy={busy || undefined}
        data-testid={`${testId}-drop`}
        onDragOver={(e) => {
          e.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={onDrop}
      >
        {children}
      </div>
      <Button size="sm" icon="image" busy={busy} onClick={choose} data-testid={`${testId}-pick`}>
        Cambiar portada…
      </Button>
      {error && (
        <p className="lib-warn cover-error" role="alert" data-testid={`${testId}-error`}>
          {error}
        </p>
      )}
    </div>
  );
}
