import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { NavigationContext } from "../../shared/navigation";
import { NoticeProvider } from "../../shared/notices";
import { DEFAULT_TEMPLATE, PreferencesProvider, type StoredPreferences } from "../../shared/preferences";
import { setShellClient, type CommandArgs } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { SettingsPage } from "./SettingsPage";
import { settingsSectionRequest } from "./sectionRequest";

afterEach(() => {
  cleanup();
  setShellClient(null);
  vi.unstubAllGlobals();
});

function backend(failSave = false) {
  const stored: StoredPreferences = {
    accent_color: null, mode: null, glass_intensity: null, font_family: null, grid_density: null, wallpaper_path: null,
    home_layout: null, show_stats_on_home: null, home_page: null, language: null, volume: null, party_password: null,
    organize_template: DEFAULT_TEMPLATE, queue_action_remember: null, queue_default_action: null, wallpaper_width: null,
    wallpaper_height: null, wallpaper_media_type: null, oxe_output_device_id: null,
  };
  return installFakeShell({
    get_app_preferences_cmd: () => ({ ...stored }),
    save_app_preferences_cmd: (args: CommandArgs) => {
      if (failSave) throw "No se pudo escribir vornix_config.json: disco lleno";
      Object.assign(stored, args["input"]);
      return null;
    },
    get_app_build_info_cmd: () => ({ version: "0.1.86", channel: "stable", commit: "abc1234", database_schema: 37, config_schema: 1, settings_schema: 3, discord_bundled_available: false }),
  });
}

function renderSettings() {
  const nav = { routes: [], current: "ajustes", navigate: () => {} };
  return render(
    <NoticeProvider>
      <PreferencesProvider>
        <NavigationContext.Provider value={nav}>
          <SettingsPage />
        </NavigationContext.Provider>
      </PreferencesProvider>
    </NoticeProvider>,
  );
}

describe("settings page", () => {
  it("saves only the changed preferences, reads them back and shows the build", async () => {
    const shell = backend();
    renderSettings();
    await screen.findByTestId("settings-form");
    expect((await screen.findByTestId("build-version")).textContent).toContain("0.1.86");

    fireEvent.click(screen.getByTestId("settings-mode-light"));
    fireEvent.change(screen.getByTestId("settings-volume"), { target: { value: "35" } });
    expect(document.documentElement.dataset["theme"]).toBe("light");
    await act(async () => fireEvent.click(screen.getByTestId("settings-save")));

    await screen.findByText("Ajustes guardados");
    const save = shell.calls.find((c) => c.cmd === "save_app_preferences_cmd");
    expect(save?.args).toEqual({ input: { mode: "light", volume: 0.35 } });
    expect(shell.names().filter((n) => n === "get_app_preferences_cmd")).toHaveLength(2);
    expect(screen.getByTestId("settings-save-bar").className).not.toContain("is-visible");
  });

  it("opens a section below the form: the ingest rules", async () => {
    // jsdom has no CSS.escape; section ids are plain words.
    vi.stubGlobal("CSS", { escape: (s: string) => s });
    backend();
    renderSettings();
    const form = await screen.findByTestId("settings-form");
    await screen.findByTestId("ingest-settings");
    act(() => settingsSectionRequest.send("ingestion"));
    await waitFor(() => expect(form.getAttribute("data-shown-section")).toBe("ingestion"));
    expect(document.activeElement?.getAttribute("data-section")).toBe("ingestion");
  });

  it("keeps the edit and reports the back-end's text when saving fails", async () => {
    backend(true);
    renderSettings();
    await screen.findByTestId("settings-form");
    fireEvent.click(screen.getByTestId("settings-density-compact"));
    await act(async () => fireEvent.click(screen.getByTestId("settings-save")));

    await screen.findByText("No se pudo escribir vornix_config.json: disco lleno");
    expect(screen.getByTestId("settings-save-bar").className).toContain("is-visible");
    await waitFor(() => expect((screen.getByTestId("settings-density-compact") as HTMLInputElement).checked).toBe(true));
  });
});
