import { describe, expect, it } from "vitest";
import { DEFAULT_ACCENT, DEFAULT_TEMPLATE, diffPreferences, resolvePreferences, type StoredPreferences } from "./preferences";

const fresh: StoredPreferences = {
  accent_color: null, mode: null, glass_intensity: null, font_family: null, grid_density: null, wallpaper_path: null,
  home_layout: null, show_stats_on_home: null, home_page: null, language: null, volume: null, party_password: null,
  organize_template: DEFAULT_TEMPLATE, queue_action_remember: null, queue_default_action: null, wallpaper_width: null,
  wallpaper_height: null, wallpaper_media_type: null, oxe_output_device_id: null,
};

describe("preferences", () => {
  it("fills unset or foreign values with the front-end's defaults", () => {
    const p = resolvePreferences(fresh);
    expect(p).toMatchObject({ mode: "dark", accent: DEFAULT_ACCENT, density: "comfortable", homePage: "inicio", volume: 0.85, queueAction: "playNext" });

    const odd = resolvePreferences({ ...fresh, mode: "sepia", accent_color: "red", volume: 3, queue_default_action: "addtoend", organize_template: "   " });
    expect(odd).toMatchObject({ mode: "dark", accent: DEFAULT_ACCENT, volume: 1, queueAction: "playNext", organizeTemplate: DEFAULT_TEMPLATE });
  });

  it("keeps the stored section order and ids it does not know, adding missing sections", () => {
    const p = resolvePreferences({ ...fresh, home_layout: [{ id: "sistema", visible: false }, { id: "futura", visible: true }] });
    expect(p.homeLayout).toEqual([
      { id: "sistema", visible: false },
      { id: "futura", visible: true },
      { id: "bienvenida", visible: true },
      { id: "estadisticas", visible: true },
    ]);
  });

  it("sends only what changed, under the command's keys", () => {
    const before = resolvePreferences(fresh);
    expect(diffPreferences(before, before)).toEqual({});
    const after = { ...before, mode: "light" as const, volume: 0.35, homeLayout: [...before.homeLayout].reverse(), queueAction: "addToEnd" as const };
    expect(diffPreferences(before, after)).toEqual({
      mode: "light",
      volume: 0.35,
      home_layout: [...before.homeLayout].reverse(),
      queue_default_action: "addToEnd",
    });
  });
});
