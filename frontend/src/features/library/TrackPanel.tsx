// One track: its details and audio quality, tag editing, pin, file verification, adding to a playlist, and
// deleting it (asked first), and the tracks that sound like it.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { invoke } from "../../shell/client";
import { useNotices } from "../../shared/notices";
import { Badge, Button, Select, TextInput } from "../../shared/ui";
import { useCommand } from "../../shared/useCommand";
import type { Track, TrackAudioQuality, TrackMetadataUpdate } from "./api";
import { Cover, CoverEditor } from "../covers";
import { IdentityPanel } from "../identify";
import { SimilarTracks } from "../insights";
import { qualityStore } from "../quality";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { formatTime, usePlayer } from "../player";
import { useBusyRun } from "../../shared/useBusyRun";
import { SendToProfile } from "../profiles";

export interface TrackPanelProps {
  track: Track;
  /** The track changed (edited, verified) or is gone (null). */
  onChanged(track: Track | null): void;
  /** Changes when playlists were made or deleted elsewhere: the panel reads them again. */
  playlistsKey?: number;
}

interface TagForm {
  title: string;
  artist: string;
  album: string;
  genre: string;
  year: string;
}

function formOf(t: Track): TagForm {
  return { title: t.title, artist: t.artist ?? "", album: t.album ?? "", genre: t.genre ?? "", year: t.year ? String(t.year) : "" };
}

/** Only what the user changed; a year that is not a whole number is refused before sending. */
export function tagChanges(before: Track, form: TagForm): TrackMetadataUpdate | string {
  const out: TrackMetadataUpdate = {};
  const old = formOf(before);
  for (const key of ["title", "artist", "album", "genre"] as const) {
    if (form[key].trim() !== old[key].trim()) out[key] = form[key].trim();
  }
  if (form.year.trim() !== old.year) {
    const y = Number(form.year.trim());
    if (!Number.isInteger(y) || y < 0 || y > 9999) return "El año debe ser un número entero.";
    out.year = y;
  }
  if (out.title !== undefined && !out.title) return "El título no puede quedar vacío.";
  return out;
}

/** The track's measured loudness and its ReplayGain, "Sin sonoridad medible" for a file measured without one, or
 * "Sin medir". */
export function loudnessText(
  t: Pick<Track, "replaygain_lufs" | "replaygain_track_gain_db" | "replaygain_track_peak" | "loudness_absent">,
): string {
  if (t.replaygain_lufs === null || t.replaygain_lufs === undefined) {
    if (!t.loudness_absent) return "Sin medir";
    const peak = typeof t.replaygain_track_peak === "number" ? ` · pico ${t.replaygain_track_peak.toFixed(3)}` : "";
    return `Sin sonoridad medible (silencio o menos de 0,4 s)${peak}`;
  }
  const parts = [`${t.replaygain_lufs.toFixed(1)} LUFS`];
  if (typeof t.replaygain_track_gain_db === "number") parts.push(`ganancia ${t.replaygain_track_gain_db > 0 ? "+" : ""}${t.replaygain_track_gain_db.toFixed(2)} dB`);
  if (typeof t.replaygain_track_peak === "number") parts.push(`pico ${t.replaygain_track_peak.toFixed(3)}`);
  return parts.join(" · ");
}

/**
 * Checks the track's file. A file that is still missing comes back as a failed command, with the track
 * already marked; the marked track is read again so the panel and the lists can show it.
 */
export async function verifyTrackFile(trackId: string): Promise<Track> {
  try {
    return await invoke("verify_track_file_cmd", { trackId });
  } catch (err) {
    const marked = await invoke("get_track", { id: trackId }).catch(() => null);
    if (marked?.file_missing) return marked;
    throw err;
  }
}

const QUEUE_ACTIONS = [
  { action: "playNext", label: "Reproducir a continuación", done: "Sonará a continuación" },
  { action: "addToEnd", label: "Añadir al final de la cola", done: "Añadida al final de la cola" },
] as const;

