import type { AppExtension } from "../../shared/extensions";
import { PlayerDock } from "./NowPlaying";
import { PlayerProvider } from "./PlayerProvider";
import { soundSettingsRoute } from "./sound";

const player: AppExtension = {
  frameWrapper: PlayerProvider,
  footerItems: [PlayerDock],
  routes: [soundSettingsRoute],
};

export default player;
