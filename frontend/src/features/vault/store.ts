import { useEffect, useRef, useState } from "react";
import { vaultApi, type VaultStatus } from "./api";

// One status for the padlock and the page: whoever changes the vault publishes the new status.
let current: VaultStatus | null = null;
const listeners = new Set<(s: VaultStatus | null) => void>();

export function publishVaultStatus(status: VaultStatus | null): void {
  current = status;
  for (const l of listeners) l(status);
}

export async function refreshVaultStatus(): Promise<VaultStatus | null> {
  try {
    publishVaultStatus(await vaultApi.status());
  } catch {
    publishVaultStatus(null);
  }
  return current;
}

export function useVaultStatus(): VaultStatus | null {
  const [status, setStatus] = useState<VaultStatus | null>(current);
  useEffect(() => {
    listeners.add(setStatus);
    if (current === null) void refreshVaultStatus();
    return () => {
      listeners.delete(setStatus);
    };
  }, []);
  return status;
}

/**
 * How many times the vault went from locked to unlocked or back while the caller was shown (its first known
 * status is not a turn): views that show tracks load anew on each turn.
 */
export function useVaultTurn(): number {
  const unlocked = useVaultStatus()?.unlocked;
  const seen = useRef(unlocked);
  const [turn, setTurn] = useState(0);
  useEffect(() => {
    if (seen.current === unlocked) return;
    const first = seen.current === undefined;
    seen.current = unlocked;
    if (!first && unlocked !== undefined) setTurn((n) => n + 1);
  }, [unlocked]);
  return turn;
}
