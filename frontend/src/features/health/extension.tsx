import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { HealthPage } from "./HealthPage";
import { SentinelWiring } from "./wiring";

const health: AppExtension = {
  routes: [{ id: "salud", label: "Salud", icon: <Icon name="shield" />, group: "sistema", order: 105, component: HealthPage }],
  footerItems: [SentinelWiring],
};

export default health;
