// The page's own record of installed themes and which one is applied (the back-end keeps only the files).
import type { InstalledTheme } from "./api";

const THEMES_KEY = "vornix-installed-themes";
const ACTIVE_KEY = "vornix-active-theme";
export const WALLPAPER_CHANGED = "vornix-wallpaper-changed";

export function installedThemes(): InstalledTheme[] {
  try {
    const list = JSON.parse(localStorage.getItem(THEMES_KEY) ?? "[]") as unknown;
    return Array.isArray(list) ? (list as InstalledTheme[]).filter((t) => t && typeof t.id === "string") : [];
  } catch {
    return [];
  }
}

export function rememberTheme(theme: InstalledTheme): InstalledTheme[] {
  const list = [theme, ...installedThemes().filter((t) => t.id !== theme.id)];
  localStorage.setItem(THEMES_KEY, JSON.stringify(list));
  return list;
}

export function forgetTheme(id: string): InstalledTheme[] {
  const list = installedThemes().filter((t) => t.id !== id);
  localStorage.setItem(THEMES_KEY, JSON.stringify(list));
  if (activeThemeId() === id) setActiveThemeId(null);
  return list;
}

export function activeThemeId(): string | null {
  return localStorage.getItem(ACTIVE_KEY);
}

export function setActiveThemeId(id: string | null): void {
  if (id) localStorage.setItem(ACTIVE_KEY, id);
  else localStorage.removeItem(ACTIVE_KEY);
}

export function announceWallpaperChange(): void {
  window.dispatchEvent(new Event(WALLPAPER_CHANGED));
}
