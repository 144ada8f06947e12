// Playback through the audio engine: Enter on a track plays it with oxe_play_track_cmd; the bar follows the
// engine's transport. Plays and listening sessions are recorded. The page never fetches the audio itself.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "../../shell/client";
import { describeError } from "../../shared/notices";
import type { PlaybackTransport, Track } from "./api";

export interface PlayerApi {
  current: Track | null;
  transport: PlaybackTransport | null;
  error: string | null;
  play(track: Track): Promise<void>;
  stop(): Promise<void>;
  resume(): Promise<void>;
}

const PlayerContext = createContext<PlayerApi | null>(null);

export function usePlayer(): PlayerApi {
  const api = useContext(PlayerContext);
  if (!api) throw new Error("usePlayer fuera de la biblioteca");
  return api;
}

const POLL_MS = 1000;

export function PlayerProvider({ children }: { children: ReactNode }) {
  const [current, setCurrent] = useState<Track | null>(null);
  const [transport, setTransport] = useState<PlaybackTransport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const session = useRef<{ id: number; trackId: string } | null>(null);
  const lastPosition = useRef(0);

  const closeSession = useCallback(async (completed: boolean) => {
    const open = session.current;
    session.current = null;
    if (!open || open.id === 0) return;
    try {
      await invoke("update_listen_session", { sessionId: open.id, durationSecs: lastPosition.current, completed });
    } catch {
      // A record that could not be closed is repaired by the back-end's own checks.
    }
  }, []);

  const start = useCallback(
    async (track: Track, startSecs?: number) => {
      setError(null);
      try {
        await invoke("oxe_play_track_cmd", startSecs ? { trackId: track.id, startSecs } : { trackId: track.id });
      } catch (err) {
        setError(describeError(err));
        return;
      }
      setCurrent(track);
      if (startSecs) return; // a resume continues the same listening
      await closeSession(false);
      lastPosition.current = 0;
      try {
        await invoke("record_play", { trackId: track.id });
        const id = await invoke("start_listen_session", { trackId: track.id });
        session.current = { id, trackId: track.id };
      } catch {
        // Playing matters more than its record.
      }
    },
    [closeSession],
  );

  const play = useCallback((track: Track) => start(track), [start]);

  const stop = useCallback(async () => {
    try {
      await invoke("oxe_stop_cmd");
    } catch (err) {
      setError(describeError(err));
    }
    setTransport((t) => (t ? { ...t, playing: false } : t));
  }, []);

  const resume = useCallback(async () => {
    if (current) await start(current, lastPosition.current);
  }, [current, start]);

  const playing = transport?.playing ?? false;
  useEffect(() => {
    if (!current) return;
    let alive = true;
    const tick = async () => {
      try {
        const t = await invoke("get_playback_transport_cmd");
        if (!alive) return;
        if (t.playing) lastPosition.current = t.position_secs;
        setTransport(t);
        if (!t.playing && t.duration_secs > 0 && lastPosition.current >= t.duration_secs - 1.5) void closeSession(true);
      } catch {
        // The next tick tries again.
      }
    };
    void tick();
    const timer = setInterval(tick, POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [current, playing, closeSession]);

  return (
    <PlayerContext.Provider value={{ current, transport, error, play, stop, resume }}>{children}</PlayerContext.Provider>
  );
}

export function formatTime(secs: number): string {
  if (!Number.isFinite(secs) || secs < 0) secs = 0;
  const s = Math.floor(secs);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${r}` : `${m}:${r}`;
}
