// What the palette shows and does, apart from drawing it: the language sent, the groups, the keyboard moves and
// the quick commands this version can run.
import type { GlobalSearchHit, SearchHitKind } from "./api";

export const LIMITS = { limitSettings: 5, limitCommands: 5, limitTracks: 12 } as const;

/** "en" for an English interface only; every other language searches the Spanish texts. */
export function searchLang(language: string | null | undefined): "en" | "es" {
  const primary = (language ?? "").trim().toLowerCase().split(/[-_]/)[0];
  return primary === "en" ? "en" : "es";
}

export interface HitGroup {
  kind: SearchHitKind;
  label: string;
  hits: GlobalSearchHit[];
}

const GROUPS: { kind: SearchHitKind; label: string }[] = [
  { kind: "setting", label: "Ajustes" },
  { kind: "command", label: "Comandos" },
  { kind: "track", label: "Pistas" },
];

/** The answer's hits in their groups, each group in the answer's order; empty groups are left out. */
export function groupHits(results: GlobalSearchHit[]): HitGroup[] {
  return GROUPS.map((g) => ({ ...g, hits: results.filter((h) => h.kind === g.kind) })).filter((g) => g.hits.length > 0);
}

/** The hits in the order the keyboard walks them. */
export function flatHits(groups: HitGroup[]): GlobalSearchHit[] {
  return groups.flatMap((g) => g.hits);
}

export type PaletteKey = "ArrowDown" | "ArrowUp" | "PageDown" | "PageUp" | "Home" | "End";

/** The active position after a key: arrows wrap around, page keys jump to the next or previous group's first hit. */
export function moveActive(groups: HitGroup[], active: number, key: PaletteKey): number {
  const count = flatHits(groups).length;
  if (count === 0) return -1;
  const starts: number[] = [];
  let at = 0;
  for (const g of groups) {
    starts.push(at);
    at += g.hits.length;
  }
  switch (key) {
    case "ArrowDown":
      return active < 0 ? 0 : (active + 1) % count;
    case "ArrowUp":
      return active <= 0 ? count - 1 : active - 1;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    case "PageDown":
      return starts.find((s) => s > active) ?? starts[0]!;
    case "PageUp": {
      const before = starts.filter((s) => s < active);
      return before.length > 0 ? before[before.length - 1]! : starts[starts.length - 1]!;
    }
  }
}

/** What Enter does on a hit, told beside it. */
export function actionHint(hit: GlobalSearchHit, runnable: boolean): string {
  switch (hit.kind) {
    case "setting":
      return "Abrir";
    case "command":
      return runnable ? "Ejecutar" : "No disponible";
    case "track":
      return "Reproducir";
  }
}

/** Quick commands this version runs; the others are answered with `notBuiltText`. */
export const QUICK_VOLUME: Record<string, number> = { setVolume0: 0, setVolume50: 0.5, setVolume100: 1 };
/** Quick commands that the player answers. */
export const PLAYER_COMMANDS: Record<string, "playPause" | "next" | "previous" | "nowPlaying"> = {
  playPause: "playPause",
  nextTrack: "next",
  previousTrack: "previous",
  nowPlayingImmersive: "nowPlaying",
};
export const RUNNABLE_COMMANDS = new Set(["openSettings", ...Object.keys(QUICK_VOLUME), ...Object.keys(PLAYER_COMMANDS)]);

export function notBuiltText(title: string): string {
  return `«${title}» todavía no está disponible en esta versión.`;
}

/** The settings page's section for a setting hit; sections the page does not have open the page at its start. */
export const SETTINGS_SECTIONS = ["visual", "playback", "general", "connectivity"] as const;
