import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { invoke } from "../shell/client";

export interface HomeLayoutItem {
  id: string;
  visible: boolean;
}

export type QueueAction = "playNext" | "addToEnd" | "playNowClear";

/** The stored preferences as the back-end answers them; null means never set. */
export interface StoredPreferences {
  accent_color: string | null;
  mode: string | null;
  glass_intensity: number | null;
  font_family: string | null;
  grid_density: string | null;
  wallpaper_path: string | null;
  home_layout: HomeLayoutItem[] | null;
  show_stats_on_home: boolean | null;
  home_page: string | null;
  language: string | null;
  volume: number | null;
  party_password: null;
  organize_template: string;
  queue_action_remember: boolean | null;
  queue_default_action: string | null;
  wallpaper_width: number | null;
  wallpaper_height: number | null;
  wallpaper_media_type: string | null;
  oxe_output_device_id: string | null;
}

export interface SavePreferencesInput {
  mode?: string;
  accent_color?: string;
  font_family?: string;
  grid_density?: string;
  glass_intensity?: number;
  wallpaper_path?: string;
  home_layout?: HomeLayoutItem[];
  show_stats_on_home?: boolean;
  home_page?: string;
  language?: string;
  volume?: number;
  queue_action_remember?: boolean;
  queue_default_action?: QueueAction;
  organize_template?: string;
  party_password?: string;
}

export type ThemeMode = "dark" | "light" | "system";
export type GridDensity = "compact" | "comfortable" | "spacious";

/** Preferences with this front-end's defaults filled in. */
export interface Preferences {
  mode: ThemeMode;
  accent: string;
  glass: number;
  font: string;
  density: GridDensity;
  homeLayout: HomeLayoutItem[];
  showStatsOnHome: boolean;
  homePage: string;
  language: string;
  volume: number;
  organizeTemplate: string;
  queueRemember: boolean;
  queueAction: QueueAction;
  wallpaperPath: string | null;
  outputDevice: string | null;
}

export const DEFAULT_ACCENT = "#7c6cff";
export const DEFAULT_TEMPLATE = "{artist}/{album}/{track}.{ext}";
export const HOME_SECTIONS: { id: string; label: string }[] = [
  { id: "bienvenida", label: "Bienvenida y accesos" },
  { id: "estadisticas", label: "Estadísticas de uso" },
  { id: "sistema", label: "Estado de la aplicación" },
];

// The system font by the name the window gives it (--vornix-system-ui, the family system-ui stands for on this
// machine): the window's engine matches system-ui afresh for every size and weight, a named family once.
// Without the window's name (a browser on the test bridge) it is system-ui itself.
const SYSTEM_UI = "var(--vornix-system-ui, system-ui), system-ui";

export const FONTS: { value: string; label: string; stack: string }[] = [
  { value: "system", label: "Sistema", stack: `${SYSTEM_UI}, "Segoe UI", Cantarell, Ubuntu, "DejaVu Sans", sans-serif` },
  { value: "humanist", label: "Humanista", stack: `"Noto Sans", "Open Sans", "DejaVu Sans", ${SYSTEM_UI}, sans-serif` },
  { value: "rounded", label: "Redondeada", stack: `"Nunito", "Quicksand", "Comfortaa", ${SYSTEM_UI}, sans-serif` },
  { value: "serif", label: "Con serifa", stack: '"Noto Serif", "DejaVu Serif", Georgia, serif' },
  { value: "mono", label: "Monoespaciada", stack: '"JetBrains Mono", "DejaVu Sans Mono", ui-monospace, monospace' },
];

const MODES: ThemeMode[] = ["dark", "light", "system"];
const DENSITIES: GridDensity[] = ["compact", "comfortable", "spacious"];
const QUEUE_ACTIONS: QueueAction[] = ["playNext", "addToEnd", "playNowClear"];
const HEX = /^#[0-9a-fA-F]{6}$/;

