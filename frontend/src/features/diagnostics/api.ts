// Commands of telemetry, crash reports, the black box and the diagnostic exports.
import { invoke } from "../../shell/client";

export interface PendingCrashReport {
  detected: boolean;
  occurredAt: string | null;
  messagePreview: string | null;
  appVersion: string | null;
}

/** What the settings view shows of the local telemetry. */
export interface TelemetryStatus {
  enabled: boolean;
  pendingEvents: number;
  countedErrors: number;
  featureCounters: number;
  lastFlushAt: string | null;
  /** The engine's failures since the program started. */
  oxeErrors: number;
}

export interface PlaybackAutopsyReport {
  engine: string;
  message: string;
  lastBufferState?: string | null;
  lastCodecError?: string | null;
  deviceStatus?: string | null;
  trackHint?: string | null;
  mediaErrorCode?: number | null;
}

export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

declare module "../../shell/commands" {
  interface Commands {
    get_pending_crash_report_cmd: { args: NoArgs; result: PendingCrashReport };
    submit_crash_report_cmd: { args: NoArgs; result: boolean };
    dismiss_crash_report_cmd: { args: NoArgs; result: null };
    set_telemetry_enabled_cmd: { args: { enabled: boolean }; result: null };
    get_telemetry_status_cmd: { args: NoArgs; result: TelemetryStatus };
    report_client_error: { args: { message: string; stack?: string | null }; result: null };
    record_performance_heartbeat_cmd: { args: { libraryLoadMs: number; miniPlayerFps: number; oxeErrors: number }; result: null };
    record_playback_autopsy_cmd: { args: PlaybackAutopsyReport; result: null };
    get_crash_log_tail_cmd: { args: { maxLines?: number }; result: string[] };
    get_crash_log_path: { args: NoArgs; result: string | null };
    export_blackbox_log_cmd: { args: { minutes?: number }; result: string };
    submit_support_report_cmd: { args: { category: string; message: string }; result: null };
    export_diagnostic_zip_cmd: { args: { destPath: string }; result: null };
    write_text_file_cmd: { args: { path: string; contents: string }; result: null };
  }
}

/** Report categories offered to the user (the first is the default). */
export const REPORT_CATEGORIES = [
  { value: "bug", label: "Algo no funciona" },
  { value: "playback", label: "Reproducción" },
  { value: "library", label: "Biblioteca" },
  { value: "performance", label: "Rendimiento" },
  { value: "other", label: "Otro" },
];

export const HEARTBEAT_MS = 10 * 60 * 1000;

/** Asks for a file to save; null when the user cancelled. */
export async function chooseSavePath(options: SaveOptions): Promise<string | null> {
  return invoke("plugin:dialog|save", { options });
}

/** The last path component of a media address, without its query: enough to tell the track, nothing more. */
export function trackHintOf(src: string): string | null {
  const clean = src.split(/[?#]/, 1)[0] ?? "";
  const last = clean.split("/").filter(Boolean).pop();
  if (!last) return null;
  try {
    return decodeURIComponent(last);
  } catch {
    return last;
  }
}

/** A stamp as the user reads it ("17/12/2026 23:10"); the text itself when it does not parse. */
export function formatCrashTime(stamp: string | null): string {
  if (!stamp) return "";
  const t = new Date(stamp);
  if (Number.isNaN(t.getTime())) return stamp;
  return t.toLocaleString("es-ES", { dateStyle: "short", timeStyle: "short" });
}
