import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { installFakeShell } from "../../test/fakeShell";
import type { Playlist } from "../library/api";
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

// A vault with a PIN whose private playlist list the page changes through the real command's shape.
function vaultBackend(start: { unlocked: boolean; privateIds: string[] }) {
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
  return installFakeShell({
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
  });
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
