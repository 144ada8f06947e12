import { useState } from "react";
import type { UpdateRecovery } from "./api";
import { useNotices } from "../../shared/notices";
import { Badge, Button, Card, Icon } from "../../shared/ui";
import { invoke, isCommandNotFound } from "../../shell/client";

/** Shown instead of the application when it started without the library after repeated failed starts. */
export function SafeModeView({ recovery }: { recovery: UpdateRecovery | null }) {
  const { reportError, notify } = useNotices();
  const [busy, setBusy] = useState<"clear" | "exit" | "rollback" | null>(null);
  const [rolledBack, setRolledBack] = useState(false);
  const [cleared, setCleared] = useState(false);

  const leaveSafeMode = async () => {
    setBusy("clear");
    try {
      await invoke("clear_update_safe_mode_cmd");
      setCleared(true);
      notify({ kind: "success", title: "Modo seguro desactivado", message: "El próximo arranque será normal." });
    } catch (err) {
      if (isCommandNotFound(err))
        notify({ kind: "warning", title: "No disponible", message: "Esta compilación no puede salir del modo seguro desde aquí." });
      else reportError(err, "No se pudo salir del modo seguro");
    } finally {
      setBusy(null);
    }
  };

  // Puts back the newest pre-update copy of the library and settings.
  const rollBack = async () => {
    setBusy("rollback");
    try {
      const newest = (await invoke("list_update_backups_cmd"))[0];
      if (!newest) {
        notify({ kind: "warning", title: "Sin copias", message: "No hay ninguna copia previa a una actualización." });
        return;
      }
      await invoke("rollback_update_cmd", { backupId: newest.id });
      setRolledBack(true);
      notify({ kind: "success", title: "Copia restaurada", message: `Se recuperó la copia de Vornix ${newest.app_version}.` });
    } catch (err) {
      reportError(err, "No se pudo volver a la copia previa");
    } finally {
      setBusy(null);
    }
  };

  const exit = async () => {
    setBusy("exit");
    try {
      await invoke("exit_app_cmd");
    } catch (err) {
      reportError(err, "No se pudo cerrar Vornix");
      setBusy(null);
    }
  };

  return (
    <div className="fullscreen-view" data-testid="safe-mode">
      <div className="recovery-panel">
        <header className="recovery-head">
          <span className="recovery-icon">
            <Icon name="shield" size={28} />
          </span>
          <div>
            <h1 className="recovery-title" tabIndex={-1}>
              Modo seguro de recuperación
            </h1>
            <p className="recovery-lead">
              Vornix se ha abierto sin tu biblioteca ni el motor de audio porque los últimos arranques no terminaron bien.
              Tus datos no se han tocado.
            </p>
          </div>
        </header>

        <Card title="Qué ha pasado" icon="info">
          <dl className="info-grid info-grid-compact">
            <dt>Arranques fallidos seguidos</dt>
            <dd>{recovery ? <Badge tone={recovery.bootFailures > 0 ? "warning" : "neutral"}>{recovery.bootFailures}</Badge> : "—"}</dd>
            <dt>Última instalación</dt>
            <dd>{recovery?.installFailed ? <Badge tone="danger">Falló</Badge> : "Sin incidencias"}</dd>
          </dl>
          {recovery?.externalProgress && (
            <p className="recovery-message" data-testid="safe-mode-updater">
              Actualizador: {recovery.externalProgress.message} ({recovery.externalProgress.phase}, {recovery.externalProgress.percent} %)
            </p>
          )}
          {recovery?.failureMessage && <p className="recovery-message">{recovery.failureMessage}</p>}
          {recovery?.logTail && (
            <details className="log-tail">
              <summary>Últimas líneas del registro de instalación</summary>
              <pre>{recovery.logTail}</pre>
            </details>
          )}
        </Card>

        {cleared ? (
          <div className="recovery-next" role="status">
            <Icon name="check" size={18} />
            <span>Listo. Cierra Vornix y vuelve a abrirlo para arrancar con normalidad.</span>
          </div>
        ) : null}

        <div className="recovery-actions">
          {!cleared && (
            <Button variant="primary" icon="refresh" busy={busy === "clear"} disabled={busy !== null} onClick={() => void leaveSafeMode()} data-testid="safe-mode-leave">
              Salir del modo seguro
            </Button>
          )}
          {!rolledBack && (
            <Button variant="secondary" icon="history" busy={busy === "rollback"} disabled={busy !== null} onClick={() => void rollBack()} data-testid="safe-mode-rollback">
              Volver a la copia previa
            </Button>
          )}
          <Button variant={cleared ? "primary" : "secondary"} icon="power" busy={busy === "exit"} disabled={busy !== null} onClick={() => void exit()} data-testid="safe-mode-exit">
            Cerrar Vornix
          </Button>
        </div>
      </div>
    </div>
  );
}
