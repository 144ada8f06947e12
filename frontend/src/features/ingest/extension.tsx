import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import { CliIngest } from "./CliIngest";

const ingest: AppExtension = {
  frameWrapper: CliIngest,
  routes: [{ id: "anadir-enlace", label: "Añadir enlace", icon: <Icon name="link" />, group: "biblioteca", order: 15, component: lazyPage(() => import("./AddLinkView").then((m) => m.AddLinkView)) }],
};

export default ingest;
