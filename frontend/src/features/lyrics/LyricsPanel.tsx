// The lyrics of the playing track: the current line follows the playback position on a timer, with the
// track's offset applied (word by word on enhanced lines); untimed lines stay plain. The view scrolls to
// the current line unless the user has just scrolled it; a click on a timed line seeks there.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke, listen } from "../../shell/client";
import { describeError } from "../../shared/notices";
import { Button, EmptyState, ErrorState, LoadingState } from "../../shared/ui";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { LYRICS_PREFETCH_START_EVENT, LYRICS_READY_EVENT, type LyricsReady, type TrackLyrics } from "./api";
import { LyricsEditor } from "./LyricsEditor";
import { cueTime, currentCueIndex, currentWordIndex, describeSource, displayLines, hasContent, isTimed, shiftOffset } from "./model";
import "./lyrics.css";

/** How often the current line is recomputed. */
export const FOLLOW_MS = 200;
/** How long the view leaves the scrolling to the user after they scrolled. */
export const USER_SCROLL_HOLD_MS = 4000;
const OFFSET_STEP_MS = 250;

export interface LyricsPanelProps {
  trackId: string;
  title: string;
  /** The playback position now (seconds). */
  position(): number;
  playing: boolean;
  seek(secs: number): void;
}

type Load = { state: "loading" } | { state: "searching" } | { state: "ready"; lyrics: TrackLyrics } | { state: "error"; message: string };

