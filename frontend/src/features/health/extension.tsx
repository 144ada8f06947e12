import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import { SentinelWiring } from "./wiring";

const health: AppExtension = {
  routes: [{ id: "salud", label: "Salud", icon: <Icon name="shield" />, group: "sistema", order: 105, component: lazyPage(() => import("./HealthPage").then((m) => m.HealthPage)) }],
  footerItems: [SentinelWiring],
};

export default health;
