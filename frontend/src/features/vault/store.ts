import { useEffect, useState } from "react";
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
