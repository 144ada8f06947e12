// A short list of tracks (an album, an artist, a playlist, a health list): all rows drawn, Enter plays.
import type { KeyboardEvent, ReactNode } from "react";
import type { Track } from "./api";
import { QualityBadges } from "../quality/QualityBadges";
import { Cover } from "./Cover";
import { formatTime, usePlayer } from "../player/PlayerProvider";

export interface TrackTableProps {
  tracks: Track[];
  label: string;
  testId?: string;
  onSelect?(track: Track): void;
  /** Controls at the end of each row (remove, move). */
  actions?(track: Track, index: number): ReactNode;
}

export function TrackTable({ tracks, label, testId, onSelect, actions }: TrackTableProps) {
  const player = usePlayer();
  const onKey = (e: KeyboardEvent<HTMLTableRowElement>, t: Track) => {
    if (e.key === "Enter" && e.target === e.currentTarget) {
      e.preventDefault();
      void player.play(t);
    }
  };
  if (tracks.length === 0) return <p className="lib-empty">Sin pistas.</p>;
  return (
    <table className="lib-table" aria-label={label} data-testid={testId}>
      <thead>
        <tr>
          <th scope="col" aria-label="Portada" />
          <th scope="col">Título</th>
          <th scope="col">Artista</th>
          <th scope="col">Álbum</th>
          <th scope="col">Duración</th>
          <th scope="col">Calidad</th>
          {actions && <th scope="col">Acciones</th>}
        </tr>
      </thead>
      <tbody>
        {tracks.map((t, i) => (
          <tr
            key={`${t.id}-${i}`}
            tabIndex={0}
            data-track-id={t.id}
            onKeyDown={(e) => onKey(e, t)}
            onClick={() => onSelect?.(t)}
            onDoubleClick={() => void player.play(t)}
            className={t.file_missing ? "is-missing" : undefined}
          >
            <td className="lib-row-cover">
              <Cover trackId={t.id} coverPath={t.cover_path} label={t.album ?? t.title} size={28} testId="row-cover" />
            </td>
            <td className="lib-row-title">
              {t.track_number != null && (
                <span className="lib-row-number" data-testid="row-track-number">
                  {t.disc_number != null && t.disc_number > 1 ? `${t.disc_number}-` : ""}
                  {t.track_number}.{" "}
                </span>
              )}
              {t.track_number != null ? <span>{t.title}</span> : t.title}
            </td>
            <td>{t.artist ?? ""}</td>
            <td>{t.album ?? ""}</td>
            <td>{formatTime(t.duration_secs)}</td>
            <td>
              <QualityBadges track={t} />
            </td>
            {actions && <td className="lib-row-actions">{actions(t, i)}</td>}
          </tr>
        ))}
      </tbody>
    </table>
  );
}
