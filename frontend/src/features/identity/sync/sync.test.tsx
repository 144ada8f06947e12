import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../../shell/client";
import { installFakeShell, type FakeHandlers } from "../../../test/fakeShell";
import type { IdentityView } from "../api";
import { countdown, type IdentityPairingOffer, parseOffer } from "./api";
import { IdentitySync } from "./IdentitySync";

afterEach(() => {
  vi.useRealTimers();
  cleanup();
  setShellClient(null);
});

const view: IdentityView = {
  schema_version: 2, id: "vornix_a1b2c3", name: "Ana", created: "2026-12-17", public_key: "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=",
  sync_mode: "local", auto_sync: false, auto_backup: false, change_counter: 0, has_recovery_key: false,
};

const offer: IdentityPairingOffer = {
  v: 1, type: "vornix_pair", identity_id: "vornix_d4e5f6", name: "Sala", host: "192.168.1.20", port: 8768,
  token: "0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4", exp: Math.floor(Date.now() / 1000) + 300, public_key: "QRSTUVWXYZabcdefghijkl==",
};

const status = {
  sync_state: "never", sync_mode: "LAN", last_exported_at: null, last_synced_at: null, last_import_at: null, last_peer_name: null,
  last_auto_backup_at: null, change_counter: 0, auto_backup: false, has_recovery_key: false, recovery_key_hint: null,
  last_change_reason: null, last_auto_backup_reason: null,
};

function setup(handlers: FakeHandlers) {
  const shell = installFakeShell({ get_identity_sync_status_cmd: () => status, ...handlers });
  render(<IdentitySync identity={view} settingsJson='{"mode":"dark"}' onChanged={() => {}} />);
  return shell;
}

describe("pairing texts", () => {
  it("reads only whole offers", () => {
    expect(parseOffer(JSON.stringify(offer))).toEqual(offer);
    const bad = ["", "nope", "[1,2]", JSON.stringify({ ...offer, port: "8768" }), JSON.stringify({ ...offer, exp: 1.5 }),
      JSON.stringify((({ token: _t, ...rest }) => rest)(offer))];
    for (const text of bad) expect(parseOffer(text), text).toBeNull();
  });

  it("counts down in minutes and seconds", () => {
    expect(countdown(300)).toBe("5:00");
    expect(countdown(61.9)).toBe("1:01");
    expect(countdown(-4)).toBe("0:00");
  });
});

