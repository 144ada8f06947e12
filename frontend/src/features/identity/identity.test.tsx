import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setShellClient, type CommandArgs } from "../../shell/client";
import { NoticeProvider } from "../../shared/notices";
import { DEFAULT_TEMPLATE, PreferencesProvider, type StoredPreferences } from "../../shared/preferences";
import { installFakeShell, type FakeHandlers } from "../../test/fakeShell";
import { type AccountImportResult, type IdentityView, keyFingerprint, signatureNeedsWarning } from "./api";
import { exportableSettings, IdentityPage } from "./IdentityPage";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const stored: StoredPreferences = {
  accent_color: "#112233", mode: "dark", glass_intensity: null, font_family: null, grid_density: null, wallpaper_path: null,
  home_layout: null, show_stats_on_home: null, home_page: null, language: null, volume: null, party_password: null,
  organize_template: DEFAULT_TEMPLATE, queue_action_remember: null, queue_default_action: null, wallpaper_width: null,
  wallpaper_height: null, wallpaper_media_type: null, oxe_output_device_id: null,
};

function view(over: Partial<IdentityView> = {}): IdentityView {
  return {
    schema_version: 2, id: "vornix_a1b2c3", name: "Ana", created: "2026-12-17", public_key: "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=",
    sync_mode: "local", auto_sync: false, auto_backup: false, change_counter: 3, has_recovery_key: false, ...over,
  };
}

function setup(handlers: FakeHandlers) {
  const shell = installFakeShell({ get_app_preferences_cmd: () => stored, save_app_preferences_cmd: () => null, ...handlers });
  render(
    <NoticeProvider>
      <PreferencesProvider>
        <IdentityPage />
      </PreferencesProvider>
    </NoticeProvider>,
  );
  return shell;
}

describe("identity texts", () => {
  it("groups the key fingerprint and warns only for unverifiable files", () => {
    expect(keyFingerprint("ABCDEFGHIJKLMNOPQRST")).toBe("ABCD EFGH IJKL MNOP");
    const cases: [AccountImportResult["signature_status"], boolean][] = [
      ["trusted", false], ["expired", false], ["valid", false], ["invalid", true], ["missing", true],
    ];
    for (const [status, warn] of cases) expect(signatureNeedsWarning(status), status).toBe(warn);
  });

  it("never exports the party password with the settings", () => {
    // The stored form never holds it today; a back-end that sent one must not get it exported.
    const text = exportableSettings({ ...stored, party_password: "fiesta" } as unknown as StoredPreferences);
    expect(text).not.toBeNull();
    expect(JSON.parse(text as string)).not.toHaveProperty("party_password");
    expect(JSON.parse(text as string).accent_color).toBe("#112233");
  });
});

