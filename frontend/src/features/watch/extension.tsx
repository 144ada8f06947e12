import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";

const watch: AppExtension = {
  routes: [{ id: "vigiladas", label: "Listas vigiladas", icon: <Icon name="eye" />, group: "biblioteca", order: 20, component: lazyPage(() => import("./WatchView").then((m) => m.WatchView)) }],
};

export default watch;