export function TrackPanel({ track, onChanged, playlistsKey = 0 }: TrackPanelProps) {
  const notices = useNotices();
  const player = usePlayer();
  const [form, setForm] = useState<TagForm>(() => formOf(track));
  const { busy, run } = useBusyRun();
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [quality, setQuality] = useState<TrackAudioQuality | null>(null);
  const [showSimilar, setShowSimilar] = useState(false);
  const [playlistId, setPlaylistId] = useState("");
  const playlists = useCommand("get_playlists");
  const reloadPlaylists = playlists.reload;
  const readForKey = useRef(playlistsKey);
  useEffect(() => {
    if (readForKey.current === playlistsKey) return;
    readForKey.current = playlistsKey;
    reloadPlaylists();
  }, [playlistsKey, reloadPlaylists]);
  // A list deleted meanwhile is no longer a choice.
  const chosenList = playlists.status === "ready" && playlists.data.some((p) => p.id === playlistId) ? playlistId : "";

  // The keys that mix with this track's, for choosing what to play next.
  const key = track.musical_key?.trim() ?? "";
  const [neighbours, setNeighbours] = useState<string[] | null>(null);
  useEffect(() => {
    setNeighbours(null);
    if (!key) return;
    let alive = true;
    invoke("get_harmonic_neighbors_cmd", { key }).then(
      (list) => alive && setNeighbours(list),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [key]);

  useEffect(() => {
    setForm(formOf(track));
    setQuality(null);
    let alive = true;
    invoke("get_track_audio_quality_cmd", { trackId: track.id }).then(
      (q) => alive && setQuality(q),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [track]);

  const save = (e: FormEvent) => {
    e.preventDefault();
    const fields = tagChanges(track, form);
    if (typeof fields === "string") return notices.notify({ kind: "warning", title: fields });
    if (Object.keys(fields).length === 0) return;
    void run(
      "No se pudieron guardar las etiquetas",
      () => invoke("update_track_metadata", { id: track.id, fields }),
      (t) => {
        notices.notify({ kind: "success", title: "Etiquetas guardadas" });
        onChanged(t);
      },
    );
  };

  const field = (key: keyof TagForm, label: string) => (
    <label className="tp-field">
      <span>{label}</span>
      <TextInput value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} aria-label={label} />
    </label>
  );

  return (
    <aside className="track-panel" aria-label="Detalles de la pista" data-testid="track-panel">
      <div className="tp-head">
        <CoverEditor target={{ kind: "track", track }} onSaved={(t) => onChanged(t as Track)} testId="track-cover">
          <Cover trackId={track.id} coverPath={track.cover_path} label={track.album ?? track.title} size={72} testId="track-panel-cover" />
        </CoverEditor>
        <div>
          <h2 className="tp-title">{track.title}</h2>
          <p className="tp-sub">{[track.artist, track.album].filter(Boolean).join(" — ")}</p>
          {track.file_missing && <Badge tone="danger">Archivo no encontrado</Badge>}
          {track.audio_corrupt && <Badge tone="danger">Audio dañado</Badge>}
          {track.audio_suspicious && <Badge tone="warning">Audio sospechoso</Badge>}
        </div>
      </div>
      <dl className="tp-facts">
        <dt>Duración</dt>
        <dd>{formatTime(track.duration_secs)}</dd>
        <dt>Formato</dt>
        <dd>{[track.format?.toUpperCase(), track.bitrate ? `${track.bitrate} kbps` : null, track.sample_rate ? `${track.sample_rate} Hz` : null].filter(Boolean).join(" · ") || "—"}</dd>
        <dt>Archivo</dt>
        <dd className="tp-path">{track.file_path}</dd>
        <dt>Volumen</dt>
        <dd data-testid="track-loudness">
          {loudnessText(track)}
          {track.replaygain_file_note && <span data-testid="track-gain-note"> · {track.replaygain_file_note}</span>}
        </dd>
        {key && (
          <>
            <dt>Tonalidad</dt>
            <dd data-testid="track-key">
              {key}
              {neighbours && neighbours.length > 0 && <span data-testid="track-harmonic"> · combina con {neighbours.join(", ")}</span>}
            </dd>
          </>
        )}
        <dt>Calidad</dt>
        <dd data-testid="track-quality">
          {quality
            ? `${quality.sourceQuality}${quality.isLossless ? " · sin pérdida" : ""}${quality.lufs !== null ? ` · ${quality.lufs.toFixed(1)} LUFS` : ""}`
            : "Sin analizar"}
        </dd>
      </dl>
      <SendToProfile key={track.id} kind="track" id={track.id} />
      <div className="tp-actions">
        <Button icon="music" variant="primary" onClick={() => void player.play(track)}>
          Reproducir
        </Button>
        {(player.queueAction === "addToEnd" ? QUEUE_ACTIONS.slice().reverse() : QUEUE_ACTIONS).map((a) => (
          <Button
            key={a.action}
            icon="plus"
            onClick={() => {
              if (a.action === "addToEnd") player.addToEnd(track);
              else player.playNext(track);
              notices.notify({ kind: "success", title: a.done });
            }}
            data-testid={`track-${a.action}`}
          >
            {a.label}
          </Button>
        ))}
        <Button
          icon="check"
          busy={busy === "No se pudo fijar la pista"}
          onClick={() =>
            void run("No se pudo fijar la pista", () => invoke("toggle_pin", { trackId: track.id }), (pinned) =>
              notices.notify({ kind: "success", title: pinned ? "Pista fijada" : "Pista desfijada" }),
            )
          }
        >
          Fijar / desfijar
        </Button>
        <Button
          icon="refresh"
          onClick={() =>
            void run("No se pudo comprobar el archivo", () => verifyTrackFile(track.id), (t) => {
              notices.notify({ kind: t.file_missing ? "warning" : "success", title: t.file_missing ? "El archivo sigue sin aparecer" : "Archivo encontrado" });
              onChanged(t);
            })
          }
        >
          Comprobar archivo
        </Button>
        <Button
          icon="chart"
          onClick={() =>
            void run("No se pudo analizar la calidad", () => invoke("ensure_track_audio_quality_cmd", { trackId: track.id, force: true }), (q) => {
              setQuality(q);
              qualityStore.remember(q);
            })
          }
        >
          Analizar calidad
        </Button>
        <Button
          icon="volume"
          busy={busy === "No se pudo analizar la pista"}
          onClick={() =>
            void run("No se pudo analizar la pista", () => invoke("analyze_track_cmd", { trackId: track.id }), (t) => {
              notices.notify(
                t.replaygain_file_note
                  ? { kind: "warning", title: "Pista analizada", message: `${loudnessText(t)} · ${t.replaygain_file_note}` }
                  : { kind: "success", title: "Pista analizada", message: loudnessText(t) },
              );
              onChanged(t);
            })
          }
        >
          Analizar volumen
        </Button>
        <Button icon="search" aria-expanded={showSimilar} onClick={() => setShowSimilar((v) => !v)} data-testid="track-similar">
          Pistas parecidas
        </Button>
        <Button icon="trash" variant="danger" onClick={() => setConfirmDelete(true)}>
          Eliminar
        </Button>
      </div>
      {showSimilar && (
        <section className="tp-similar" aria-label="Pistas parecidas">
          <SimilarTracks track={track} />
        </section>
      )}
      {playlists.status === "ready" && playlists.data.length > 0 && (
        <div className="tp-playlist">
          <Select
            aria-label="Lista de reproducción"
            value={chosenList}
            onChange={(e) => setPlaylistId(e.target.value)}
            options={[{ value: "", label: "Elegir lista…" }, ...playlists.data.map((p) => ({ value: p.id, label: p.name }))]}
          />
          <Button
            icon="plus"
            disabled={!chosenList}
            onClick={() =>
              void run("No se pudo añadir a la lista", () => invoke("add_track_to_playlist", { playlistId: chosenList, trackId: track.id }), (p) =>
                notices.notify({ kind: "success", title: `Añadida a «${p.name}»` }),
              )
            }
          >
            Añadir a la lista
          </Button>
        </div>
      )}
      <IdentityPanel trackId={track.id} />
      <form className="tp-tags" onSubmit={save} aria-label="Editar etiquetas">
        <h3>Etiquetas</h3>
        {field("title", "Título")}
        {field("artist", "Artista")}
        {field("album", "Álbum")}
        {field("genre", "Género")}
        {field("year", "Año")}
        <Button type="submit" variant="primary" busy={busy === "No se pudieron guardar las etiquetas"}>
          Guardar etiquetas
        </Button>
      </form>
      {confirmDelete && (
        <ConfirmDialog
          title="¿Eliminar la pista?"
          confirmLabel="Eliminar"
          testId="confirm-delete-track"
          danger
          busy={busy === "No se pudo eliminar la pista"}
          onCancel={() => setConfirmDelete(false)}
          onConfirm={() =>
            void run("No se pudo eliminar la pista", () => invoke("delete_track_cmd", { trackId: track.id }), () => {
              setConfirmDelete(false);
              notices.notify({ kind: "success", title: "Pista eliminada" });
              onChanged(null);
            })
          }
        >
          <p>
            «{track.title}» se quitará de la biblioteca y su archivo se borrará del disco. Esta acción no se puede deshacer.
          </p>
        </ConfirmDialog>
      )}
    </aside>
  );
}

