import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { invoke } from "../../shell/client";
import { afterEach, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { installFakeShell } from "../../test/fakeShell";
import type { VaultStatus } from "./api";
import { VaultPadlock } from "./VaultPadlock";
import { publishVaultStatus } from "./store";

afterEach(() => {
  cleanup();
  publishVaultStatus(null);
});

const status = (over: Partial<VaultStatus>): VaultStatus => ({
  pin_enabled: true,
  lock_on_startup: true,
  lock_on_minimize: false,
  auto_lock_minutes: 0,
  incognito_enabled: false,
  private_folder_paths: [],
  secure_folders: [],
  private_playlist_ids: [],
  encryption_enabled: false,
  unlocked: false,
  ...over,
});

it("unlocks through the PIN dialog and locks again with one click", async () => {
  let unlocked = false;
  const shell = installFakeShell({
    get_vault_status_cmd: () => status({ unlocked }),
    verify_vault_pin_cmd: (args) => (unlocked = args.pin === "1234"),
    lock_vault_cmd: () => ((unlocked = false), null),
  });
  render(
    <NoticeProvider>
      <VaultPadlock />
    </NoticeProvider>,
  );
  const padlock = await screen.findByTestId("vault-padlock");
  expect(padlock.getAttribute("data-locked")).toBe("true");
  fireEvent.click(padlock);
  fireEvent.change(screen.getByTestId("profile-pin-input"), { target: { value: "0000" } });
  await act(async () => fireEvent.click(screen.getByTestId("profile-pin-submit")));
  expect(await screen.findByText(/PIN incorrecto/)).toBeTruthy();
  fireEvent.change(screen.getByTestId("profile-pin-input"), { target: { value: "1234" } });
  await act(async () => fireEvent.click(screen.getByTestId("profile-pin-submit")));
  await waitFor(() => expect(screen.getByTestId("vault-padlock").getAttribute("data-locked")).toBe("false"));
  expect(screen.queryByTestId("profile-pin-dialog")).toBeNull();

  await act(async () => fireEvent.click(screen.getByTestId("vault-padlock")));
  await waitFor(() => expect(screen.getByTestId("vault-padlock").getAttribute("data-locked")).toBe("true"));
  expect(shell.names()).toContain("lock_vault_cmd");
});

it("stays out of the frame while the vault has no PIN", async () => {
  const shell = installFakeShell({ get_vault_status_cmd: () => status({ pin_enabled: false, unlocked: true }) });
  render(
    <NoticeProvider>
      <VaultPadlock />
    </NoticeProvider>,
  );
  await waitFor(() => expect(shell.names()).toContain("get_vault_status_cmd"));
  expect(screen.queryByTestId("vault-padlock")).toBeNull();
});

it("asks for the PIN when any command is refused by the locked vault", async () => {
  let unlocked = true;
  installFakeShell({
    get_vault_status_cmd: () => status({ unlocked }),
    lock_vault_cmd: () => ((unlocked = false), null),
    get_tracks_page: () => {
      if (!unlocked) throw "VAULT_LOCKED: Vornix Vault bloqueado — introduce tu PIN";
      return { tracks: [], total: 0 };
    },
  });
  render(
    <NoticeProvider>
      <VaultPadlock />
    </NoticeProvider>,
  );
  await screen.findByTestId("vault-padlock");
  expect(screen.queryByTestId("profile-pin-dialog")).toBeNull();
  unlocked = false;
  await act(async () => {
    await expect(invoke("get_tracks_page", { offset: 0, limit: 10 })).rejects.toThrow(/VAULT_LOCKED/);
  });
  expect(await screen.findByTestId("profile-pin-dialog")).toBeTruthy();
  await waitFor(() => expect(screen.getByTestId("vault-padlock").getAttribute("data-locked")).toBe("true"));
});

it("keeps the auto-lock away on activity, once per half minute, and locks on minimise only when asked", async () => {
  for (const lockOnMinimize of [true, false]) {
    let unlocked = true;
    const shell = installFakeShell({
      get_vault_status_cmd: () => status({ unlocked, lock_on_minimize: lockOnMinimize }),
      touch_vault_activity_cmd: () => null,
      lock_vault_cmd: () => ((unlocked = false), null),
    });
    render(
      <NoticeProvider>
        <VaultPadlock />
      </NoticeProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("vault-padlock").getAttribute("data-locked")).toBe("false"));
    // The listeners come with an effect after the padlock shows: activity repeats until one is heard.
    await waitFor(() => {
      fireEvent.pointerDown(window);
      expect(shell.names()).toContain("touch_vault_activity_cmd");
    });
    fireEvent.keyDown(window, { key: "a" });
    await act(async () => {});
    expect(shell.names().filter((n) => n === "touch_vault_activity_cmd"), `minimise ${lockOnMinimize}`).toHaveLength(1);

    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    try {
      await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    } finally {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
    }
    if (lockOnMinimize)
      await waitFor(() => expect(screen.getByTestId("vault-padlock").getAttribute("data-locked")).toBe("true"));
    else expect(shell.names()).not.toContain("lock_vault_cmd");
    cleanup();
    publishVaultStatus(null);
  }
});

it("says so when the lock on minimise fails, instead of leaving the vault open unnoticed", async () => {
  installFakeShell({
    get_vault_status_cmd: () => status({ unlocked: true, lock_on_minimize: true }),
    touch_vault_activity_cmd: () => null,
    lock_vault_cmd: () => {
      throw new Error("no hay espacio libre en el disco");
    },
  });
  render(
    <NoticeProvider>
      <VaultPadlock />
    </NoticeProvider>,
  );
  await waitFor(() => expect(screen.getByTestId("vault-padlock").getAttribute("data-locked")).toBe("false"));
  await act(async () => {});
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  try {
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
  } finally {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
  }
  expect(await screen.findByText(/No se pudo bloquear la bóveda al minimizar/)).toBeTruthy();
  cleanup();
  publishVaultStatus(null);
});
