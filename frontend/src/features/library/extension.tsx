import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { LibraryPage } from "./LibraryPage";

const library: AppExtension = {
  routes: [{ id: "biblioteca", label: "Biblioteca", icon: <Icon name="music" />, group: "biblioteca", order: 10, component: LibraryPage }],
};

export default library;
