// What the page reports on its own: window errors, media element failures and the periodic heartbeat.
import { invoke } from "../../shell/client";
import { HEARTBEAT_MS, trackHintOf } from "./api";

const MEDIA_ERRORS: Record<number, string> = {
  1: "reproducción interrumpida",
  2: "error de red",
  3: "error de decodificación",
  4: "formato no admitido",
};

function quietly(p: Promise<unknown>) {
  p.catch(() => undefined);
}

/** Installs the listeners; the returned function removes them. */
export function installDiagnosticsWiring(target: Window = window): () => void {
  const onError = (ev: ErrorEvent) => {
    const message = ev.message || String(ev.error ?? "error");
    const stack = ev.error instanceof Error ? ev.error.stack ?? null : null;
    quietly(invoke("report_client_error", { message, stack }));
  };
  const onRejection = (ev: PromiseRejectionEvent) => {
    const reason = ev.reason;
    const message = reason instanceof Error ? reason.message : String(reason);
    quietly(invoke("report_client_error", { message, stack: reason instanceof Error ? reason.stack ?? null : null }));
  };
  // Media errors do not bubble: listen while capturing.
  const onMediaError = (ev: Event) => {
    const el = ev.target;
    if (!(el instanceof HTMLMediaElement) || !el.error) return;
    const code = el.error.code;
    quietly(
      invoke("record_playback_autopsy_cmd", {
        engine: "html",
        message: el.error.message || MEDIA_ERRORS[code] || "error del reproductor",
        lastBufferState: el.networkState === HTMLMediaElement.NETWORK_NO_SOURCE ? "sin fuente" : `readyState=${el.readyState}`,
        trackHint: el.currentSrc ? trackHintOf(el.currentSrc) : null,
        mediaErrorCode: code,
      }),
    );
  };
  const started = performance.now();
  // The engine counts its failures since the program started; each beat reports the new ones.
  let engineErrorsSeen = 0;
  const beat = async () => {
    const libraryLoadMs = Math.round(performance.getEntriesByName("library-load")[0]?.duration ?? performance.now() - started);
    let oxeErrors = 0;
    try {
      const { oxeErrors: total } = await invoke("get_telemetry_status_cmd");
      oxeErrors = Math.max(0, total - engineErrorsSeen);
      engineErrorsSeen = Math.max(engineErrorsSeen, total);
    } catch {
      // Without the count the beat still goes, with no engine failures in it.
    }
    // No mini player exists yet: its frame rate stays 0.
    await invoke("record_performance_heartbeat_cmd", { libraryLoadMs: Math.max(0, libraryLoadMs), miniPlayerFps: 0, oxeErrors });
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  target.document.addEventListener("error", onMediaError, true);
  const timer = target.setInterval(() => quietly(beat()), HEARTBEAT_MS);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
    target.document.removeEventListener("error", onMediaError, true);
    target.clearInterval(timer);
  };
}
