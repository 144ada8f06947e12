import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import { ShareRequestToast } from "./ShareRequestToast";
import "./api";
import "./backup.css";

const backup: AppExtension = {
  routes: [{ id: "respaldos", label: "Respaldos y crates", icon: <Icon name="shield" />, group: "sistema", order: 40, component: lazyPage(() => import("./BackupView").then((m) => m.BackupView)) }],
  headerItems: [ShareRequestToast],
};

export default backup;
