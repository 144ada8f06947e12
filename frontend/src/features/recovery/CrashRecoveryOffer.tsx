import { useEffect, useState } from "react";
import { useNotices } from "../../shared/notices";
import { Button, Dialog } from "../../shared/ui";
import { invoke, isCommandNotFound } from "../../shell/client";
import {
  beginRuntimeSession,
  formatPosition,
  formatStamp,
  keepRestoredSession,
  type CrashRecoveryStatus,
} from "./session";

/** Asks once at start whether the last run ended badly and, if so, offers to pick up where it stopped. */
export function CrashRecoveryOffer() {
  const { notify, reportError } = useNotices();
  const [status, setStatus] = useState<CrashRecoveryStatus | null>(null);
  const [busy, setBusy] = useState<"restore" | "dismiss" | null>(null);

  useEffect(() => {
    let alive = true;
    const begin = () =>
      beginRuntimeSession().catch((err: unknown) => reportError(err, "No se pudo registrar el inicio de la sesión"));
    invoke("get_crash_recovery_cmd").then(
      (s) => {
        if (!alive) return;
        if (s?.detected) setStatus(s);
        else void begin();
      },
      (err: unknown) => {
        if (!alive) return;
        if (!isCommandNotFound(err)) reportError(err, "No se pudo comprobar el cierre anterior");
        void begin();
      },
    );
    return () => {
      alive = false;
    };
  }, [reportError]);

  if (!status) return null;
  const snap = status.snapshot;
  const started = formatStamp(status.lastStartedAt);

  const settle = async (restore: boolean) => {
    setBusy(restore ? "restore" : "dismiss");
    try {
      await invoke("dismiss_crash_recovery_cmd");
      if (restore && snap) {
        keepRestoredSession(snap);
        notify({
          kind: "success",
          title: "Sesión recuperada",
          message: `La cola de ${snap.queue.length} ${snap.queue.length === 1 ? "pista" : "pistas"} se retomará al abrir el reproductor.`,
        });
      }
      setStatus(null);
      await beginRuntimeSession();
    } catch (err) {
      reportError(err, "No se pudo cerrar el aviso de recuperación");
    } finally {
      setBusy(null);
    }
  };

  return (
    <Dialog title="Vornix no se cerró correctamente" testId="crash-recovery" size="md">
      <p className="dialog-lead">
        La última sesión{started ? ` (iniciada el ${started})` : ""} terminó de forma inesperada.
        {snap ? " Puedes retomar lo que estabas escuchando." : " No quedó ninguna reproducción que retomar."}
      </p>
      {snap && (
        <dl className="info-grid info-grid-compact" data-testid="crash-recovery-snapshot">
          <dt>Cola</dt>
          <dd>
            {snap.queue.length} {snap.queue.length === 1 ? "pista" : "pistas"}
          </dd>
          <dt>Posición</dt>
          <dd>{formatPosition(snap.position_secs)}</dd>
          <dt>Estado</dt>
          <dd>{snap.is_playing ? "Reproduciendo" : "En pausa"}</dd>
        </dl>
      )}
      <div className="dialog-actions">
        <Button variant="ghost" busy={busy === "dismiss"} disabled={busy !== null} onClick={() => void settle(false)} data-testid="crash-recovery-dismiss">
          Empezar de cero
        </Button>
        {snap && (
          <Button variant="primary" busy={busy === "restore"} disabled={busy !== null} onClick={() => void settle(true)} data-autofocus data-testid="crash-recovery-restore">
            Retomar sesión
          </Button>
        )}
      </div>
    </Dialog>
  );
}
