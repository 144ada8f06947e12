import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import { NowPlayingAccent } from "./NowPlayingAccent";
import { PerformanceRuntime } from "./PerformanceRuntime";
import "./api";
import "./performance.css";

const performance: AppExtension = {
  routes: [
    { id: "rendimiento", label: "Rendimiento", icon: <Icon name="chart" />, group: "sistema", order: 90, component: lazyPage(() => import("./PerformanceView").then((m) => m.PerformanceView)) },
    { id: "juegos", label: "Juegos", icon: <Icon name="layout" />, group: "sistema", order: 91, component: lazyPage(() => import("./GamesView").then((m) => m.GamesView)) },
  ],
  frameWrapper: PerformanceRuntime,
  footerItems: [NowPlayingAccent],
};

export default performance;
