import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { NoticeProvider } from "../shared/notices";
import { setShellClient } from "../shell/client";
import { installFakeShell } from "../test/fakeShell";
import { BackendNotices } from "./BackendNotices";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

describe("backend notices", () => {
  it("shows what the start had to tell before the page listened, and stays until closed", async () => {
    const message =
      "El servidor de comandos no está disponible: vornix-cli no podrá controlar Vornix en esta sesión (cli-token: Is a directory).";
    const shell = installFakeShell({
      get_start_notices_cmd: () => [{ level: "warn", message, source: "command_server" }],
    });
    render(
      <NoticeProvider>
        <BackendNotices />
      </NoticeProvider>,
    );
    const area = await screen.findByTestId("notice-area");
    await waitFor(() => expect(area.textContent).toContain("Servidor de comandos no disponible"));
    expect(area.textContent).toContain(message);
    expect(shell.names()).toEqual(["get_start_notices_cmd"]);
  });

  it("shows what the check beside the start adds after the page asked, each notice once", async () => {
    const early = { level: "warn" as const, message: "El servidor de comandos no está disponible", source: "command_server" };
    const late = { level: "warn" as const, message: "Comprobación al arrancar: ffmpeg no encontrado", source: "startup_integrity" };
    const shell = installFakeShell({ get_start_notices_cmd: () => [early] });
    render(
      <NoticeProvider>
        <BackendNotices />
      </NoticeProvider>,
    );
    const area = await screen.findByTestId("notice-area");
    await waitFor(() => expect(area.textContent).toContain(early.message));
    shell.push("vornix-start-notices", [early, late]);
    await waitFor(() => expect(area.textContent).toContain(late.message));
    expect(area.textContent).toContain("Comprobación al arrancar");
    expect(area.textContent!.split(early.message)).toHaveLength(2);
  });

  it("shows nothing when the back-end has nothing to tell or cannot be asked", async () => {
    for (const handlers of [{ get_start_notices_cmd: () => [] }, {}]) {
      const shell = installFakeShell(handlers);
      render(
        <NoticeProvider>
          <BackendNotices />
        </NoticeProvider>,
      );
      await waitFor(() => expect(shell.names()).toEqual(["get_start_notices_cmd"]));
      expect(screen.queryByTestId("notice-area")?.textContent ?? "").toBe("");
      cleanup();
    }
  });
});
