import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { applyPageSettings, BACKUP_PROGRESS_EVENT, collectPageSettings, SHARE_REQUEST_EVENT, type RestoreResult } from "./api";
import { BackupView } from "./BackupView";
import { ShareRequestToast } from "./ShareRequestToast";

afterEach(() => {
  cleanup();
  setShellClient(null);
  window.localStorage.clear();
});

describe("page settings in a backup", () => {
  it("carries only the page's own keys and refuses texts of another shape", () => {
    window.localStorage.setItem("vornix:theme", "dark");
    window.localStorage.setItem("other", "x");
    const text = collectPageSettings(window.localStorage);
    expect(JSON.parse(text)).toEqual({ "vornix:theme": "dark" });
    window.localStorage.clear();
    expect(applyPageSettings(window.localStorage, text)).toBe(1);
    expect(window.localStorage.getItem("vornix:theme")).toBe("dark");
    for (const bad of [null, "", "not json", "[1]", '{"other":"x"}', '{"vornix:n":1}']) expect(applyPageSettings(window.localStorage, bad)).toBe(0);
    expect(window.localStorage.getItem("other")).toBeNull();
  });
});

function backend() {
  return installFakeShell({
    list_smart_crates_library_cmd: () => [{ id: "c1", name: "Noche", filter: {}, trackCount: 3, updatedAt: "x", position: 0 }],
    "plugin:dialog|save": () => "/home/ana/respaldo.zip",
    "plugin:dialog|open": () => "/home/ana/respaldo.zip",
    export_v_backup_cmd: () => null,
    restore_v_backup_cmd: () => ({
      settings_json: '{"vornix:theme":"light"}',
      requires_restart: true,
      restored_files: ["data/vault.json", "data/vornix.db (pendiente)"],
    }),
    preview_import_crate_cmd: () => ({
      crateName: "Noche",
      suggestedName: "Importado de Ana · Noche",
      filter: {},
      trackCount: 1,
      compatibilityHash: "h",
      duplicate: false,
      lowCompatibility: true,
      compatibilityMessage: "Solo 1 pistas en tu biblioteca cumplen este filtro",
      signatureStatus: "valid",
      originalAuthor: "Ana",
      authorId: "vornix_1",
      witnessMissing: 0,
      witnessMismatch: 0,
    }),
    import_crate_cmd: () => ({ crateDef: { id: "n", name: "Importado de Ana · Noche" }, trackCount: 1, duplicate: false, lowCompatibility: true, signatureStatus: "valid" }),
    restart_app_cmd: () => null,
  });
}

