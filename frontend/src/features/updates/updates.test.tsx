import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { SafeModeView } from "../recovery/SafeModeView";
import { ChangelogNotice } from "./ChangelogNotice";
import { UpdatesPage } from "./UpdatesPage";
import type { UpdateHealth, UpdateManifest } from "./api";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const health: UpdateHealth = {
  current_version: "0.1.86",
  channel: "stable",
  up_to_date: true,
  last_check_at: null,
  last_successful_update_at: null,
  integrity_score: 100,
  backup_count: 0,
  pending_version: null,
  schema_database: 37,
  schema_config: 1,
  schema_settings: 3,
  phase: "idle",
  ready_to_install: false,
  update_blocked: false,
  update_paused_until: null,
  consecutive_download_failures: 0,
  last_download_error: null,
  restart_on_quit_version: null,
};

const manifest: UpdateManifest = {
  version: "0.1.87",
  channel: "stable",
  critical: true,
  size_mb: 94,
  release_date: "2025-03-14",
  notes: ["Arranque más rápido"],
  changelog: { features: ["Letras sincronizadas"], improvements: [], fixes: ["Cierre limpio"] },
  manifest_sig: "sig",
};

describe("Vornix Update page", () => {
  it("checks, shows the plan, follows the download's progress and offers the restart", async () => {
    let current = { ...health };
    let release: (v: string) => void = () => {};
    const shell = installFakeShell({
      get_update_health_cmd: () => current,
      list_update_backups_cmd: () => [],
      check_updates_cmd: () => ({ current_version: "0.1.86", update_available: true, manifest, checked_at: "t" }),
      get_update_download_plan_cmd: () => ({ kind: "differential", size_mb: 11, savings_mb: 83, differential_applicable: true, native_available: false }),
      download_update_cmd: () =>
        new Promise<string>((resolve) => {
          release = resolve;
        }),
      cancel_update_download_cmd: () => null,
      restart_app_cmd: () => null,
    });
    render(<NoticeProvider><UpdatesPage /></NoticeProvider>);
    expect((await screen.findByTestId("updates-version")).textContent).toBe("0.1.86");

    await act(async () => fireEvent.click(screen.getByTestId("updates-check")));
    const available = await screen.findByTestId("updates-available");
    expect(available.textContent).toContain("Crítica");
    expect(available.textContent).toContain("Letras sincronizadas");
    expect(screen.getByTestId("updates-plan").textContent).toContain("Parche diferencial · 11 MB · ahorra 83 MB");
    expect(shell.calls.find((c) => c.cmd === "get_update_download_plan_cmd")?.args).toEqual({ manifest });

    await act(async () => fireEvent.click(screen.getByTestId("updates-download")));
    expect(shell.calls.find((c) => c.cmd === "download_update_cmd")?.args).toEqual({ manifest, settingsJson: "{}" });
    act(() =>
      shell.push("vornix-update-download", {
        version: "0.1.87", downloaded_bytes: 5, total_bytes: 10, speed_mbps: 2.5, remaining_secs: 75,
        percent: 50, download_kind: "differential", differential: true, phase: "downloading",
      }),
    );
    expect((await screen.findByTestId("updates-progress")).textContent).toContain("50 % · 2.5 MB/s · quedan 1 min 15 s");
    await act(async () => fireEvent.click(screen.getByTestId("updates-cancel")));
    expect(shell.names()).toContain("cancel_update_download_cmd");

    current = { ...health, pending_version: "0.1.87", phase: "ready", ready_to_install: true };
    await act(async () => release("vornix-updates/stage/0.1.87"));
    const restart = await screen.findByTestId("updates-restart");
    await act(async () => fireEvent.click(restart));
    expect(shell.names()).toContain("restart_app_cmd");
  });

  it("says a failed check could not find out, with its reason, never that Vornix is up to date", async () => {
    const reason = "No se pudo comprobar si hay actualizaciones: https://u.example/releases/update/stable.json: manifest vacío";
    let fail = true;
    installFakeShell({
      get_update_health_cmd: () => health,
      list_update_backups_cmd: () => [],
      check_updates_cmd: () => {
        if (fail) throw reason;
        return { current_version: "0.1.86", update_available: false, manifest, checked_at: "t" };
      },
    });
    render(<NoticeProvider><UpdatesPage /></NoticeProvider>);
    await screen.findByTestId("updates-version");
    await act(async () => fireEvent.click(screen.getByTestId("updates-check")));
    expect((await screen.findByTestId("updates-check-error")).textContent).toBe(reason);
    expect(document.body.textContent).not.toContain("Vornix está al día");
    expect(screen.queryByTestId("updates-available")).toBeNull();

    fail = false;
    await act(async () => fireEvent.click(screen.getByTestId("updates-check")));
    await waitFor(() => expect(screen.queryByTestId("updates-check-error")).toBeNull());
    expect(await screen.findByText("Vornix está al día")).toBeTruthy();
  });

  it("rolls back only after confirming and says a restart is needed", async () => {
    const backup = { id: "b1", path: "/d/vornix-backups/a.zip", created_at: "2025-03-14T09:30:05+00:00", app_version: "0.1.86", size_bytes: 2097152 };
    const shell = installFakeShell({
      get_update_health_cmd: () => ({ ...health, last_download_error: "sin espacio", backup_count: 1 }),
      list_update_backups_cmd: () => [backup],
      rollback_update_cmd: () => ({ settings_json: null, requires_restart: true, restored_files: ["data/vornix.db"] }),
    });
    render(<NoticeProvider><UpdatesPage /></NoticeProvider>);
    expect((await screen.findByTestId("updates-last-error")).textContent).toBe("sin espacio");
    const rollback = await screen.findByTestId("updates-rollback-b1");
    await act(async () => fireEvent.click(rollback));
    expect(shell.names()).not.toContain("rollback_update_cmd");
    await act(async () => fireEvent.click(screen.getByTestId("updates-rollback-apply")));
    await screen.findByTestId("updates-restart-notice");
    expect(shell.calls.find((c) => c.cmd === "rollback_update_cmd")?.args).toEqual({ backupId: "b1" });
  });

  it("shows the changelog notice once after an update and marks it seen", async () => {
    const shell = installFakeShell({
      should_show_changelog_cmd: () => "0.1.87",
      dismiss_changelog_cmd: () => null,
      acknowledge_version_run_cmd: () => null,
    });
    render(<ChangelogNotice />);
    const close = await screen.findByTestId("updates-changelog-close");
    await act(async () => fireEvent.click(close));
    await waitFor(() => expect(shell.calls.find((c) => c.cmd === "dismiss_changelog_cmd")?.args).toEqual({ version: "0.1.87" }));
    expect(screen.queryByTestId("updates-changelog-dialog")).toBeNull();
  });
});

describe("safe-mode view", () => {
  it("shows the updater's last phase and rolls back to the newest copy", async () => {
    const shell = installFakeShell({
      list_update_backups_cmd: () => [{ id: "new", path: "p", created_at: "t", app_version: "0.1.86", size_bytes: 1 }],
      rollback_update_cmd: () => ({ settings_json: null, requires_restart: true, restored_files: [] }),
    });
    const recovery = {
      safeMode: true, installFailed: true, bootFailures: 2, failureMessage: "verificación fallida", logTail: "a\nb",
      externalProgress: { phase: "swap", percent: 60, message: "Swap atomico", updated_at: "t" },
    };
    render(<NoticeProvider><SafeModeView recovery={recovery} /></NoticeProvider>);
    expect(screen.getByTestId("safe-mode-updater").textContent).toBe("Actualizador: Swap atomico (swap, 60 %)");
    await act(async () => fireEvent.click(screen.getByTestId("safe-mode-rollback")));
    await waitFor(() => expect(shell.calls.find((c) => c.cmd === "rollback_update_cmd")?.args).toEqual({ backupId: "new" }));
  });
});
