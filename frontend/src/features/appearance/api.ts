import { invoke } from "../../shell/client";

/** The theme settings the command stores; every key optional, snake_case like the stored file. */
export interface SaveThemeConfigInput {
  accent_color?: string;
  mode?: string;
  glass_intensity?: number;
  font_family?: string;
  grid_density?: string;
  wallpaper_path?: string;
}

/** A theme package installed in the data folder's themes/. */
export interface InstalledTheme {
  id: string;
  name: string;
  packJson: string;
  cssPath: string | null;
  installDir: string;
}

/** One saved wallpaper; `path` is a "vornix://data/…" reference when the file is in a data folder. */
export interface WallpaperEntry {
  id: string;
  path: string;
  width: number;
  height: number;
  palette: string[];
  media_type: "image" | "gif" | "video" | string;
  added_at: string;
}

export interface SaveWallpaperArgs {
  imageBytes: number[];
  width: number;
  height: number;
  palette: string[];
  mediaType?: string;
}

declare module "../../shell/commands" {
  interface Commands {
    save_theme_config_cmd: { args: { input: SaveThemeConfigInput }; result: null };
    install_theme_from_url_cmd: { args: { url: string }; result: InstalledTheme };
    save_wallpaper_cmd: { args: SaveWallpaperArgs; result: WallpaperEntry };
    activate_wallpaper_cmd: { args: { path: string }; result: null };
    clear_wallpaper_cmd: { args: NoArgs; result: null };
    remove_wallpaper_history_cmd: { args: { id: string }; result: null };
    get_wallpaper_history_cmd: { args: NoArgs; result: WallpaperEntry[] };
    get_wallpaper_path_cmd: { args: NoArgs; result: string | null };
    fetch_wallpaper_image_cmd: { args: { url: string }; result: number[] };
    remove_background_cmd: { args: { pngBytes: number[] }; result: number[] };
    read_text_file_cmd: { args: { path: string }; result: string };
  }
}

export const appearanceApi = {
  saveTheme: (input: SaveThemeConfigInput) => invoke("save_theme_config_cmd", { input }),
  installTheme: (url: string) => invoke("install_theme_from_url_cmd", { url }),
  readSheet: (path: string) => invoke("read_text_file_cmd", { path }),
  saveWallpaper: (args: SaveWallpaperArgs) => invoke("save_wallpaper_cmd", args),
  activateWallpaper: (path: string) => invoke("activate_wallpaper_cmd", { path }),
  clearWallpaper: () => invoke("clear_wallpaper_cmd"),
  removeWallpaper: (id: string) => invoke("remove_wallpaper_history_cmd", { id }),
  wallpaperHistory: () => invoke("get_wallpaper_history_cmd"),
  wallpaperPath: () => invoke("get_wallpaper_path_cmd"),
  fetchWallpaper: (url: string) => invoke("fetch_wallpaper_image_cmd", { url }),
  removeBackground: (pngBytes: number[]) => invoke("remove_background_cmd", { pngBytes }),
};
