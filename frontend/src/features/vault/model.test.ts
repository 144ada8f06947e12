import { describe, expect, it } from "vitest";
import type { PrivateStats } from "./api";
import { clampAutoLock, defaultFolderLabel, isVaultBusy, isVaultLocked, runBatches, withPrivatePlaylist } from "./model";

const stats = (encrypted: number, pending: number): PrivateStats => ({ encrypted, pending, totalPrivate: encrypted + pending });

describe("vault model", () => {
  it("tells the vault's codes apart", () => {
    expect(isVaultLocked("VAULT_LOCKED: Vornix Vault bloqueado — introduce tu PIN")).toBe(true);
    expect(isVaultLocked("PIN incorrecto")).toBe(false);
    expect(isVaultBusy("VAULT_BUSY: vault ocupado durante cambio de perfil")).toBe(true);
  });

  it("repeats batches until nothing is left, and stops when one makes no progress", async () => {
    const answers = [stats(32, 8), stats(40, 0)];
    const seen: PrivateStats[] = [];
    const done = await runBatches(async () => answers.shift()!, true, (s) => seen.push(s));
    expect(done).toEqual(stats(40, 0));
    expect(seen).toHaveLength(2);

    let calls = 0;
    const stuck = await runBatches(async () => (calls++, stats(1, 3)), true, () => {});
    expect(stuck.pending).toBe(3);
    expect(calls).toBe(2);

    const opening = [stats(2, 1), stats(0, 3)];
    expect((await runBatches(async () => opening.shift()!, false, () => {})).encrypted).toBe(0);
  });

  it("labels folders like the back-end", () => {
    expect(defaultFolderLabel("  /music/Privado/ ")).toBe("Privado");
    expect(defaultFolderLabel("E:\\Privado")).toBe("Privado");
    expect(defaultFolderLabel("F:\\")).toBe("Carpeta segura");
    expect(defaultFolderLabel("/")).toBe("Carpeta segura");
  });

  it("keeps the auto-lock within what is stored", () => {
    expect(clampAutoLock(500)).toBe(120);
    expect(clampAutoLock(-3)).toBe(0);
    expect(clampAutoLock(Number.NaN)).toBe(0);
    expect(clampAutoLock(15.7)).toBe(15);
  });

  it("switches one playlist's privacy and keeps the other ids as stored", () => {
    const cases: { ids: string[]; id: string; on: boolean; want: string[] }[] = [
      { ids: [], id: "p1", on: true, want: ["p1"] },
      { ids: ["gone", "p2"], id: "p1", on: true, want: ["gone", "p2", "p1"] },
      { ids: ["p1", "p2"], id: "p1", on: true, want: ["p1", "p2"] },
      { ids: ["p1", "gone", "p1"], id: "p1", on: false, want: ["gone"] },
      { ids: ["p2"], id: "p1", on: false, want: ["p2"] },
    ];
    for (const c of cases) expect(withPrivatePlaylist(c.ids, c.id, c.on), JSON.stringify(c)).toEqual(c.want);
  });
});
