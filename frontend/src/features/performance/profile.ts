// How the page follows the published profile: custom properties and classes on the root element.

import type { ForegroundProcess, OptimizerState } from "./api";

/** The classes of an eco start; added once, never removed. */
export const ECO_BOOT_CLASSES = [
  "vornix-survival",
  "vornix-tiv-eco",
  "vornix-optimize-glass-off",
  "vornix-opt-no-animations",
  "vornix-opt-wallpaper-blur-off",
  "vornix-opt-no-cover-shadow",
] as const;

export const GAME_CLASS = "vornix-game-foreground";

export function applyOptimizerState(root: HTMLElement, state: OptimizerState): void {
  const p = state.profile;
  root.style.setProperty("--vornix-fps-limit", String(p.fps_limit));
  root.style.setProperty("--vornix-animation-rate", String(p.animation_rate));
  root.style.setProperty("--vornix-list-overscan", String(p.library_overscan));
  root.style.setProperty("--vornix-list-preload", String(p.library_preload_rows));
  root.style.setProperty("--vornix-visible-rows", String(p.max_visible_library_rows));
  root.style.setProperty("--vornix-cache-items", String(p.max_cache_items));
  root.classList.toggle("vornix-opt-blur-off", p.disable_blur);
  root.classList.toggle("vornix-opt-shadows-off", p.disable_shadows);
  root.classList.toggle("vornix-opt-still", p.animation_rate === 0);
  root.dataset.tivTier = state.tiv_effective_tier;
  root.dataset.optimizerProfile = state.active_profile;
  if (state.tiv_boot_tier === "eco" && root.dataset.tivBoot !== "eco") {
    root.classList.add(...ECO_BOOT_CLASSES);
    root.dataset.tivBoot = "eco";
  }
}

/** A full-screen program of another process is in front: the page stops its animations. */
export function applyForeground(root: HTMLElement, fg: ForegroundProcess | null): void {
  root.classList.toggle(GAME_CLASS, !!fg && fg.is_fullscreen);
}

/** Frame-budget stress from frame times: more than a quarter of the frames over 50 ms. */
export function framesStressed(frameMs: readonly number[]): boolean {
  if (frameMs.length < 10) return false;
  const slow = frameMs.filter((ms) => ms > 50).length;
  return slow * 4 > frameMs.length;
}

/** Frame times are sampled for one second in this many. */
export const FRAME_SAMPLE_EVERY_S = 5;

/** A timer that fired this much later than asked means the main thread stalled. */
export const STALL_MS = 5000;

/** Activity reports at most this often. */
export const ACTIVITY_THROTTLE_MS = 5000;

/** The accent of a cover palette: its first entry when it is a CSS hex colour. */
export function accentOf(palette: readonly string[] | null): string | null {
  const first = palette?.[0];
  return first && /^#[0-9a-fA-F]{6}$/.test(first) ? first : null;
}

/** Where a track's cover palette comes from: the stored row, the cover itself, and the store it goes back to. */
export interface PaletteSources {
  stored(trackId: string): Promise<readonly string[] | null>;
  /** Measured from the cover; empty without one. */
  measured(trackId: string): Promise<string[]>;
  save(trackId: string, palette: string[]): Promise<unknown>;
}

/**
 * The now-playing accent of a track: from its stored palette, else from one measured on its cover, which is
 * then stored so the next time needs no measuring. A failing source counts as having nothing.
 */
export async function coverAccent(trackId: string, sources: PaletteSources): Promise<string | null> {
  const stored = await sources.stored(trackId).catch(() => null);
  if (stored && stored.length > 0) return accentOf(stored);
  const palette = await sources.measured(trackId).catch(() => []);
  if (palette.length === 0) return null;
  await sources.save(trackId, palette).catch(() => undefined);
  return accentOf(palette);
}

/** The track after the one at `index`, when there is one. */
export function nextQueued<T>(queue: readonly T[], index: number): T | null {
  return (index >= 0 ? queue[index + 1] : undefined) ?? null;
}
