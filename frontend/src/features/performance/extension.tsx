import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { GamesView } from "./GamesView";
import { NowPlayingAccent } from "./NowPlayingAccent";
import { PerformanceRuntime } from "./PerformanceRuntime";
import { PerformanceView } from "./PerformanceView";
import "./api";
import "./performance.css";

const performance: AppExtension = {
  routes: [
    { id: "rendimiento", label: "Rendimiento", icon: <Icon name="chart" />, group: "sistema", order: 90, component: PerformanceView },
    { id: "juegos", label: "Juegos", icon: <Icon name="layout" />, group: "sistema", order: 91, component: GamesView },
  ],
  frameWrapper: PerformanceRuntime,
  footerItems: [NowPlayingAccent],
};

export default performance;
