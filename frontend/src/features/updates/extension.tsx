import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import { ChangelogNotice } from "./ChangelogNotice";

const updates: AppExtension = {
  routes: [{ id: "actualizaciones", label: "Vornix Update", icon: <Icon name="download" />, group: "sistema", order: 40, component: lazyPage(() => import("./UpdatesPage").then((m) => m.UpdatesPage)) }],
  headerItems: [ChangelogNotice],
};

export default updates;
