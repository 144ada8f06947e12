import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import { DesktopBridge } from "./DesktopBridge";
import { OpenedFiles } from "./OpenedFiles";

const desktop: AppExtension = {
  footerItems: [DesktopBridge, OpenedFiles],
  routes: [{ id: "escritorio", label: "Escritorio", icon: <Icon name="plug" />, group: "sistema", order: 95, component: lazyPage(() => import("./DesktopSettingsView").then((m) => m.DesktopSettingsView)) }],
};

export default desktop;
