import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";

const stats: AppExtension = {
  routes: [{ id: "estadisticas", label: "Estadísticas", icon: <Icon name="chart" />, group: "biblioteca", order: 40, component: lazyPage(() => import("./StatsView").then((m) => m.StatsView)) }],
};

export default stats;
