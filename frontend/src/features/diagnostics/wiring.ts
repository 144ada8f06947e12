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
  const beat = () => {
    const libraryLoadMs = Math.round(performance.getEntriesByName("library-load")[0]?.duration ?? performance.now() - started);
    quietly(invoke("record_performance_heartbeat_cmd", { libraryLoadMs: Math.max(0, libraryLoadMs), miniPlayerFps: 0, oxeErrors: 0 }));
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  target.document.addEventListener("error", onMediaError, true);
  const timer = target.setInterval(beat, HEARTBEAT_MS);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
    target.document.removeEventListener("error", onMediaError, true);
    target.clearInterval(timer);
  };
}
