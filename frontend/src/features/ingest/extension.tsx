import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { AddLinkView } from "./AddLinkView";
import { CliIngest } from "./CliIngest";

const ingest: AppExtension = {
  frameWrapper: CliIngest,
  routes: [{ id: "anadir-enlace", label: "Añadir enlace", icon: <Icon name="link" />, group: "biblioteca", order: 15, component: AddLinkView }],
};

export default ingest;