function oneOf<T extends string>(value: string | null | undefined, allowed: readonly T[], fallback: T): T {
  return value && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

export function resolvePreferences(s: StoredPreferences | null): Preferences {
  const layout = s?.home_layout ?? HOME_SECTIONS.map((h) => ({ id: h.id, visible: true }));
  return {
    mode: oneOf(s?.mode, MODES, "dark"),
    accent: s?.accent_color && HEX.test(s.accent_color) ? s.accent_color.toLowerCase() : DEFAULT_ACCENT,
    glass: typeof s?.glass_intensity === "number" ? Math.min(255, Math.max(0, Math.round(s.glass_intensity))) : 140,
    font: s?.font_family && FONTS.some((f) => f.value === s.font_family) ? s.font_family : "system",
    density: oneOf(s?.grid_density, DENSITIES, "comfortable"),
    homeLayout: completeLayout(layout),
    showStatsOnHome: s?.show_stats_on_home ?? true,
    homePage: s?.home_page || "inicio",
    language: s?.language || "es",
    volume: typeof s?.volume === "number" ? Math.min(1, Math.max(0, s.volume)) : 0.85,
    organizeTemplate: s?.organize_template?.trim() || DEFAULT_TEMPLATE,
    queueRemember: s?.queue_action_remember ?? false,
    queueAction: oneOf(s?.queue_default_action, QUEUE_ACTIONS, "playNext"),
    wallpaperPath: s?.wallpaper_path ?? null,
    outputDevice: s?.oxe_output_device_id ?? null,
  };
}

/** Keeps the stored order (ids this version does not know included) and adds the sections it lacks. */
function completeLayout(layout: HomeLayoutItem[]): HomeLayoutItem[] {
  const seen = new Set<string>();
  const out: HomeLayoutItem[] = [];
  for (const item of layout) {
    if (seen.has(item.id)) continue;
    seen.add(item.id);
    out.push({ id: item.id, visible: item.visible });
  }
  for (const h of HOME_SECTIONS) if (!seen.has(h.id)) out.push({ id: h.id, visible: true });
  return out;
}

/** The fields that differ between two resolved preference sets, in the command's shape. */
export function diffPreferences(before: Preferences, after: Preferences): SavePreferencesInput {
  const out: SavePreferencesInput = {};
  if (before.mode !== after.mode) out.mode = after.mode;
  if (before.accent !== after.accent) out.accent_color = after.accent;
  if (before.glass !== after.glass) out.glass_intensity = after.glass;
  if (before.font !== after.font) out.font_family = after.font;
  if (before.density !== after.density) out.grid_density = after.density;
  if (JSON.stringify(before.homeLayout) !== JSON.stringify(after.homeLayout)) out.home_layout = after.homeLayout;
  if (before.showStatsOnHome !== after.showStatsOnHome) out.show_stats_on_home = after.showStatsOnHome;
  if (before.homePage !== after.homePage) out.home_page = after.homePage;
  if (before.language !== after.language) out.language = after.language;
  if (before.volume !== after.volume) out.volume = after.volume;
  if (before.organizeTemplate !== after.organizeTemplate) out.organize_template = after.organizeTemplate;
  if (before.queueRemember !== after.queueRemember) out.queue_action_remember = after.queueRemember;
  if (before.queueAction !== after.queueAction) out.queue_default_action = after.queueAction;
  return out;
}

function contrastOn(hex: string): string {
  const n = parseInt(hex.slice(1), 16);
  const [r, g, b] = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map((c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  }) as [number, number, number];
  const lum = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return lum > 0.45 ? "#0b0b10" : "#ffffff";
}

function systemPrefersLight(): boolean {
  return typeof window !== "undefined" && !!window.matchMedia?.("(prefers-color-scheme: light)").matches;
}

/** Puts the look on the document root; every colour and spacing in the style sheet follows it. */
export function applyTheme(p: Pick<Preferences, "mode" | "accent" | "glass" | "font" | "density">, root: HTMLElement = document.documentElement): void {
  const theme = p.mode === "system" ? (systemPrefersLight() ? "light" : "dark") : p.mode;
  root.dataset["theme"] = theme;
  root.dataset["density"] = p.density;
  root.style.setProperty("--accent", p.accent);
  root.style.setProperty("--accent-contrast", contrastOn(p.accent));
  root.style.setProperty("--glass", (p.glass / 255).toFixed(3));
  root.style.setProperty("--font-ui", FONTS.find((f) => f.value === p.font)?.stack ?? FONTS[0]!.stack);
}

interface PreferencesApi {
  status: "loading" | "ready" | "error";
  prefs: Preferences;
  stored: StoredPreferences | null;
  error: unknown;
  /** Reads the preferences again (after a profile switch they come from another folder). */
  reload(): Promise<void>;
  /** Saves a partial change and reads the stored values back. Rejects with the command's error. */
  save(input: SavePreferencesInput): Promise<void>;
}

const PreferencesContext = createContext<PreferencesApi | null>(null);

export function PreferencesProvider({ children }: { children: ReactNode }) {
  const [stored, setStored] = useState<StoredPreferences | null>(null);
  const [status, setStatus] = useState<PreferencesApi["status"]>("loading");
  const [error, setError] = useState<unknown>(null);

  const reload = useCallback(async () => {
    try {
      const s = await invoke("get_app_preferences_cmd");
      setStored(s);
      setError(null);
      setStatus("ready");
    } catch (err) {
      setError(err);
      setStatus((prev) => (prev === "ready" ? "ready" : "error"));
    }
  }, []);

  const save = useCallback(
    async (input: SavePreferencesInput) => {
      await invoke("save_app_preferences_cmd", { input });
      await reload();
    },
    [reload],
  );

  // Asked as the provider commits rather than after the frame it holds back is painted (see IdentityGate).
  useLayoutEffect(() => {
    void reload();
  }, [reload]);

  const prefs = useMemo(() => resolvePreferences(stored), [stored]);

  useEffect(() => {
    applyTheme(prefs);
    if (prefs.mode !== "system" || !window.matchMedia) return;
    const mq = window.matchMedia("(prefers-color-scheme: light)");
    const follow = () => applyTheme(prefs);
    mq.addEventListener?.("change", follow);
    return () => mq.removeEventListener?.("change", follow);
  }, [prefs]);

  const api = useMemo(() => ({ status, prefs, stored, error, reload, save }), [status, prefs, stored, error, reload, save]);
  return <PreferencesContext.Provider value={api}>{children}</PreferencesContext.Provider>;
}

/** The preferences where a provider is mounted; null in views shown on their own. */
export function useOptionalPreferences(): PreferencesApi | null {
  return useContext(PreferencesContext);
}

export function usePreferences(): PreferencesApi {
  const api = useContext(PreferencesContext);
  if (!api) throw new Error("usePreferences fuera de PreferencesProvider");
  return api;
}
