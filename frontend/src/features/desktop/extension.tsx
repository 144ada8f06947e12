import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { DesktopBridge } from "./DesktopBridge";
import { DesktopSettingsView } from "./DesktopSettingsView";

const desktop: AppExtension = {
  footerItems: [DesktopBridge],
  routes: [{ id: "escritorio", label: "Escritorio", icon: <Icon name="plug" />, group: "sistema", order: 95, component: DesktopSettingsView }],
};

export default desktop;
