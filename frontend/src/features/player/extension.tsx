import type { AppExtension } from "../../shared/extensions";
import { PlayerDock } from "./NowPlaying";
import { lyricsRoute } from "./PlayerLyrics";
import { PlayerProvider } from "./PlayerProvider";
import { soundSettingsRoute } from "./sound";

const player: AppExtension = {
  frameWrapper: PlayerProvider,
  footerItems: [PlayerDock],
  routes: [lyricsRoute, soundSettingsRoute],
};

export default player;
