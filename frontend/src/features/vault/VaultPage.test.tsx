import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { installFakeShell, type FakeHandlers } from "../../test/fakeShell";
import type { Playlist } from "../../shared/tracks";
import type { VaultStatus } from "./api";
import { VaultPage } from "./VaultPage";
import { publishVaultStatus } from "./store";

afterEach(() => {
  cleanup();
  publishVaultStatus(null);
});

const playlist = (id: string, name: string, tracks: number): Playlist => ({
  id,
  name,
  track_ids: Array.from({ length: tracks }, (_, i) => `${id}-t${i}`),
  created_at: "2026-01-01T00:00:00+00:00",
  cover_path: null,
  description: null,
  accent_color: null,
});

// A vault with a PIN whose lists and settings the page changes through the real commands' shapes.
function vaultBackendHandlers(start: { unlocked: boolean; privateIds: string[] }): FakeHandlers {
  const vault: VaultStatus = {
    pin_enabled: true,
    lock_on_startup: true,
    lock_on_minimize: false,
    auto_lock_minutes: 0,
    incognito_enabled: false,
    private_folder_paths: ["/music/Privado"],
    secure_folders: [{ path: "/music/Privado", label: "Privado" }],
    private_playlist_ids: start.privateIds,
    encryption_enabled: false,
    unlocked: start.unlocked,
  };
  return {
    get_vault_status_cmd: () => ({ ...vault }),
    get_secure_folders_summary_cmd: () => [{ path: "/music/Privado", label: "Privado", trackCount: 2, exists: true }],
    get_vault_encryption_status_cmd: () => ({ encrypted: 0, pending: 0, totalPrivate: 2 }),
    get_playlists: () => [playlist("p1", "Noche", 3), playlist("p2", "Diario", 1)],
    set_secure_folders_cmd: (args) => {
      vault.secure_folders = args["folders"] as VaultStatus["secure_folders"];
      return { ...vault };
    },
    set_vault_private_targets_cmd: (args) => {
      vault.private_playlist_ids = (args["playlistIds"] as string[]) ?? vault.private_playlist_ids;
      return { ...vault };
    },
    update_vault_settings_cmd: (args) => {
      const a = args as { lockOnStartup?: boolean; lockOnMinimize?: boolean; autoLockMinutes?: number; incognitoEnabled?: boolean };
      vault.lock_on_startup = a.lockOnStartup ?? vault.lock_on_startup;
      vault.lock_on_minimize = a.lockOnMinimize ?? vault.lock_on_minimize;
      vault.auto_lock_minutes = a.autoLockMinutes ?? vault.auto_lock_minutes;
      vault.incognito_enabled = a.incognitoEnabled ?? vault.incognito_enabled;
      return { ...vault };
    },
    set_vault_incognito_runtime_cmd: () => null,
  };
}

function vaultBackend(start: { unlocked: boolean; privateIds: string[] }) {
  return installFakeShell(vaultBackendHandlers(start));
}

function renderPage() {
  render(
    <NoticeProvider>
      <VaultPage />
    </NoticeProvider>,
  );
}

it("makes a playlist private and public again with its switch, keeping the other ids", async () => {
  const shell = vaultBackend({ unlocked: true, privateIds: ["gone"] });
  renderPage();
  const noche = await screen.findByTestId("vault-playlist-p1");
  expect(noche.getAttribute("aria-checked")).toBe("false");
  expect(screen.getByText("3 pistas")).toBeTruthy();

  await act(async () => fireEvent.click(noche));
  await waitFor(() => expect(screen.getByTestId("vault-playlist-p1").getAttribute("aria-checked")).toBe("true"));
  await act(async () => fireEvent.click(screen.getByTestId("vault-playlist-p1")));
  await waitFor(() => expect(screen.getByTestId("vault-playlist-p1").getAttribute("aria-checked")).toBe("false"));

  const sent = shell.calls.filter((c) => c.cmd === "set_vault_private_targets_cmd").map((c) => c.args);
  // Only the playlist list is sent: the folders are never replaced by this switch.
  expect(sent).toEqual([{ playlistIds: ["gone", "p1"] }, { playlistIds: ["gone"] }]);
  expect(screen.getByTestId("vault-playlist-p2").getAttribute("aria-checked")).toBe("false");
});

it("while locked, nothing private can be made public, but more can be made private", async () => {
  const shell = vaultBackend({ unlocked: false, privateIds: ["p1"] });
  renderPage();
  const noche = await screen.findByTestId("vault-playlist-p1");
  expect(noche.getAttribute("aria-checked")).toBe("true");
  expect((noche as HTMLButtonElement).disabled).toBe(true);
  expect((screen.getByTestId("vault-folder-remove-0") as HTMLButtonElement).disabled).toBe(true);

  const diario = screen.getByTestId("vault-playlist-p2") as HTMLButtonElement;
  expect(diario.disabled).toBe(false);
  await act(async () => fireEvent.click(diario));
  await waitFor(() => expect(screen.getByTestId("vault-playlist-p2").getAttribute("aria-checked")).toBe("true"));
  expect(shell.calls.find((c) => c.cmd === "set_vault_private_targets_cmd")?.args).toEqual({ playlistIds: ["p1", "p2"] });
});

