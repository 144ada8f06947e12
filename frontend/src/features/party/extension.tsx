import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import { PartyLink } from "./PartyLink";
import "./api";
import "./party.css";

const party: AppExtension = {
  routes: [{ id: "fiesta", label: "Fiesta", icon: <Icon name="users" />, group: "principal", order: 60, component: lazyPage(() => import("./PartyView").then((m) => m.PartyView)) }],
  headerItems: [PartyLink],
};

export default party;
