import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { BackupView } from "./BackupView";
import { ShareRequestToast } from "./ShareRequestToast";
import "./api";
import "./backup.css";

const backup: AppExtension = {
  routes: [{ id: "respaldos", label: "Respaldos y crates", icon: <Icon name="shield" />, group: "sistema", order: 40, component: BackupView }],
  headerItems: [ShareRequestToast],
};

export default backup;
