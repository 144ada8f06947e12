import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { CratesView } from "./CratesView";
import "./api";

const crates: AppExtension = {
  routes: [{ id: "crates", label: "Smart crates", icon: <Icon name="layout" />, group: "biblioteca", order: 45, component: CratesView }],
};

export default crates;
