// Playlists: create, open, reorder and remove tracks, delete (asked first). Tracks are added from the track panel.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { invoke } from "../../shell/client";
import { describeError, useNotices } from "../../shared/notices";
import { Button, IconButton, LoadingState, TextInput } from "../../shared/ui";
import type { Playlist, Track } from "./api";
import { CoverArt, CoverEditor } from "../covers";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { TrackList } from "./TrackList";
import { ListPlayButtons } from "../player";
import { isPrivatePlaylistLocked, useVaultTurn } from "../vault";
import { SendToProfile } from "../profiles";

// Room at the end of each row for its three buttons (move up, move down, remove).
const PLAYLIST_ACTIONS_WIDTH = 108;

/** The playlist's order with the track at `index` moved one place; null at either end. */
export function movedOrder(ids: string[], index: number, delta: -1 | 1): string[] | null {
  const to = index + delta;
  if (index < 0 || index >= ids.length || to < 0 || to >= ids.length) return null;
  const out = [...ids];
  [out[index], out[to]] = [out[to]!, out[index]!];
  return out;
}

export function PlaylistsView({ onSelectTrack, onListsChanged }: { onSelectTrack(t: Track): void; onListsChanged?(): void }) {
  const notices = useNotices();
  const [lists, setLists] = useState<Playlist[] | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);
  const [tracks, setTracks] = useState<Track[] | null>(null);
  // Why the open list's tracks are not shown (a private list while the vault is locked, a failure).
  const [refusal, setRefusal] = useState<string | null>(null);
  const vaultTurn = useVaultTurn();
  const [name, setName] = useState("");
  const [confirm, setConfirm] = useState<Playlist | null>(null);

  const reload = useCallback(() => {
    invoke("get_playlists").then(setLists, (err: unknown) => notices.reportError(err, "No se pudieron cargar las listas"));
  }, [notices]);
  // Locking or unlocking the vault changes what every list holds.
  useEffect(reload, [reload, vaultTurn]);

  const open = lists?.find((p) => p.id === openId) ?? null;
  const loadTracks = useCallback(
    (id: string) => {
      invoke("get_playlist_tracks", { playlistId: id }).then(
        (list) => {
          setRefusal(null);
          setTracks(list);
        },
        (err: unknown) => {
          const text = describeError(err);
          // The vault's answer is the list's state, said in its place; anything else is a failure as well.
          if (!isPrivatePlaylistLocked(text)) notices.reportError(err, "No se pudo abrir la lista");
          setRefusal(text);
          setTracks([]);
        },
      );
    },
    [notices],
  );
  useEffect(() => {
    setTracks(null);
    setRefusal(null);
    if (openId) loadTracks(openId);
  }, [openId, loadTracks, vaultTurn]);

  const replace = (p: Playlist) => {
    setLists((ls) => ls?.map((x) => (x.id === p.id ? p : x)) ?? ls);
    loadTracks(p.id);
  };

  const create = async (e: FormEvent) => {
    e.preventDefault();
    try {
      const p = await invoke("create_playlist", { input: { name } });
      setName("");
      setLists((ls) => [p, ...(ls ?? [])]);
      setOpenId(p.id);
      onListsChanged?.();
    } catch (err) {
      notices.reportError(err, "No se pudo crear la lista");
    }
  };

  const reorder = async (index: number, delta: -1 | 1) => {
    if (!open || !tracks) return;
    const order = movedOrder(
      tracks.map((t) => t.id),
      index,
      delta,
    );
    if (!order) return;
    try {
      replace(await invoke("reorder_playlist_tracks", { playlistId: open.id, trackIds: order }));
    } catch (err) {
      notices.reportError(err, "No se pudo reordenar la lista");
    }
  };

  const remove = async (t: Track) => {
    if (!open) return;
    try {
      replace(await invoke("remove_track_from_playlist", { playlistId: open.id, trackId: t.id }));
    } catch (err) {
      notices.reportError(err, "No se pudo quitar la pista");
    }
  };

  const destroy = async (p: Playlist) => {
    try {
      await invoke("delete_playlist", { playlistId: p.id });
      setConfirm(null);
      setOpenId(null);
      reload();
      onListsChanged?.();
    } catch (err) {
      notices.reportError(err, "No se pudo eliminar la lista");
    }
  };

  return (
    <section className="lib-playlists" aria-label="Listas de reproducción">
      <div className="pl-side">
        <form onSubmit={create} className="pl-create" aria-label="Nueva lista">
          <TextInput placeholder="Nombre de la lista" aria-label="Nombre de la nueva lista" value={name} onChange={(e) => setName(e.target.value)} />
          <Button type="submit" icon="plus" disabled={!name.trim()}>
            Crear
          </Button>
        </form>
        {!lists ? (
          <LoadingState compact />
        ) : (
          <ul className="pl-list" aria-label="Listas" data-testid="playlist-list">
            {lists.map((p) => (
              <li key={p.id}>
                <button
                  type="button"
                  className={`pl-item${p.id === openId ? " is-active" : ""}`}
                  aria-current={p.id === openId}
                  onClick={() => setOpenId(p.id)}
                  data-playlist-id={p.id}
                >
                  <CoverArt source={{ kind: "ref", reference: p.cover_path }} label={p.name} size={28} testId="playlist-tile-cover" />
                  <span className="pl-name">{p.name}</span> <span className="pl-n">{p.track_ids.length}</span>
                </button>
              </li>
            ))}
            {lists.length === 0 && <li className="lib-empty">Todavía no hay listas.</li>}
          </ul>
        )}
      </div>
      <div className="pl-main">
        {open ? (
          <>
            <div className="lib-toolbar pl-head" data-testid="playlist-header">
              <CoverEditor
                target={{ kind: "playlist", playlist: open }}
                onSaved={(p) => setLists((ls) => ls?.map((x) => (x.id === open.id ? (p as Playlist) : x)) ?? ls)}
                testId="playlist-cover"
              >
                <CoverArt source={{ kind: "ref", reference: open.cover_path }} label={open.name} size={96} testId="playlist-header-cover" />
              </CoverEditor>
              <h2 className="lib-detail-title">{open.name}</h2>
              <ListPlayButtons tracks={tracks} testId="playlist" />
              <Button icon="trash" variant="danger" onClick={() => setConfirm(open)}>
                Eliminar lista
              </Button>
            </div>
            <SendToProfile key={open.id} kind="playlist" id={open.id} />
            {refusal !== null ? (
              <p className="lib-empty" role="status" data-testid="playlist-refused">
                {refusal}
                {isPrivatePlaylistLocked(refusal) && ". Desbloquea el Vault para ver sus pistas."}
              </p>
            ) : tracks ? (
              <TrackList
                tracks={tracks}
                label={`Pistas de ${open.name}`}
                testId="playlist-tracks"
                onSelect={onSelectTrack}
                onMove={(i, d) => void reorder(i, d)}
                actionsWidth={PLAYLIST_ACTIONS_WIDTH}
                actions={(t, i) => (
                  <>
                    <IconButton icon="up" label={`Subir ${t.title}`} disabled={i === 0} onClick={() => void reorder(i, -1)} />
                    <IconButton icon="down" label={`Bajar ${t.title}`} disabled={i === tracks.length - 1} onClick={() => void reorder(i, 1)} />
                    <IconButton icon="x" label={`Quitar ${t.title}`} onClick={() => void remove(t)} />
                  </>
                )}
              />
            ) : (
              <LoadingState compact />
            )}
          </>
        ) : (
          <p className="lib-empty">Elige una lista o crea una nueva.</p>
        )}
      </div>
      {confirm && (
        <ConfirmDialog
          title="¿Eliminar la lista?"
          confirmLabel="Eliminar"
          testId="confirm-delete-playlist"
          danger
          onCancel={() => setConfirm(null)}
          onConfirm={() => void destroy(confirm)}
        >
          <p>«{confirm.name}» se eliminará. Las pistas siguen en la biblioteca.</p>
        </ConfirmDialog>
      )}
    </section>
  );
}
