// The playing track, its position as the engine reports it, stop and resume.
import { Button } from "../../shared/ui";
import { Cover } from "./Cover";
import { formatTime, usePlayer } from "./player";

export function PlayerBar() {
  const { current, transport, error, stop, resume } = usePlayer();
  if (!current) return null;
  const playing = transport?.playing ?? false;
  const pos = transport?.position_secs ?? 0;
  const dur = transport?.duration_secs || current.duration_secs || 0;
  return (
    <div className="lib-player" role="region" aria-label="Reproducción" data-testid="player-bar">
      <Cover trackId={current.id} coverPath={current.cover_path} label={current.album ?? current.title} size={40} testId="now-playing-cover" />
      <div className="lib-player-now">
        <strong>{current.title}</strong> <span className="lib-faint">{current.artist ?? ""}</span>
      </div>
      <div
        className="lib-bar"
        role="progressbar"
        aria-label="Posición"
        aria-valuemin={0}
        aria-valuemax={Math.round(dur)}
        aria-valuenow={Math.round(pos)}
        aria-valuetext={`${formatTime(pos)} de ${formatTime(dur)}`}
      >
        <div className="lib-bar-fill" style={{ width: dur > 0 ? `${Math.min(100, (pos / dur) * 100)}%` : "0%" }} />
      </div>
      <span className="lib-time" data-testid="player-time">
        {formatTime(pos)} / {formatTime(dur)}
      </span>
      {playing ? (
        <Button size="sm" onClick={() => void stop()}>
          Detener
        </Button>
      ) : (
        <Button size="sm" variant="primary" onClick={() => void resume()}>
          Reanudar
        </Button>
      )}
      {error && (
        <span className="lib-warn" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}
