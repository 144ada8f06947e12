import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import "./api";

const crates: AppExtension = {
  routes: [{ id: "crates", label: "Smart crates", icon: <Icon name="layout" />, group: "biblioteca", order: 45, component: lazyPage(() => import("./CratesView").then((m) => m.CratesView)) }],
};

export default crates;
