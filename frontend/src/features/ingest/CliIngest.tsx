// Links sent by the command-line tool ("vornix-cli ingest <url>") join the download queue as if pasted
// into the add-link view, for as long as the window is open.
import { useEffect, type ReactNode } from "react";
import { useNotices, type NoticeApi } from "../../shared/notices";
import { invoke, listen } from "../../shell/client";
import { CLI_COMMAND_EVENT, type CliCommand } from "../player";

export async function ingestFromCli(command: CliCommand | null, notices: NoticeApi): Promise<void> {
  if (command?.action !== "ingest" || !command.url) return;
  try {
    await invoke("start_ingest", { url: command.url });
    notices.notify({ kind: "info", title: "Enlace en la cola de descargas", message: command.url });
  } catch (err) {
    notices.reportError(err, "Enlace de vornix-cli");
  }
}

export function CliIngest({ children }: { children: ReactNode }) {
  const notices = useNotices();
  useEffect(() => listen<CliCommand>(CLI_COMMAND_EVENT, (command) => void ingestFromCli(command, notices)), [notices]);
  return <>{children}</>;
}
