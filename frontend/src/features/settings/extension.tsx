import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";

const settings: AppExtension = {
  routes: [{ id: "ajustes", label: "Ajustes", icon: <Icon name="settings" />, group: "sistema", order: 100, component: lazyPage(() => import("./SettingsPage").then((m) => m.SettingsPage)) }],
};

export default settings;
