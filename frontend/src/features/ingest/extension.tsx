import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { AddLinkView } from "./AddLinkView";

const ingest: AppExtension = {
  routes: [{ id: "anadir-enlace", label: "Añadir enlace", icon: <Icon name="link" />, group: "biblioteca", order: 15, component: AddLinkView }],
};

export default ingest;
