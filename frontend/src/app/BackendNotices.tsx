import { useEffect } from "react";
import { CommandError, ConnectionError, listen } from "../shell/client";
import { useNotices } from "../shared/notices";

interface RepairNotice {
  database: string;
  action: string;
  messageEs: string;
  messageEn: string;
}

/** Turns the back-end's own announcements, and commands that failed unhandled, into notices. */
export function BackendNotices() {
  const { notify, reportError } = useNotices();

  useEffect(
    () =>
      listen<RepairNotice[]>("db-auto-healed", (payload) => {
        const list = Array.isArray(payload) ? payload : [];
        if (list.length === 0) {
          notify({ kind: "warning", title: "Base de datos reparada", message: "Vornix reparó automáticamente tus datos al arrancar.", timeout: 0 });
          return;
        }
        for (const n of list) {
          notify({
            kind: "warning",
            title: "Base de datos reparada",
            message: n.messageEs || n.messageEn || `${n.database}: ${n.action}`,
            timeout: 0,
          });
        }
      }),
    [notify],
  );

  useEffect(() => {
    const onRejection = (e: PromiseRejectionEvent) => {
      if (e.reason instanceof CommandError || e.reason instanceof ConnectionError) {
        e.preventDefault();
        reportError(e.reason, "Una operación falló");
      }
    };
    window.addEventListener("unhandledrejection", onRejection);
    return () => window.removeEventListener("unhandledrejection", onRejection);
  }, [reportError]);

  return null;
}