export function LyricsPanel({ trackId, title, position, playing, seek }: LyricsPanelProps) {
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const [pos, setPos] = useState(() => position());
  const [editing, setEditing] = useState(false);
  const [confirmRefetch, setConfirmRefetch] = useState(false);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const userScrollUntil = useRef(0);
  const ownScroll = useRef(false);
  const list = useRef<HTMLOListElement>(null);

  const fetchLyrics = useCallback(
    async (force: boolean) => {
      setLoad(force ? { state: "searching" } : { state: "loading" });
      try {
        const lyrics = await invoke("fetch_track_lyrics", { trackId, forceFetch: force });
        setLoad({ state: "ready", lyrics });
      } catch (err) {
        setLoad({ state: "error", message: describeError(err) });
      }
    },
    [trackId],
  );

  useEffect(() => {
    void fetchLyrics(false);
  }, [fetchLyrics]);

  useEffect(() => {
    const offStart = listen<{ trackId: string }>(LYRICS_PREFETCH_START_EVENT, (p) => {
      if (p?.trackId === trackId) setLoad((l) => (l.state === "ready" && hasContent(l.lyrics) ? l : { state: "searching" }));
    });
    const offReady = listen<LyricsReady>(LYRICS_READY_EVENT, (p) => {
      if (p?.trackId !== trackId) return;
      void invoke("get_track_lyrics", { trackId }).then(
        (lyrics) => lyrics && setLoad({ state: "ready", lyrics }),
        () => {},
      );
    });
    return () => {
      offStart();
      offReady();
    };
  }, [trackId]);

  // A timer, not animation frames: it keeps going while the window is hidden and costs little.
  useEffect(() => {
    setPos(position());
    if (!playing) return;
    const id = setInterval(() => setPos(position()), FOLLOW_MS);
    return () => clearInterval(id);
  }, [playing, position]);

  const lyrics = load.state === "ready" ? load.lyrics : null;
  const offset = lyrics?.offset_ms ?? 0;
  const lines = useMemo(() => displayLines(lyrics), [lyrics]);
  const timed = isTimed(lyrics);
  const current = timed ? currentCueIndex(lines, pos, offset) : -1;
  const word = current >= 0 ? currentWordIndex(lines[current], pos, offset) : -1;

  useEffect(() => {
    if (current < 0 || Date.now() < userScrollUntil.current) return;
    const row = list.current?.querySelector<HTMLElement>(`[data-index="${current}"]`);
    if (!row || typeof row.scrollIntoView !== "function") return;
    ownScroll.current = true;
    row.scrollIntoView({ block: "center", behavior: "smooth" });
  }, [current]);

  const replace = (next: TrackLyrics) => setLoad({ state: "ready", lyrics: next });
  const act = async (what: () => Promise<TrackLyrics>) => {
    setBusy(true);
    setNotice(null);
    try {
      replace(await what());
    } catch (err) {
      setNotice(describeError(err));
    } finally {
      setBusy(false);
    }
  };

  const importFile = async () => {
    const picked = await invoke("plugin:dialog|open", {
      options: { title: "Importar letra (.lrc)", filters: [{ name: "Letras LRC", extensions: ["lrc", "LRC"] }] },
    });
    const filePath = Array.isArray(picked) ? picked[0] : picked;
    if (filePath) await act(() => invoke("import_lrc_file", { trackId, filePath }));
  };

  if (editing)
    return (
      <LyricsEditor
        lyrics={lyrics}
        onCancel={() => setEditing(false)}
        onSave={async (plainLyrics, syncedLyrics) => {
          await act(() => invoke("save_track_lyrics", { trackId, plainLyrics, syncedLyrics }));
          setEditing(false);
        }}
      />
    );

  return (
    <section className="ly-panel" aria-label={`Letra de ${title}`} data-testid="lyrics-panel">
      <header className="ly-head">
        <span className="ly-source" data-testid="lyrics-source">
          {lyrics && hasContent(lyrics) ? describeSource(lyrics) : ""}
        </span>
        {lyrics && timed && (
          <span className="ly-offset" data-testid="lyrics-offset">
            <Button size="sm" disabled={busy} aria-label="Adelantar la letra" onClick={() => void act(() => invoke("set_track_lyrics_offset_cmd", { trackId, offsetMs: shiftOffset(offset, -OFFSET_STEP_MS) }))}>
              −
            </Button>
            <span>{(offset / 1000).toFixed(2)} s</span>
            <Button size="sm" disabled={busy} aria-label="Retrasar la letra" onClick={() => void act(() => invoke("set_track_lyrics_offset_cmd", { trackId, offsetMs: shiftOffset(offset, OFFSET_STEP_MS) }))}>
              +
            </Button>
            <Button size="sm" disabled={busy} onClick={() => void act(() => invoke("auto_correct_lyrics_offset_cmd", { trackId }))}>
              Corregir desfase
            </Button>
          </span>
        )}
        <span className="ly-actions">
          <Button size="sm" icon="edit" onClick={() => setEditing(true)}>
            Editar
          </Button>
          <Button size="sm" icon="download" disabled={busy} onClick={() => void importFile()}>
            Importar .lrc
          </Button>
          <Button size="sm" icon="refresh" disabled={busy || load.state === "searching"} onClick={() => setConfirmRefetch(true)}>
            Buscar de nuevo
          </Button>
        </span>
      </header>
      {notice && <p className="ly-notice" role="alert">{notice}</p>}
      {load.state === "loading" && <LoadingState label="Cargando letra…" compact />}
      {load.state === "searching" && <LoadingState label="Buscando letra…" compact />}
      {load.state === "error" && <ErrorState message={load.message} onRetry={() => void fetchLyrics(false)} compact />}
      {load.state === "ready" && lines.length === 0 && <EmptyState icon="music" title="No hay letra para esta pista" />}
      {lines.length > 0 && (
        <ol
          ref={list}
          className={`ly-lines ${timed ? "is-timed" : ""}`}
          data-testid="lyrics-lines"
          onScroll={() => {
            if (ownScroll.current) ownScroll.current = false;
            else userScrollUntil.current = Date.now() + USER_SCROLL_HOLD_MS;
          }}
          onWheel={() => (userScrollUntil.current = Date.now() + USER_SCROLL_HOLD_MS)}
        >
          {lines.map((cue, i) => {
            const at = timed ? cueTime(cue.time, offset) : null;
            const here = i === current;
            return (
              <li key={i} data-index={i} className={`ly-line ${here ? "is-current" : ""} ${at !== null && i < current ? "is-past" : ""}`} aria-current={here ? "true" : undefined}>
                {at !== null ? (
                  <button type="button" className="ly-seek" onClick={() => seek(Math.max(0, at))}>
                    {here && cue.words && cue.words.length > 1
                      ? cue.words.map((w, k) => (
                          <span key={k} className={k <= word ? "ly-word is-sung" : "ly-word"}>
                            {w.text}{" "}
                          </span>
                        ))
                      : cue.text}
                  </button>
                ) : (
                  <span>{cue.text}</span>
                )}
              </li>
            );
          })}
        </ol>
      )}
      {confirmRefetch && (
        <ConfirmDialog
          title="Buscar la letra de nuevo"
          confirmLabel="Buscar"
          testId="lyrics-refetch-confirm"
          onCancel={() => setConfirmRefetch(false)}
          onConfirm={() => {
            setConfirmRefetch(false);
            void fetchLyrics(true);
          }}
        >
          Se olvidará la letra guardada y se reemplazará el archivo .lrc que está junto a la pista.
        </ConfirmDialog>
      )}
    </section>
  );
}
