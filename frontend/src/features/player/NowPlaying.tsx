// Now playing: the large cover, the track's facts, what comes next, the lyrics, and the whole queue (jump,
// remove, clear). Tag texts are shown as text, never read as markup.
import { useState } from "react";
import { rowWindow } from "../../shared/virtualWindow";
import { Cover } from "../covers";
import { PlayerBar } from "./PlayerBar";
import { PlayerLyrics } from "./PlayerLyrics";
import { formatTime, usePlayer } from "./PlayerProvider";
import "./player.css";

const ROW = 34;
const VIEWPORT = 340;

function QueueList() {
  const p = usePlayer();
  const [scrollTop, setScrollTop] = useState(() => Math.max(0, p.index * ROW - ROW * 2));
  const w = rowWindow({ count: p.queue.length, rowHeight: ROW, viewport: VIEWPORT, scrollTop });
  const rows = p.queue.slice(w.start, w.end);
  return (
    <div
      className="pl-queue"
      style={{ height: Math.min(VIEWPORT, w.totalHeight + 2) }}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      ref={(el) => {
        if (el && el.dataset["placed"] !== "1") {
          el.dataset["placed"] = "1";
          el.scrollTop = scrollTop;
        }
      }}
      role="list"
      aria-label="Cola de reproducción"
      data-testid="queue-list"
    >
      <div style={{ height: w.totalHeight, position: "relative" }}>
        <div style={{ position: "absolute", top: w.offsetTop, left: 0, right: 0 }}>
          {rows.map((t, k) => {
            const i = w.start + k;
            const here = i === p.index;
            return (
              <div key={`${i}:${t.id}`} className={`pl-qrow ${here ? "is-current" : ""}`} style={{ height: ROW }} role="listitem" aria-current={here ? "true" : undefined} data-testid="queue-entry">
                <button type="button" className="pl-qjump" onClick={() => void p.jump(i)} title="Reproducir desde aquí">
                  <span className="pl-qnum">{i + 1}</span>
                  <span className="pl-qtitle">{t.title}</span>
                  <span className="pl-qartist">{t.artist ?? ""}</span>
                  <span className="pl-qtime">{formatTime(t.duration_secs)}</span>
                </button>
                {!here && (
                  <button type="button" className="pl-btn" aria-label={`Quitar ${t.title} de la cola`} onClick={() => p.remove(i)}>
                    ✕
                  </button>
                )}
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}

export function NowPlaying() {
  const p = usePlayer();
  const t = p.current;
  if (!p.nowPlayingOpen || !t) return null;
  const upNext = p.queue.slice(p.index + 1, p.index + 6);
  const facts: [string, string | null][] = [
    ["Álbum", t.album],
    ["Año", t.year ? String(t.year) : null],
    ["Género", t.genre],
    ["Formato", [t.format?.toUpperCase(), t.bitrate ? `${t.bitrate} kbps` : null].filter(Boolean).join(" · ") || null],
    ["Ruta", p.route ? [p.route.engine === "oxe" ? "Motor OXE" : "Audio de la página", p.route.detail].filter(Boolean).join(" · ") : null],
  ];
  return (
    <section className="pl-nowplaying" aria-label="Sonando ahora" data-testid="now-playing">
      <div className="pl-np-main">
        <Cover trackId={t.id} coverPath={t.cover_path} label={t.album ?? t.title} size={220} testId="now-playing-large-cover" />
        <div className="pl-np-facts">
          <h2 className="pl-np-title">{t.title}</h2>
          <p className="pl-np-artist">{t.artist ?? ""}</p>
          <dl>
            {facts
              .filter(([, v]) => v)
              .map(([k, v]) => (
                <div key={k} className="pl-np-fact">
                  <dt>{k}</dt>
                  <dd>{v}</dd>
                </div>
              ))}
          </dl>
          {upNext.length > 0 && (
            <div className="pl-upnext" data-testid="up-next">
              <h3>A continuación</h3>
              <ol>
                {upNext.map((u, k) => (
                  <li key={`${k}:${u.id}`}>
                    {u.title} <span className="pl-qartist">{u.artist ?? ""}</span>
                  </li>
                ))}
              </ol>
            </div>
          )}
        </div>
      </div>
      <div className="pl-np-lyrics" data-testid="now-playing-lyrics">
        <PlayerLyrics />
      </div>
      <div className="pl-np-queue">
        <div className="pl-np-head">
          <h3>Cola · {p.queue.length}</h3>
          <button type="button" className="pl-btn pl-text" onClick={() => p.clear()} data-testid="queue-clear">
            Vaciar cola
          </button>
          <button type="button" className="pl-btn" aria-label="Cerrar" onClick={() => p.setNowPlayingOpen(false)}>
            ✕
          </button>
        </div>
        <QueueList />
      </div>
    </section>
  );
}

/** The bar and the panel above it, at the foot of every view. */
export function PlayerDock() {
  return (
    <div className="pl-dock">
      <NowPlaying />
      <PlayerBar />
    </div>
  );
}