it("adds a secure folder under the name given, or under its last component", async () => {
  const shell = vaultBackend({ unlocked: true, privateIds: [] });
  renderPage();
  await screen.findByTestId("vault-folder-add");
  const add = async (path: string, label: string) => {
    fireEvent.change(screen.getByTestId("vault-folder-path"), { target: { value: path } });
    fireEvent.change(screen.getByTestId("vault-folder-label"), { target: { value: label } });
    await act(async () => fireEvent.click(screen.getByTestId("vault-folder-add")));
  };
  await add(" /music/Diarios ", "  Mis diarios ");
  await waitFor(() => expect(shell.names()).toContain("set_secure_folders_cmd"));
  await add("/music/Cartas", "   ");
  await waitFor(() => expect(shell.names().filter((n) => n === "set_secure_folders_cmd")).toHaveLength(2));
  const sent = shell.calls.filter((c) => c.cmd === "set_secure_folders_cmd").map((c) => c.args["folders"]);
  expect(sent[1]).toEqual([
    { path: "/music/Privado", label: "Privado" },
    { path: "/music/Diarios", label: "Mis diarios" },
    { path: "/music/Cartas", label: "Cartas" },
  ]);
  expect((screen.getByTestId("vault-folder-label") as HTMLInputElement).value).toBe("");
});

it("saves each lock setting under its own key, incognito for this run too, and the auto-lock within bounds", async () => {
  const shell = vaultBackend({ unlocked: true, privateIds: [] });
  renderPage();
  await screen.findByTestId("vault-lock-minimize");
  const cases: { act: () => void; want: Record<string, unknown> }[] = [
    { act: () => fireEvent.click(screen.getByTestId("vault-lock-startup")), want: { lockOnStartup: false } },
    { act: () => fireEvent.click(screen.getByTestId("vault-lock-minimize")), want: { lockOnMinimize: true } },
    { act: () => fireEvent.click(screen.getByTestId("vault-incognito")), want: { incognitoEnabled: true } },
    {
      act: () => {
        fireEvent.change(screen.getByTestId("vault-autolock"), { target: { value: "500" } });
        fireEvent.blur(screen.getByTestId("vault-autolock"));
      },
      want: { autoLockMinutes: 120 },
    },
  ];
  for (const c of cases) {
    const before = shell.calls.length;
    await act(async () => c.act());
    await waitFor(() => expect(shell.calls.slice(before).find((x) => x.cmd === "update_vault_settings_cmd")?.args).toEqual(c.want));
  }
  expect(shell.calls.find((c) => c.cmd === "set_vault_incognito_runtime_cmd")?.args).toEqual({ active: true });
});

it("shows the folders' live summary and seals in batches until nothing is pending", async () => {
  const batches = [
    { encrypted: 1, pending: 1, totalPrivate: 2 },
    { encrypted: 2, pending: 0, totalPrivate: 2 },
  ];
  const shell = installFakeShell({
    ...vaultBackendHandlers({ unlocked: true, privateIds: [] }),
    encrypt_vault_library_cmd: () => batches.shift(),
  });
  renderPage();
  expect((await screen.findByTestId("vault-folder-0")).textContent).toContain("2 pistas");
  act(() => shell.push("vornix-vault-folders-updated", [{ path: "/music/Privado", label: "Privado", trackCount: 0, exists: false }]));
  expect(screen.getByTestId("vault-folder-0").textContent).toContain("No existe");

  await act(async () => fireEvent.click(screen.getByTestId("vault-encryption-run")));
  await waitFor(() => expect(screen.getByTestId("vault-encryption-progress").textContent).toBe("2 de 2 archivos cifrados"));
  expect(shell.names().filter((n) => n === "encrypt_vault_library_cmd")).toHaveLength(2);
});

it("a damaged vault.json is said at the top, and resolving it sends the PIN it still holds", async () => {
  const handlers = vaultBackendHandlers({ unlocked: false, privateIds: [] });
  let damaged: string | null = "Vornix Vault: vault.json está dañado (invalid type); se guardó una copia en vault.json.corrupt-20260101_000000.bak";
  const status = handlers["get_vault_status_cmd"]!;
  handlers["get_vault_status_cmd"] = (args) => ({ ...(status(args) as VaultStatus), damaged });
  handlers["accept_recovered_vault_cmd"] = (args) => {
    damaged = null;
    return { ...(status(args) as VaultStatus), unlocked: true, damaged, sent: args };
  };
  const shell = installFakeShell(handlers);
  renderPage();
  const card = await screen.findByTestId("vault-damaged");
  expect(card.textContent).toContain("vault.json.corrupt-20260101_000000.bak");
  const accept = screen.getByTestId("vault-damaged-accept") as HTMLButtonElement;
  expect(accept.disabled).toBe(true); // the PIN it holds comes first
  fireEvent.change(screen.getByTestId("vault-damaged-pin"), { target: { value: "1234" } });
  await act(async () => fireEvent.click(screen.getByTestId("vault-damaged-accept")));
  await waitFor(() => expect(screen.queryByTestId("vault-damaged")).toBeNull());
  expect(shell.calls.find((c) => c.cmd === "accept_recovered_vault_cmd")?.args).toEqual({ pin: "1234" });
});
