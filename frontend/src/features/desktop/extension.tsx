import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import { DesktopBridge } from "./DesktopBridge";

const desktop: AppExtension = {
  footerItems: [DesktopBridge],
  routes: [{ id: "escritorio", label: "Escritorio", icon: <Icon name="plug" />, group: "sistema", order: 95, component: lazyPage(() => import("./DesktopSettingsView").then((m) => m.DesktopSettingsView)) }],
};

export default desktop;
