import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { SettingsPage } from "./SettingsPage";

const settings: AppExtension = {
  routes: [{ id: "ajustes", label: "Ajustes", icon: <Icon name="settings" />, group: "sistema", order: 100, component: SettingsPage }],
};

export default settings;
