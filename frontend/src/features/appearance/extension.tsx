// «Tema» and «Fondos» in the frame, and the layer that puts the wallpaper and the applied theme on the page.
import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { AppearanceLayer } from "./Backdrop";
import { THEME_ROUTE, ThemePage } from "./ThemePage";
import { WALLPAPER_ROUTE, WallpaperPage } from "./WallpaperPage";

const extension: AppExtension = {
  routes: [
    { id: THEME_ROUTE, label: "Tema", icon: <Icon name="palette" />, group: "sistema", order: 90, component: ThemePage },
    { id: WALLPAPER_ROUTE, label: "Fondos", icon: <Icon name="image" />, group: "sistema", order: 91, component: WallpaperPage },
  ],
  frameWrapper: AppearanceLayer,
};

export default extension;
