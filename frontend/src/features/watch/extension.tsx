import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { WatchView } from "./WatchView";

const watch: AppExtension = {
  routes: [{ id: "vigiladas", label: "Listas vigiladas", icon: <Icon name="eye" />, group: "biblioteca", order: 20, component: WatchView }],
};

export default watch;
