import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { NoticeProvider } from "../../shared/notices";
import { installFakeShell } from "../../test/fakeShell";
import { DesktopBridge } from "./DesktopBridge";
import { DesktopSettingsView } from "./DesktopSettingsView";
import { DEFAULT_DESKTOP_SETTINGS, DESKTOP_SETTINGS_KEY, desktopSettings } from "./settings";

beforeEach(() => {
  localStorage.removeItem(DESKTOP_SETTINGS_KEY);
  desktopSettings.reset();
});
afterEach(() => {
  cleanup();
  setShellClient(null);
  localStorage.removeItem(DESKTOP_SETTINGS_KEY);
  desktopSettings.reset();
});

const buildInfo = () => ({ discord_bundled_available: true });

describe("the tray icon switch", () => {
  it("hides and shows the tray icon and remembers the choice", async () => {
    const shell = installFakeShell({ get_app_build_info_cmd: buildInfo as never, set_tray_enabled: () => null });
    render(
      <NoticeProvider>
        <DesktopSettingsView />
      </NoticeProvider>,
    );
    const tray = screen.getByRole("switch", { name: "Icono en la bandeja del sistema" });
    expect(tray.getAttribute("aria-checked")).toBe("true");
    await act(async () => fireEvent.click(tray));
    expect(tray.getAttribute("aria-checked")).toBe("false");
    await act(async () => fireEvent.click(tray));
    expect(shell.calls.filter((c) => c.cmd === "set_tray_enabled").map((c) => c.args)).toEqual([{ enabled: false }, { enabled: true }]);
    expect(JSON.parse(localStorage.getItem(DESKTOP_SETTINGS_KEY)!).trayEnabled).toBe(true);
  });

  it("puts the switch back and says so when the tray refuses", async () => {
    installFakeShell({
      get_app_build_info_cmd: buildInfo as never,
      set_tray_enabled: () => {
        throw new Error("sin bandeja");
      },
    });
    render(
      <NoticeProvider>
        <DesktopSettingsView />
      </NoticeProvider>,
    );
    const tray = screen.getByRole("switch", { name: "Icono en la bandeja del sistema" });
    await act(async () => fireEvent.click(tray));
    expect((await screen.findByRole("alert")).textContent).toContain("No se pudo cambiar el icono de la bandeja");
    expect(tray.getAttribute("aria-checked")).toBe("true");
    expect(desktopSettings.get().trayEnabled).toBe(true);
  });

  it.each([
    { name: "turned off: hidden again at start", stored: { trayEnabled: false }, calls: [{ enabled: false }] },
    { name: "on (the default): left as the start shows it", stored: {}, calls: [] },
  ])("$name", async ({ stored, calls }) => {
    localStorage.setItem(DESKTOP_SETTINGS_KEY, JSON.stringify({ ...DEFAULT_DESKTOP_SETTINGS, windowsThumbbarEnabled: false, ...stored }));
    desktopSettings.reset();
    const shell = installFakeShell({ set_tray_enabled: () => null });
    render(
      <NoticeProvider>
        <DesktopBridge />
      </NoticeProvider>,
    );
    await vi.waitFor(() => expect(shell.calls.filter((c) => c.cmd === "set_tray_enabled").map((c) => c.args)).toEqual(calls));
  });
});
