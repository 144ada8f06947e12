// «Tema» and «Fondos» in the frame, and the layer that puts the wallpaper and the applied theme on the page.
import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import { AppearanceLayer } from "./Backdrop";

export const THEME_ROUTE = "tema";
export const WALLPAPER_ROUTE = "fondos";

const extension: AppExtension = {
  routes: [
    { id: THEME_ROUTE, label: "Tema", icon: <Icon name="palette" />, group: "sistema", order: 90, component: lazyPage(() => import("./ThemePage").then((m) => m.ThemePage)) },
    { id: WALLPAPER_ROUTE, label: "Fondos", icon: <Icon name="image" />, group: "sistema", order: 91, component: lazyPage(() => import("./WallpaperPage").then((m) => m.WallpaperPage)) },
  ],
  frameWrapper: AppearanceLayer,
};

export default extension;
