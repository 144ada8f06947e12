import { useEffect } from "react";
import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { useNotices } from "../../shared/notices";
import { Icon } from "../../shared/ui";
import { liveIngest } from "../ingest";
import { watchUserNotices } from "./queue";

/** Always mounted: ingest progress is followed from the start, and the back-end's notices show wherever the user is. */
function IngestWatcher() {
  const { notify } = useNotices();
  useEffect(() => {
    liveIngest();
    return watchUserNotices((n) => notify({ kind: n.level === "warn" ? "warning" : "info", title: "Descargas", message: n.message }));
  }, [notify]);
  return null;
}

const downloads: AppExtension = {
  routes: [{ id: "descargas", label: "Descargas", icon: <Icon name="download" />, group: "biblioteca", order: 16, component: lazyPage(() => import("./DownloadsView").then((m) => m.DownloadsView)) }],
  headerItems: [IngestWatcher],
};

export default downloads;
