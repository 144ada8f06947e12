// The player bar: what plays, the transport, a seek bar that moves on between status updates, volume,
// shuffle, repeat, holding back a genre, and the route with the source's quality.
import { useEffect, useRef, useState } from "react";
import { Icon } from "../../shared/ui/icons";
import { Cover } from "../covers";
import { positionAt } from "./controller";
import { formatTime, usePlayer } from "./PlayerProvider";
import type { Repeat } from "./queue";
import { useSoundSettings } from "./sound";
import "./player.css";

const REPEAT_LABEL: Record<Repeat, string> = { off: "Repetir: no", all: "Repetir: todo", one: "Repetir: una" };

/** Re-renders every `ms` while `on`, for a position that moves between updates. */
function useClock(on: boolean, ms: number): number {
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    if (!on) return;
    const id = setInterval(() => setNow(performance.now()), ms);
    return () => clearInterval(id);
  }, [on, ms]);
  return on ? now : performance.now();
}

function SeekBar() {
  const p = usePlayer();
  const now = useClock(p.playing, 200);
  const [drag, setDrag] = useState<number | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const dur = p.durationSecs || p.current?.duration_secs || 0;
  const pos = drag ?? positionAt(p, now);
  const seek = p.seek;
  // The seek goes out once the control is let go (native "change"), not on every step of a drag.
  useEffect(() => {
    const el = input.current;
    if (!el) return;
    const commit = () => {
      void seek(Number(el.value));
      setDrag(null);
    };
    el.addEventListener("change", commit);
    return () => el.removeEventListener("change", commit);
  }, [seek]);
  return (
    <div className="pl-seek">
      <span className="pl-time" data-testid="player-elapsed">
        {formatTime(pos)}
      </span>
      <input
        ref={input}
        type="range"
        className="pl-range"
        aria-label="Posición"
        min={0}
        max={Math.max(0, Math.round(dur))}
        step={0.1}
        value={Math.min(pos, dur || pos)}
        aria-valuemin={0}
        aria-valuemax={Math.round(dur)}
        aria-valuenow={Math.round(pos)}
        aria-valuetext={`${formatTime(pos)} de ${formatTime(dur)}`}
        onChange={(e) => setDrag(Number(e.target.value))}
        data-testid="player-seek"
      />
      <span className="pl-time" data-testid="player-time">
        {formatTime(dur)}
      </span>
    </div>
  );
}

/** "Apartar género": a promise only while the smart shuffle, the one that weighs the held-back genre, is on. */
function HoldGenreButton({ onHold, heldBack }: { onHold(): void; heldBack: string | null }) {
  const smart = useSoundSettings().labNewAlgorithms;
  const title = smart
    ? heldBack
      ? `Apartado de la rotación: ${heldBack}`
      : "Aparta el género actual de la rotación durante 30 minutos"
    : "Sin efecto: solo el aleatorio inteligente aparta el género (Sonido › Aleatorio)";
  return (
    <button
      type="button"
      className={`pl-btn pl-text ${smart ? "" : "is-unavailable"}`}
      onClick={onHold}
      title={title}
      aria-description={title}
      data-honoured={smart ? "true" : "false"}
      data-testid="player-hold-genre"
    >
      {smart ? "Apartar género" : "Apartar género (sin efecto)"}
    </button>
  );
}

export function PlayerBar() {
  const p = usePlayer();
  const { current } = p;
  if (!current) return null;
  const volume = p.muted ? 0 : p.volume;
  return (
    <div className="pl-bar" role="region" aria-label="Reproducción" data-testid="player-bar">
      <button type="button" className="pl-now" onClick={() => p.setNowPlayingOpen(!p.nowPlayingOpen)} aria-label="Ver lo que suena" data-testid="player-open-now">
        <Cover trackId={current.id} coverPath={current.cover_path} label={current.album ?? current.title} size={44} testId="now-playing-cover" />
        <span className="pl-now-text">
          <strong className="pl-title" data-testid="player-title">
            {current.title}
          </strong>
          <span className="pl-artist" data-testid="player-artist">
            {current.artist ?? ""}
          </span>
        </span>
      </button>
      <div className="pl-center">
        <div className="pl-transport">
          <button type="button" className={`pl-btn ${p.shuffle ? "is-on" : ""}`} aria-pressed={p.shuffle} aria-label="Aleatorio" title="Aleatorio" onClick={() => p.setShuffle(!p.shuffle)} data-testid="player-shuffle">
            <Icon name="shuffle" />
          </button>
          <button type="button" className="pl-btn" aria-label="Anterior" title="Anterior" onClick={() => void p.previous()} data-testid="player-previous">
            <Icon name="previous" />
          </button>
          <button
            type="button"
            className="pl-btn pl-main"
            aria-label={p.playing ? "Pausar" : "Reproducir"}
            title={p.playing ? "Pausar (espacio)" : "Reproducir (espacio)"}
            onClick={() => void p.togglePlay()}
            data-testid="player-play-pause"
          >
            <Icon name={p.playing ? "pause" : "play"} />
          </button>
          <button type="button" className="pl-btn" aria-label="Siguiente" title="Siguiente" onClick={() => void p.next()} data-testid="player-next">
            <Icon name="next" />
          </button>
          <button type="button" className={`pl-btn ${p.repeat !== "off" ? "is-on" : ""}`} aria-label={REPEAT_LABEL[p.repeat]} title={REPEAT_LABEL[p.repeat]} onClick={() => p.cycleRepeat()} data-testid="player-repeat" data-repeat={p.repeat}>
            <Icon name="repeat" />
            {p.repeat === "one" && <span className="pl-badge">1</span>}
          </button>
          {p.shuffle && <HoldGenreButton onHold={() => p.holdBackGenre()} heldBack={p.heldBack} />}
        </div>
        <SeekBar />
      </div>
      <div className="pl-side">
        {p.route && (
          <span className="pl-route" title={p.route.detail ?? undefined} data-testid="player-route" data-engine={p.route.engine} data-reason={p.route.reason}>
            {p.route.engine === "oxe" ? "OXE" : "Web"}
            {p.route.label ? ` · ${p.route.label}` : ""}
          </span>
        )}
        <button type="button" className="pl-btn" aria-label={p.muted ? "Activar sonido" : "Silenciar"} title={p.muted ? "Activar sonido" : "Silenciar"} onClick={() => p.toggleMute()} data-testid="player-mute">
          <Icon name={p.muted ? "mute" : "volume"} />
        </button>
        <input
          type="range"
          className="pl-range pl-volume"
          aria-label="Volumen"
          min={0}
          max={100}
          step={1}
          value={Math.round(volume * 100)}
          onChange={(e) => p.setVolume(Number(e.target.value) / 100)}
          data-testid="player-volume"
        />
        <button type="button" className="pl-btn pl-text" onClick={() => p.setNowPlayingOpen(!p.nowPlayingOpen)} aria-expanded={p.nowPlayingOpen} data-testid="player-queue-toggle">
          Cola ({p.queue.length})
        </button>
      </div>
      {(p.error || p.notice) && (
        <div className="pl-message" role={p.error ? "alert" : "status"} data-testid={p.error ? "player-error" : "player-notice"}>
          <span>{p.error ?? p.notice}</span>
          <button type="button" className="pl-btn" aria-label="Cerrar aviso" onClick={() => p.dismissNotice()}>
            ✕
          </button>
        </div>
      )}
    </div>
  );
}