describe("identity page", () => {
  it("shows the card without the rows the identity lacks", async () => {
    setup({ get_vornix_identity_cmd: () => view() });
    const card = await screen.findByTestId("identity-card");
    expect(card.textContent).toContain("vornix_a1b2c3");
    expect(card.textContent).toContain("ABCD EFGH IJKL MNOP");
    expect(card.textContent).not.toContain("Última exportación");
  });

  it("shows every fact of a full identity on its card", async () => {
    setup({
      get_vornix_identity_cmd: () =>
        view({
          sync_mode: "shared_folder", change_counter: 7, last_exported_at: "2026-12-17T10:00:00+01:00",
          last_import_at: "2026-12-16T09:00:00+01:00", last_auto_backup_at: "2026-12-15T08:00:00+01:00",
          last_peer_name: "Portátil de Ana", has_recovery_key: true, recovery_key_hint: "WXYZ",
        }),
    });
    const card = await screen.findByTestId("identity-card");
    const rows = new Map([...card.querySelectorAll("dt")].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]));
    const expected: [string, string][] = [
      ["Nombre", "Ana"], ["Identificador", "vornix_a1b2c3"], ["Creada", "2026-12-17"], ["Huella de la clave", "ABCD EFGH IJKL MNOP"],
      ["Sincronización", "Carpeta compartida"], ["Cambios sin exportar", "7"], ["Última exportación", "2026-12-17T10:00:00+01:00"],
      ["Última importación", "2026-12-16T09:00:00+01:00"], ["Última copia automática", "2026-12-15T08:00:00+01:00"],
      ["Último equipo", "Portátil de Ana"], ["Pista de la clave de recuperación", "WXYZ"],
    ];
    for (const [label, value] of expected) expect(rows.get(label), label).toBe(value);
  });

  it("checks a recovery key, and with a new password resets through it", async () => {
    const cases: { name: string; newPassword: string; verifies: boolean; message: string; cmd: string; args: CommandArgs }[] = [
      { name: "right key", newPassword: "", verifies: true, message: "La clave de recuperación es correcta",
        cmd: "verify_identity_recovery_key_cmd", args: { recoveryKey: "VORNIX-RK" } },
      { name: "wrong key", newPassword: "", verifies: false, message: "La clave de recuperación no coincide",
        cmd: "verify_identity_recovery_key_cmd", args: { recoveryKey: "VORNIX-RK" } },
      { name: "new password", newPassword: "nueva", verifies: true, message: "Contraseña cambiada",
        cmd: "reset_identity_export_password_cmd", args: { recoveryKey: "VORNIX-RK", newPassword: "nueva" } },
    ];
    for (const c of cases) {
      const shell = setup({
        get_vornix_identity_cmd: () => view({ has_recovery_key: true, recovery_key_hint: "WXYZ" }),
        verify_identity_recovery_key_cmd: () => c.verifies,
        reset_identity_export_password_cmd: () => null,
      });
      fireEvent.change(await screen.findByTestId("identity-check-key"), { target: { value: "VORNIX-RK" } });
      fireEvent.change(screen.getByTestId("identity-new-password"), { target: { value: c.newPassword } });
      fireEvent.click(screen.getByTestId("identity-check"));
      expect((await screen.findByTestId("identity-protection-message")).textContent, c.name).toBe(c.message);
      const sent = shell.calls.filter((x) => x.cmd.endsWith("_recovery_key_cmd") || x.cmd.endsWith("_password_cmd"));
      expect(sent, c.name).toEqual([{ cmd: c.cmd, args: c.args }]);
      cleanup();
      setShellClient(null);
    }
  });

  it("exports to the file the save dialog names, with its password and the settings without the party password", async () => {
    let dest: string | null = null;
    const shell = setup({
      get_vornix_identity_cmd: () => view(),
      get_app_preferences_cmd: () => ({ ...stored, party_password: "fiesta" }),
      "plugin:dialog|save": () => dest,
      export_vornix_account_cmd: () => null,
    });
    // A cancelled dialog exports nothing.
    fireEvent.click(await screen.findByTestId("identity-export"));
    await waitFor(() => expect(shell.names()).toContain("plugin:dialog|save"));
    expect(shell.names()).not.toContain("export_vornix_account_cmd");
    dest = "/home/ana/cuenta.vornix-account";
    fireEvent.change(screen.getByTestId("identity-export-password"), { target: { value: "secreto" } });
    fireEvent.click(screen.getByTestId("identity-export"));
    expect((await screen.findByTestId("identity-transfer-message")).textContent).toBe("Cuenta exportada");
    const call = shell.calls.find((c) => c.cmd === "export_vornix_account_cmd");
    expect(call?.args.destPath).toBe("/home/ana/cuenta.vornix-account");
    expect(call?.args.password).toBe("secreto");
    const settings = JSON.parse(call?.args.settingsJson as string);
    expect(settings.accent_color).toBe("#112233");
    expect(settings).not.toHaveProperty("party_password");
    expect((screen.getByTestId("identity-export-password") as HTMLInputElement).value).toBe("");
  });

  it("shows the recovery key once after protecting, and refuses different passwords", async () => {
    let protectedNow = false;
    const shell = setup({
      get_vornix_identity_cmd: () => view({ has_recovery_key: protectedNow, recovery_key_hint: protectedNow ? "WXYZ" : undefined }),
      setup_identity_export_encryption_cmd: (args: CommandArgs) => {
        expect(args).toEqual({ exportPassword: "secreto" });
        protectedNow = true;
        return "VORNIX-RKABCD-EFGH-WXYZ";
      },
    });
    fireEvent.change(await screen.findByTestId("identity-password"), { target: { value: "secreto" } });
    fireEvent.change(screen.getByTestId("identity-password-again"), { target: { value: "otro" } });
    fireEvent.click(screen.getByTestId("identity-protect"));
    expect((await screen.findByTestId("identity-protection-message")).textContent).toBe("Las contraseñas no coinciden");
    expect(shell.names()).not.toContain("setup_identity_export_encryption_cmd");
    fireEvent.change(screen.getByTestId("identity-password-again"), { target: { value: "secreto" } });
    fireEvent.click(screen.getByTestId("identity-protect"));
    expect((await screen.findByTestId("identity-recovery-key")).textContent).toBe("VORNIX-RKABCD-EFGH-WXYZ");
    fireEvent.click(screen.getByTestId("identity-recovery-confirm"));
    await waitFor(() => expect(screen.queryByTestId("identity-recovery-key")).toBeNull());
    expect((await screen.findByTestId("identity-card")).textContent).toContain("WXYZ");
  });

  it("imports, applies the settings when asked and warns about an unsigned file", async () => {
    const shell = setup({
      get_vornix_identity_cmd: () => view(),
      "plugin:dialog|open": () => "/home/ana/cuenta.vornix-account",
      import_vornix_account_cmd: () => ({
        identity_id: "vornix_a1b2c3", playlists_imported: 2, playlists_merged: 1, tracks_linked: 5, tracks_missing: 1,
        pinned_linked: 1, settings_json: JSON.stringify({ mode: "light" }), signature_status: "missing",
      }),
    });
    fireEvent.change(await screen.findByTestId("identity-import-key"), { target: { value: "VORNIX-RKABCD-EFGH-WXYZ" } });
    fireEvent.click(screen.getByRole("switch", { name: "Aplicar los ajustes de la cuenta" }));
    fireEvent.click(screen.getByTestId("identity-import"));
    await screen.findByTestId("identity-signature-warning");
    expect(screen.getByTestId("identity-import-result").textContent).toContain("2 playlists nuevas, 1 combinada; 5 pistas enlazadas, 1 sin encontrar; 1 fijada.");
    const call = shell.calls.find((c) => c.cmd === "import_vornix_account_cmd");
    expect(call?.args).toEqual({
      sourcePath: "/home/ana/cuenta.vornix-account", password: null, recoveryKey: "VORNIX-RKABCD-EFGH-WXYZ", mergeSettings: true,
    });
    const saved = shell.calls.find((c) => c.cmd === "save_app_preferences_cmd");
    expect(saved?.args).toEqual({ input: { mode: "light" } });
  });
});
