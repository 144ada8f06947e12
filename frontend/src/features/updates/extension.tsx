import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { ChangelogNotice } from "./ChangelogNotice";
import { UpdatesPage } from "./UpdatesPage";

const updates: AppExtension = {
  routes: [{ id: "actualizaciones", label: "Vornix Update", icon: <Icon name="download" />, group: "sistema", order: 40, component: UpdatesPage }],
  headerItems: [ChangelogNotice],
};

export default updates;
