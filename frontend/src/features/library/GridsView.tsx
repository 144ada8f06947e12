// Albums and artists as paged grids of covers; choosing one shows its tracks.
import { useEffect, useState } from "react";
import { invoke } from "../../shell/client";
import { describeError, useNotices } from "../../shared/notices";
import { Button, ErrorState, LoadingState } from "../../shared/ui";
import type { AlbumSummary, ArtistSummary, Track } from "./api";
import { Cover } from "../covers";
import { TrackList } from "./TrackList";
import { ListPlayButtons, type ListContext } from "../player";

export const GRID_PAGE = 48;

type Kind = "albums" | "artists";
type Summary = AlbumSummary | ArtistSummary;

function titleOf(s: Summary): string {
  return "album" in s ? s.album || "Álbum desconocido" : s.artist;
}

export function GridsView({ kind, onSelectTrack }: { kind: Kind; onSelectTrack(t: Track): void }) {
  const notices = useNotices();
  const [offset, setOffset] = useState(0);
  const [items, setItems] = useState<Summary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<Summary | null>(null);
  const [tracks, setTracks] = useState<Track[] | null>(null);
  const [pinned, setPinned] = useState<boolean | null>(null);

  useEffect(() => {
    let alive = true;
    setItems(null);
    setError(null);
    const args = { offset, limit: GRID_PAGE };
    const load: Promise<Summary[]> = kind === "albums" ? invoke("get_album_summaries", args) : invoke("get_artist_summaries", args);
    load.then(
      (list) => alive && setItems(list),
      (err: unknown) => alive && setError(describeError(err)),
    );
    return () => {
      alive = false;
    };
  }, [kind, offset]);

  // The pinned albums stand before the first page; pinning or unpinning one brings the row up to date.
  const [pinnedAlbums, setPinnedAlbums] = useState<AlbumSummary[]>([]);
  const [pinsSeen, setPinsSeen] = useState(0);
  useEffect(() => {
    if (kind !== "albums") return;
    let alive = true;
    invoke("get_pinned_albums").then(
      (list) => alive && setPinnedAlbums(list),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [kind, pinsSeen]);

  useEffect(() => {
    setTracks(null);
    setPinned(null);
    if (!open) return;
    let alive = true;
    const load =
      "album" in open ? invoke("get_tracks_by_album", { artist: open.artist, album: open.album }) : invoke("get_tracks_by_artist", { artist: open.artist });
    load.then(
      (list) => alive && setTracks(list),
      (err: unknown) => notices.reportError(err, "No se pudieron cargar las pistas"),
    );
    if ("album" in open)
      invoke("is_album_pinned", { artist: open.artist, album: open.album }).then(
        (p) => alive && setPinned(p),
        () => {},
      );
    return () => {
      alive = false;
    };
  }, [open, notices]);

  const label = kind === "albums" ? "Álbumes" : "Artistas";
  if (open) {
    const context: ListContext = "album" in open ? { id: `album:${open.artist}:${open.album}`, type: "album" } : { id: `artist:${open.artist}`, type: "artist" };
    return (
      <section className="lib-detail" aria-label={`${"album" in open ? "Álbum" : "Artista"} ${titleOf(open)}`}>
        <div className="lib-toolbar">
          <Button icon="arrow" onClick={() => setOpen(null)} autoFocus>
            Volver a {label.toLowerCase()}
          </Button>
          <h2 className="lib-detail-title">{titleOf(open)}</h2>
          <ListPlayButtons tracks={tracks} testId="detail" context={context} />
          {"album" in open && pinned !== null && (
            <Button
              onClick={() =>
                invoke("toggle_pin_album", { artist: open.artist, album: open.album, coverPath: open.cover_path }).then(
                  (p) => {
                    setPinned(p);
                    setPinsSeen((n) => n + 1);
                  },
                  (err: unknown) => notices.reportError(err, "No se pudo fijar el álbum"),
                )
              }
            >
              {pinned ? "Desfijar álbum" : "Fijar álbum"}
            </Button>
          )}
        </div>
        {tracks ? <TrackList tracks={tracks} label={`Pistas de ${titleOf(open)}`} onSelect={onSelectTrack} context={context} /> : <LoadingState compact />}
      </section>
    );
  }

  const card = (s: Summary) => (
    <button type="button" className="lib-card" onClick={() => setOpen(s)}>
      <Cover trackId={s.cover_track_id} coverPath={s.cover_path} label={titleOf(s)} size={112} testId="grid-cover" />
      <span className="lib-card-title">{titleOf(s)}</span>
      <span className="lib-card-sub">
        {"album" in s ? `${s.artist} · ` : ""}
        {s.track_count} {s.track_count === 1 ? "pista" : "pistas"}
      </span>
    </button>
  );

  return (
    <section className="lib-grid-view" aria-label={label}>
      {kind === "albums" && offset === 0 && pinnedAlbums.length > 0 && (
        <>
          <h3 className="lib-grid-heading">Álbumes fijados</h3>
          <ul className="lib-grid" aria-label="Álbumes fijados" data-testid="pinned-albums">
            {pinnedAlbums.map((s) => (
              <li key={`${s.artist}\u0000${s.album}`}>{card(s)}</li>
            ))}
          </ul>
        </>
      )}
      <div className="lib-toolbar">
        <Button size="sm" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - GRID_PAGE))}>
          Anterior
        </Button>
        <span role="status">Página {offset / GRID_PAGE + 1}</span>
        <Button size="sm" disabled={!items || items.length < GRID_PAGE} onClick={() => setOffset(offset + GRID_PAGE)}>
          Siguiente
        </Button>
      </div>
      {error ? (
        <ErrorState message={error} compact />
      ) : !items ? (
        <LoadingState compact />
      ) : items.length === 0 ? (
        <p className="lib-empty">No hay {label.toLowerCase()}.</p>
      ) : (
        <ul className="lib-grid" aria-label={label} data-testid={`${kind}-grid`}>
          {items.map((s) => (
            <li key={`${s.artist}\u0000${"album" in s ? s.album : ""}`}>{card(s)}</li>
          ))}
        </ul>
      )}
    </section>
  );
}
