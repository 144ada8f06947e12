import { appearanceApi, type InstalledTheme } from "./api";
import { adoptThemeSheet, removeThemeSheet, themeColours } from "./themeSheet";

let colourKeys: string[] = [];

/** The sheet as the page may read it: its data link (themes live in the base data folder's themes/<id>/). */
export function sheetReference(theme: InstalledTheme): string | null {
  if (!theme.cssPath) return null;
  const name = theme.cssPath.split(/[\\/]/).pop();
  return name ? `vornix://data/themes/${theme.id}/${name}` : null;
}

/** Applies an installed theme: its JSON's colours and its cleaned style sheet. */
export async function applyInstalledTheme(theme: InstalledTheme, root: HTMLElement = document.documentElement): Promise<void> {
  clearInstalledTheme(root);
  const colours = themeColours(theme.packJson);
  for (const [name, value] of Object.entries(colours)) root.style.setProperty(name, value);
  colourKeys = Object.keys(colours);
  const sheet = sheetReference(theme);
  if (sheet) adoptThemeSheet(await appearanceApi.readSheet(sheet));
}

export function clearInstalledTheme(root: HTMLElement = document.documentElement): void {
  for (const name of colourKeys) root.style.removeProperty(name);
  colourKeys = [];
  removeThemeSheet();
}
