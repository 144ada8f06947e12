import { invoke, isCommandNotFound } from "../../shell/client";

/** The player snapshot the back-end keeps for crash recovery (keys as stored). */
export interface SessionSnapshot {
  track_id: string | null;
  queue: string[];
  position_secs: number;
  volume: number;
  shuffle: boolean;
  repeat: string;
  is_playing?: boolean;
  open_modal?: string | null;
  home_layout?: string | null;
  saved_at: string;
}

export interface CrashRecoveryStatus {
  detected: boolean;
  lastStartedAt: string | null;
  snapshot: SessionSnapshot | null;
}

let pending: SessionSnapshot | null = null;

/** The snapshot the user chose to restore, handed once to whoever resumes playback. */
export function takeRestoredSession(): SessionSnapshot | null {
  const s = pending;
  pending = null;
  return s;
}

export function keepRestoredSession(s: SessionSnapshot): void {
  pending = s;
}

/**
 * Marks this run as started and not yet cleanly ended. Runs only after the crash question was
 * answered: beginning the session first would hide the previous run's unclean end.
 */
export async function beginRuntimeSession(): Promise<void> {
  for (const cmd of ["init_runtime_cmd", "begin_runtime_session_cmd"] as const) {
    try {
      await invoke(cmd);
    } catch (err) {
      if (!isCommandNotFound(err)) throw err;
    }
  }
}

export function formatPosition(secs: number): string {
  if (!Number.isFinite(secs) || secs < 0) return "0:00";
  const s = Math.floor(secs);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${r}` : `${m}:${r}`;
}

export function formatStamp(text: string | null): string | null {
  if (!text) return null;
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return new Intl.DateTimeFormat("es-ES", { dateStyle: "long", timeStyle: "short" }).format(d);
}
