import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";

const library: AppExtension = {
  routes: [{ id: "biblioteca", label: "Biblioteca", icon: <Icon name="music" />, group: "biblioteca", order: 10, component: lazyPage(() => import("./LibraryPage").then((m) => m.LibraryPage)) }],
};

export default library;
