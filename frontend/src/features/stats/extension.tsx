import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { StatsView } from "./StatsView";

const stats: AppExtension = {
  routes: [{ id: "estadisticas", label: "Estadísticas", icon: <Icon name="chart" />, group: "biblioteca", order: 40, component: StatsView }],
};

export default stats;
