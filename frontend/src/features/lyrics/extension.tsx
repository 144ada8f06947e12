import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { LyricsView } from "./LyricsView";

const lyrics: AppExtension = {
  routes: [{ id: "letra", label: "Letra", icon: <Icon name="music" />, group: "principal", order: 30, component: LyricsView }],
};

export default lyrics;
