import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { PartyLink } from "./PartyLink";
import { PartyView } from "./PartyView";
import "./api";
import "./party.css";

const party: AppExtension = {
  routes: [{ id: "fiesta", label: "Fiesta", icon: <Icon name="users" />, group: "principal", order: 60, component: PartyView }],
  headerItems: [PartyLink],
};

export default party;
