// The active wallpaper behind the whole application, and the applied theme at start.
import { useEffect, useState, type ReactNode } from "react";
import { invoke } from "../../shell/client";
import { assetUrl } from "../profiles";
import { appearanceApi } from "./api";
import { applyInstalledTheme } from "./applyTheme";
import { activeThemeId, installedThemes, WALLPAPER_CHANGED } from "./store";

/** The page's URL of a stored "vornix://data/…" reference, or null when the file is not reachable. */
export async function wallpaperUrl(reference: string): Promise<string | null> {
  try {
    return assetUrl(await invoke("resolve_vornix_uri_cmd", { uri: reference }));
  } catch {
    return null;
  }
}

export function AppearanceLayer({ children }: { children: ReactNode }) {
  const [shown, setShown] = useState<{ url: string; video: boolean } | null>(null);

  useEffect(() => {
    const active = installedThemes().find((t) => t.id === activeThemeId());
    if (active) void applyInstalledTheme(active).catch(() => undefined);
  }, []);

  useEffect(() => {
    let alive = true;
    const refresh = async () => {
      const reference = await appearanceApi.wallpaperPath().catch(() => null);
      const url = reference ? await wallpaperUrl(reference) : null;
      if (!alive) return;
      setShown(url ? { url, video: /\.(mp4|webm)$/i.test(reference ?? "") } : null);
    };
    void refresh();
    window.addEventListener(WALLPAPER_CHANGED, refresh);
    return () => {
      alive = false;
      window.removeEventListener(WALLPAPER_CHANGED, refresh);
    };
  }, []);

  return (
    <>
      {shown && (
        <div className="appearance-backdrop" data-testid="appearance-backdrop" aria-hidden="true">
          {shown.video ? <video src={shown.url} autoPlay muted loop playsInline /> : <img src={shown.url} alt="" />}
        </div>
      )}
      {children}
    </>
  );
}
