import { appearanceApi, type InstalledTheme } from "./api";
import { adoptThemeSheet, removeThemeSheet, themeColours } from "./themeSheet";

let colourKeys: string[] = [];

/** Applies an installed theme: its JSON's colours and its cleaned style sheet. */
export async function applyInstalledTheme(theme: InstalledTheme, root: HTMLElement = document.documentElement): Promise<void> {
  clearInstalledTheme(root);
  const colours = themeColours(theme.packJson);
  for (const [name, value] of Object.entries(colours)) root.style.setProperty(name, value);
  colourKeys = Object.keys(colours);
  if (theme.cssPath) adoptThemeSheet(await appearanceApi.readSheet(theme.cssPath));
}

export function clearInstalledTheme(root: HTMLElement = document.documentElement): void {
  for (const name of colourKeys) root.style.removeProperty(name);
  colourKeys = [];
  removeThemeSheet();
}
