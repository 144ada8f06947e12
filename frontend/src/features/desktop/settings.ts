// The desktop settings live in the page's local storage (the back-end keeps none of them), under one
// versioned key, read field by field so a damaged value costs only itself.
import { useSyncExternalStore } from "react";

export interface DesktopSettings {
  /** "Controles multimedia del escritorio". */
  windowsThumbbarEnabled: boolean;
  discordEnabled: boolean;
  /** The Discord application id; empty: the built-in one. */
  discordClientId: string;
  /** Shown after "@" in the presence. */
  discordProfileSlug: string;
  /** The icon in the system tray; the back-end shows it at start, so the page hides it again when off. */
  trayEnabled: boolean;
}

export const DESKTOP_SETTINGS_KEY = "vornix-desktop-settings-v1";

export const DEFAULT_DESKTOP_SETTINGS: DesktopSettings = {
  windowsThumbbarEnabled: true,
  discordEnabled: false,
  discordClientId: "",
  discordProfileSlug: "",
  trayEnabled: true,
};

export function readDesktopSettings(raw: string | null): DesktopSettings {
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = raw ? JSON.parse(raw) : {};
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) stored = parsed as Record<string, unknown>;
  } catch {
    stored = {};
  }
  const bool = (k: keyof DesktopSettings) => (typeof stored[k] === "boolean" ? (stored[k] as boolean) : (DEFAULT_DESKTOP_SETTINGS[k] as boolean));
  const text = (k: keyof DesktopSettings) => (typeof stored[k] === "string" ? (stored[k] as string).slice(0, 64) : (DEFAULT_DESKTOP_SETTINGS[k] as string));
  return {
    windowsThumbbarEnabled: bool("windowsThumbbarEnabled"),
    discordEnabled: bool("discordEnabled"),
    discordClientId: text("discordClientId"),
    discordProfileSlug: text("discordProfileSlug"),
    trayEnabled: bool("trayEnabled"),
  };
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

let current: DesktopSettings | null = null;
const listeners = new Set<() => void>();

export const desktopSettings = {
  get(): DesktopSettings {
    if (!current) current = readDesktopSettings(storage()?.getItem(DESKTOP_SETTINGS_KEY) ?? null);
    return current;
  },
  update(change: Partial<DesktopSettings>): DesktopSettings {
    current = { ...desktopSettings.get(), ...change };
    try {
      storage()?.setItem(DESKTOP_SETTINGS_KEY, JSON.stringify(current));
    } catch {
      // A full or refused storage keeps the setting for this session only.
    }
    for (const l of listeners) l();
    return current;
  },
  subscribe(l: () => void): () => void {
    listeners.add(l);
    return () => listeners.delete(l);
  },
  /** Tests: forget the cached value. */
  reset(): void {
    current = null;
  },
};

export function useDesktopSettings(): DesktopSettings {
  return useSyncExternalStore(desktopSettings.subscribe, desktopSettings.get, desktopSettings.get);
}
