import { useEffect } from "react";
import { CommandError, ConnectionError, invoke, listen } from "../shell/client";
import { useNotices } from "../shared/notices";
import { START_NOTICES_EVENT, type StartNotice } from "./api";

interface RepairNotice {
  database: string;
  action: string;
  messageEs: string;
  messageEn: string;
}

/** The title of a start notice by what it is about. */
const START_NOTICE_TITLES: Record<string, string> = {
  command_server: "Servidor de comandos no disponible",
  startup_integrity: "Comprobación al arrancar",
};

/** Turns the back-end's own announcements, and commands that failed unhandled, into notices. */
export function BackendNotices() {
  const { notify, reportError } = useNotices();

  // What the start had to tell before this page listened (a command server that could not start): asked once, and
  // sent again by the back-end when a check beside the start adds to it later. Each is shown once.
  useEffect(() => {
    let live = true;
    const shown = new Set<string>();
    const show = (list: unknown) => {
      if (!live || !Array.isArray(list)) return;
      for (const n of list as StartNotice[]) {
        const key = `${n.source}\n${n.message}`;
        if (shown.has(key)) continue;
        shown.add(key);
        notify({
          kind: n.level === "info" ? "info" : "warning",
          title: START_NOTICE_TITLES[n.source] ?? "Aviso de Vornix",
          message: n.message,
          timeout: 0,
        });
      }
    };
    const off = listen<StartNotice[]>(START_NOTICES_EVENT, show);
    invoke("get_start_notices_cmd").then(
      show,
      () => {}, // a back-end without the command (a notice window, an older build) has nothing to tell
    );
    return () => {
      live = false;
      off();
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
