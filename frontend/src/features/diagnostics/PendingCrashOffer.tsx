import { useEffect, useState } from "react";
import { useNotices } from "../../shared/notices";
import { Button, Dialog } from "../../shared/ui";
import { invoke, isCommandNotFound } from "../../shell/client";
import { formatCrashTime, type PendingCrashReport } from "./api";

const RECOVERY_OFFER = '[data-testid="crash-recovery"]';

/** After the crash-recovery offer: the crash the last run left behind, to send or to discard. */
export function PendingCrashOffer() {
  const { reportError } = useNotices();
  const [report, setReport] = useState<PendingCrashReport | null>(null);
  const [busy, setBusy] = useState<"send" | "dismiss" | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      // The recovery offer comes first; this one waits until it is answered.
      if (document.querySelector(RECOVERY_OFFER)) {
        timer = setTimeout(ask, 400);
        return;
      }
      invoke("get_pending_crash_report_cmd").then(
        (r) => {
          if (alive && r?.detected) setReport(r);
        },
        (err: unknown) => {
          if (alive && !isCommandNotFound(err)) reportError(err, "No se pudo comprobar si hubo un fallo");
        },
      );
    };
    timer = setTimeout(ask, 400);
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
    };
  }, [reportError]);

  if (!report) return null;

  const send = async () => {
    setBusy("send");
    setFailed(false);
    try {
      const ok = await invoke("submit_crash_report_cmd");
      if (ok) setReport(null);
      else setFailed(true);
    } catch (err) {
      reportError(err, "No se pudo enviar el informe");
    } finally {
      setBusy(null);
    }
  };
  const dismiss = async () => {
    setBusy("dismiss");
    try {
      await invoke("dismiss_crash_report_cmd");
      setReport(null);
    } catch (err) {
      reportError(err, "No se pudo descartar el informe");
    } finally {
      setBusy(null);
    }
  };

  return (
    <Dialog title="Vornix se cerró por un fallo" testId="pending-crash" size="md">
      <p className="dialog-lead">Puedes enviar un informe del fallo para ayudar a corregirlo.</p>
      <dl className="info-grid info-grid-compact">
        <dt>Cuándo</dt>
        <dd data-testid="pending-crash-time">{formatCrashTime(report.occurredAt)}</dd>
        <dt>Versión</dt>
        <dd>{report.appVersion ?? "desconocida"}</dd>
        <dt>Fallo</dt>
        <dd data-testid="pending-crash-preview">{report.messagePreview ?? "(el volcado no se pudo leer)"}</dd>
      </dl>
      <p className="muted">
        Se envía la versión, la hora, el texto del fallo, las primeras líneas de la traza y las últimas líneas del registro,
        sin rutas, nombres ni direcciones personales.
      </p>
      {failed && (
        <p className="form-error" role="alert" data-testid="pending-crash-failed">
          No se pudo enviar ahora. El informe se conserva para intentarlo más tarde.
        </p>
      )}
      <div className="dialog-actions">
        <Button variant="ghost" busy={busy === "dismiss"} disabled={busy !== null} onClick={() => void dismiss()} data-testid="pending-crash-dismiss">
          Descartar
        </Button>
        <Button variant="primary" busy={busy === "send"} disabled={busy !== null} onClick={() => void send()} data-autofocus data-testid="pending-crash-send">
          Enviar informe
        </Button>
      </div>
    </Dialog>
  );
}
