import { useState } from "react";
import { invoke } from "../shell/client";
import { useNotices } from "../shared/notices";
import { Button, Icon } from "../shared/ui";

/** The small window of a second copy: Vornix is already open elsewhere. */
export function NoticeInstanceView() {
  const { reportError } = useNotices();
  const [busy, setBusy] = useState(false);
  return (
    <div className="fullscreen-view notice-instance" data-testid="duplicate-notice">
      <span className="brand-mark brand-mark-lg" aria-hidden="true">
        <Icon name="music" size={28} />
      </span>
      <h1 className="problem-title">Vornix ya está abierto</h1>
      <p className="problem-text">Hay otra ventana de Vornix en marcha. Búscala en tu escritorio o en el icono de la bandeja del sistema.</p>
      <Button
        variant="primary"
        busy={busy}
        data-autofocus
        onClick={async () => {
          setBusy(true);
          try {
            await invoke("exit_app_cmd");
          } catch (err) {
            reportError(err, "No se pudo cerrar este aviso");
            setBusy(false);
          }
        }}
        data-testid="duplicate-notice-close"
      >
        Entendido
      </Button>
    </div>
  );
}
