import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import "./api";

const insights: AppExtension = {
  routes: [
    { id: "biografia", label: "Biografía musical", icon: <Icon name="history" />, group: "biblioteca", order: 41, component: lazyPage(() => import("./BiographyView").then((m) => m.BiographyView)) },
    { id: "escucha", label: "Tu escucha", icon: <Icon name="chart" />, group: "biblioteca", order: 42, component: lazyPage(() => import("./ListeningView").then((m) => m.ListeningView)) },
    { id: "biblioteca-viva", label: "Biblioteca viva", icon: <Icon name="users" />, group: "biblioteca", order: 43, component: lazyPage(() => import("./LivingView").then((m) => m.LivingView)) },
    { id: "curar", label: "Curar", icon: <Icon name="sliders" />, group: "biblioteca", order: 44, component: lazyPage(() => import("./CurateView").then((m) => m.CurateView)) },
  ],
};

export default insights;
