import { useEffect } from "react";
import { CommandError, ConnectionError, invoke, listen } from "../shell/client";
import { useNotices } from "../shared/notices";

interface RepairNotice {
  database: string;
  action: string;
  messageEs: string;
  messageEn: string;
}

/** The title of a start notice by what it is about. */
const START_NOTICE_TITLES: Record<string, string> = {
  command_server: "Servidor de comandos no disponible",
};

/** Turns the back-end's own announcements, and commands that failed unhandled, into notices. */
export function BackendNotices() {
  const { notify, reportError } = useNotices();

  // What the start had to tell before this page listened (a command server that could not start): asked once.
  useEffect(() => {
    let live = true;
    invoke("get_start_notices_cmd").then(
      (list) => {
        if (!live || !Array.isArray(list)) return;
        for (const n of list) {
          notify({
            kind: n.level === "info" ? "info" : "warning",
            title: START_NOTICE_TITLES[n.source] ?? "Aviso de Vornix",
            message: n.message,
            timeout: 0,
          });
        }
      },
      () => {}, // a back-end without the command (a notice window, an older build) has nothing to tell
    );
    return () => {
      live = false;
    };
  }, [notify]);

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