describe("backup page", () => {
  it("exports with the page settings and restores them with the restart prompt", async () => {
    window.localStorage.setItem("vornix:theme", "dark");
    const shell = backend();
    render(<NoticeProvider><BackupView /></NoticeProvider>);
    await act(async () => fireEvent.click(screen.getByTestId("backup-export")));
    await waitFor(() => expect(shell.names()).toContain("export_v_backup_cmd"));
    expect(shell.calls.find((c) => c.cmd === "export_v_backup_cmd")?.args).toEqual({
      destPath: "/home/ana/respaldo.zip",
      settingsJson: '{"vornix:theme":"dark"}',
    });

    await act(async () => fireEvent.click(screen.getByTestId("backup-restore")));
    await screen.findByTestId("backup-restart");
    expect(screen.getByTestId("backup-restored").textContent).toContain("data/vornix.db (pendiente)");
    expect(window.localStorage.getItem("vornix:theme")).toBe("light");
    // The prompt restarts the program (not a plain exit, which would leave the restore unapplied until a manual start).
    await act(async () => fireEvent.click(screen.getByTestId("backup-restart-now")));
    expect(shell.names()).toContain("restart_app_cmd");
    expect(shell.names()).not.toContain("exit_app_cmd");
  });

  it("shows each step the back-end reports while the restore runs, and nothing once it ended", async () => {
    let finish: (r: RestoreResult) => void = () => {};
    const shell = installFakeShell({
      "plugin:dialog|open": () => "/home/ana/respaldo.zip",
      restore_v_backup_cmd: () => new Promise<RestoreResult>((resolve) => (finish = resolve)),
      list_smart_crates_library_cmd: () => [],
    });
    render(<NoticeProvider><BackupView /></NoticeProvider>);
    await act(async () => fireEvent.click(screen.getByTestId("backup-restore")));
    await waitFor(() => expect(shell.names()).toContain("restore_v_backup_cmd"));
    act(() => shell.push(BACKUP_PROGRESS_EVENT, { operation: "restore", phase: "reading", message: null }));
    expect((await screen.findByTestId("backup-step")).textContent).toBe("Leyendo y comprobando el respaldo…");
    act(() => shell.push(BACKUP_PROGRESS_EVENT, { operation: "restore", phase: "done", message: null }));
    expect(screen.queryByTestId("backup-step")).toBeNull();
    await act(async () => finish({ settings_json: null, requires_restart: false, restored_files: ["data/vault.json"] }));
    expect((await screen.findByTestId("backup-restored")).textContent).toContain("data/vault.json");
    // No database in the archive: nothing waits for a restart.
    expect(screen.queryByTestId("backup-restart")).toBeNull();
  });

  it("says where the replaced files were kept, and says nothing when the user declined the window's question", async () => {
    let declined = true;
    installFakeShell({
      list_smart_crates_library_cmd: () => [],
      "plugin:dialog|open": () => "/home/ana/respaldo.zip",
      restore_v_backup_cmd: () => {
        if (declined) throw new Error("RESTORE_CANCELLED: restauración cancelada");
        return { settings_json: null, requires_restart: false, restored_files: ["data/vault.json"], replaced_kept_in: "restore-replaced-20260101_120000" };
      },
    });
    render(<NoticeProvider><BackupView /></NoticeProvider>);
    await act(async () => fireEvent.click(screen.getByTestId("backup-restore")));
    await waitFor(() => expect((screen.getByTestId("backup-restore") as HTMLButtonElement).disabled).toBe(false));
    expect(screen.queryByTestId("notice-area")?.textContent ?? "").not.toContain("No se pudo restaurar");
    expect(screen.queryByTestId("backup-restored")).toBeNull();
    declined = false;
    await act(async () => fireEvent.click(screen.getByTestId("backup-restore")));
    expect((await screen.findByTestId("backup-replaced-kept")).textContent).toContain("restore-replaced-20260101_120000");
  });

  it("shares the chosen crate without its listening context and under the passphrase given", async () => {
    const shell = installFakeShell({
      list_smart_crates_library_cmd: () => [{ id: "c1", name: "Noche", filter: {}, trackCount: 3, updatedAt: "x", position: 0 }],
      "plugin:dialog|save": () => "/home/ana/noche.vcrate",
      export_crate_cmd: () => ({ path: "/home/ana/noche.vcrate", compatibilityHash: "h", trackCount: 3 }),
    });
    render(<NoticeProvider><BackupView /></NoticeProvider>);
    await waitFor(() => expect((screen.getByTestId("crate-export") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("crate-export-context"));
    fireEvent.change(screen.getByTestId("crate-export-passphrase"), { target: { value: "clave" } });
    await act(async () => fireEvent.click(screen.getByTestId("crate-export")));
    await waitFor(() => expect(shell.names()).toContain("export_crate_cmd"));
    expect(shell.calls.find((c) => c.cmd === "export_crate_cmd")?.args).toEqual({
      crateId: "c1",
      destPath: "/home/ana/noche.vcrate",
      includeListeningContext: false,
      passphrase: "clave",
    });
  });

  it("previews a crate file and imports it on confirmation", async () => {
    const shell = backend();
    render(<NoticeProvider><BackupView /></NoticeProvider>);
    fireEvent.change(screen.getByTestId("crate-import-passphrase"), { target: { value: "clave" } });
    await act(async () => fireEvent.click(screen.getByTestId("crate-import-open")));
    await screen.findByTestId("crate-preview");
    expect(screen.getByTestId("crate-preview-signature").dataset["status"]).toBe("valid");
    expect(screen.getByTestId("crate-preview").textContent).toContain("Solo 1 pistas");
    await act(async () => fireEvent.click(screen.getByTestId("crate-import-confirm")));
    await waitFor(() => expect(shell.names()).toContain("import_crate_cmd"));
    expect(shell.calls.find((c) => c.cmd === "import_crate_cmd")?.args).toEqual({
      filePath: "/home/ana/respaldo.zip",
      passphrase: "clave",
      allowDuplicate: false,
    });
  });
});

describe("share requests", () => {
  it("answers each request once", async () => {
    const shell = installFakeShell({
      approve_share_request_cmd: (a) => ({ requestId: a["requestId"], downloadUrl: "http://x/api/share/t", trackTitle: "Uno" }),
      decline_share_request_cmd: () => null,
    });
    render(<NoticeProvider><ShareRequestToast /></NoticeProvider>);
    act(() => {
      shell.push(SHARE_REQUEST_EVENT, { requestId: "r1", trackId: "t", trackTitle: "Uno", trackArtist: "A", requester: "Ana" });
      shell.push(SHARE_REQUEST_EVENT, { requestId: "r2", trackId: "t", trackTitle: "Uno", trackArtist: "A", requester: "Beto" });
    });
    expect(await screen.findAllByTestId("share-request")).toHaveLength(2);
    await act(async () => fireEvent.click(screen.getAllByTestId("share-approve")[0]!));
    await act(async () => fireEvent.click(screen.getByTestId("share-decline")));
    expect(shell.calls).toEqual([
      { cmd: "approve_share_request_cmd", args: { requestId: "r1" } },
      { cmd: "decline_share_request_cmd", args: { requestId: "r2" } },
    ]);
    expect(screen.queryByTestId("share-requests")).toBeNull();
  });
});