describe("sync and pairing cards", () => {
  it("shows this device's offer with its fingerprint and countdown after starting the server", async () => {
    const shell = setup({ start_identity_sync_server_cmd: () => null, generate_identity_pairing_cmd: () => offer });
    fireEvent.click(screen.getByTestId("pair-offer"));
    await waitFor(() => expect(screen.getByTestId("pair-offer-text")).toBeTruthy());
    expect(shell.calls.find((c) => c.cmd === "start_identity_sync_server_cmd")?.args).toEqual({ settingsJson: '{"mode":"dark"}' });
    expect(screen.getByTestId("pair-fingerprint").textContent).toBe("QRST UVWX YZab cdef");
    expect(screen.getByTestId("pair-countdown").textContent).toMatch(/^[45]:\d\d$/);
  });

  it("previews a pasted offer before joining and sends it whole", async () => {
    const shell = setup({
      accept_identity_pairing_cmd: () => ({
        identity_id: "vornix_d4e5f6", playlists_imported: 2, playlists_merged: 1, tracks_linked: 5, tracks_missing: 0, pinned_linked: 0,
        signature_status: "valid",
      }),
    });
    const accept = screen.getByTestId("pair-accept") as HTMLButtonElement;
    expect(accept.disabled).toBe(true);
    fireEvent.change(screen.getByTestId("pair-paste"), { target: { value: JSON.stringify(offer) } });
    expect(screen.getByTestId("pair-preview").textContent).toContain("Sala");
    expect(screen.getByTestId("pair-preview").textContent).toContain("QRST UVWX YZab cdef");
    fireEvent.click(accept);
    await waitFor(() => expect(screen.getByTestId("pair-result").textContent).toContain("2 listas nuevas"));
    expect(shell.calls.find((c) => c.cmd === "accept_identity_pairing_cmd")?.args).toEqual({ offer });
  });

  it("lists the peers discovery found, each with its address and key fingerprint", async () => {
    let found: { name: string; identity_id: string; host: string; port: number; public_key: string }[] = [];
    setup({ discover_identity_peers_cmd: () => found });
    fireEvent.click(screen.getByTestId("pair-discover"));
    await waitFor(() => expect(screen.getByTestId("pair-peers").textContent).toBe("No se encontró ningún equipo"));
    found = [
      { name: "Sala", identity_id: "vornix_d4e5f6", host: "192.168.1.20", port: 8768, public_key: "QRSTUVWXYZabcdefghijkl==" },
      { name: "Cocina", identity_id: "vornix_a0a0a0", host: "192.168.1.31", port: 8770, public_key: "ABCDEFGHIJKLMNOP" },
    ];
    fireEvent.click(screen.getByTestId("pair-discover"));
    await waitFor(() => expect(screen.getByTestId("pair-peers").querySelectorAll("li")).toHaveLength(2));
    const items = [...screen.getByTestId("pair-peers").querySelectorAll("li")].map((li) => li.textContent);
    expect(items).toEqual(["Sala · 192.168.1.20:8768 · QRST UVWX YZab cdef", "Cocina · 192.168.1.31:8770 · ABCD EFGH IJKL MNOP"]);
  });

  it("schedules the folder poll and the automatic backup only as the identity asks", () => {
    const cases: { name: string; over: Partial<IdentityView>; sent: string[] }[] = [
      { name: "backup on", over: { auto_backup: true }, sent: ["run_identity_auto_backup_cmd"] },
      { name: "shared folder, automatic", over: { auto_sync: true, sync_mode: "shared_folder", sync_folder: "/srv/vornix" },
        sent: ["poll_identity_sync_folder_cmd"] },
      { name: "shared folder without a folder", over: { auto_sync: true, sync_mode: "shared_folder" }, sent: [] },
      { name: "automatic on the LAN", over: { auto_sync: true, sync_mode: "lan", sync_folder: "/srv/vornix" }, sent: [] },
      { name: "nothing automatic", over: { sync_mode: "shared_folder", sync_folder: "/srv/vornix" }, sent: [] },
    ];
    for (const c of cases) {
      vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
      const shell = installFakeShell({
        get_identity_sync_status_cmd: () => status,
        run_identity_auto_backup_cmd: () => null,
        poll_identity_sync_folder_cmd: () => null,
      });
      render(<IdentitySync identity={{ ...view, ...c.over }} settingsJson='{"mode":"dark"}' onChanged={() => {}} />);
      const scheduled = () => shell.calls.filter((x) => x.cmd !== "get_identity_sync_status_cmd");
      vi.advanceTimersByTime(5 * 60 * 1000 - 1);
      expect(scheduled(), c.name).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(scheduled().map((x) => x.cmd), c.name).toEqual(c.sent);
      if (c.sent.includes("run_identity_auto_backup_cmd"))
        expect(scheduled()[0]?.args, c.name).toEqual({ settingsJson: '{"mode":"dark"}' });
      cleanup();
      vi.useRealTimers();
    }
  });

  it("shows the peer's refusal as it came", async () => {
    setup({ accept_identity_pairing_cmd: () => Promise.reject("HTTP 401 Unauthorized") });
    fireEvent.change(screen.getByTestId("pair-paste"), { target: { value: JSON.stringify(offer) } });
    fireEvent.click(screen.getByTestId("pair-accept"));
    await waitFor(() => expect(screen.getByTestId("pair-message").textContent).toBe("HTTP 401 Unauthorized"));
  });

  it("saves the sync settings with a blank folder as none", async () => {
    const shell = setup({ set_identity_sync_config_cmd: () => ({ ...view, sync_mode: "lan" }) });
    fireEvent.click(screen.getByTestId("sync-mode-lan"));
    fireEvent.click(screen.getByTestId("sync-auto"));
    fireEvent.click(screen.getByTestId("sync-save"));
    await waitFor(() => expect(screen.getByTestId("sync-message").textContent).toBe("Ajustes de sincronización guardados"));
    expect(shell.calls.find((c) => c.cmd === "set_identity_sync_config_cmd")?.args).toEqual({
      mode: "lan", syncFolder: null, autoSync: true, autoBackup: false,
    });
    expect(screen.getByTestId("sync-status").textContent).toContain("Nunca sincronizada");
  });
});
