import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { BiographyView } from "./BiographyView";
import { CurateView } from "./CurateView";
import { ListeningView } from "./ListeningView";
import { LivingView } from "./LivingView";
import "./api";

const insights: AppExtension = {
  routes: [
    { id: "biografia", label: "Biografía musical", icon: <Icon name="history" />, group: "biblioteca", order: 41, component: BiographyView },
    { id: "escucha", label: "Tu escucha", icon: <Icon name="chart" />, group: "biblioteca", order: 42, component: ListeningView },
    { id: "biblioteca-viva", label: "Biblioteca viva", icon: <Icon name="users" />, group: "biblioteca", order: 43, component: LivingView },
    { id: "curar", label: "Curar", icon: <Icon name="sliders" />, group: "biblioteca", order: 44, component: CurateView },
  ],
};

export default insights;
