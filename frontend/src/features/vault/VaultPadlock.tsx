import { useEffect, useState } from "react";
import { errorText, onCommandError } from "../../shell/client";
import { useNotices } from "../../shared/notices";
import { IconButton } from "../../shared/ui";
import { PinDialog } from "../profiles";
import { vaultApi } from "./api";
import { isVaultLocked } from "./model";
import { publishVaultStatus, refreshVaultStatus, useVaultStatus } from "./store";

const TOUCH_EVERY_MS = 30_000;

/**
 * The frame's padlock: shown once the vault has a PIN; locks an unlocked vault, opens the PIN dialog for a
 * locked one, also when any command comes back refused by the locked vault. While unlocked, the user's
 * activity keeps the auto-lock away; minimising locks when asked.
 * Test ids: "vault-padlock" (data-locked), the dialog's "profile-pin-input" / "profile-pin-submit".
 */
export function VaultPadlock() {
  const status = useVaultStatus();
  const { reportError } = useNotices();
  const [asking, setAsking] = useState(false);
  const unlocked = status?.unlocked ?? true;

  useEffect(
    () =>
      onCommandError((err) => {
        if (!isVaultLocked(err.message)) return;
        setAsking(true);
        void refreshVaultStatus();
      }),
    [],
  );

  useEffect(() => {
    if (!status?.pin_enabled || !status.unlocked) return;
    let last = 0;
    const touch = () => {
      const now = Date.now();
      if (now - last < TOUCH_EVERY_MS) return;
      last = now;
      void vaultApi.touch().catch(() => {});
    };
    const hidden = () => {
      if (document.visibilityState === "hidden" && status.lock_on_minimize)
        // The user asked for the lock when the window goes: a failure must be seen, or the vault stays open unnoticed.
        void vaultApi.lock().then(refreshVaultStatus, (err) => reportError(err, "No se pudo bloquear la bóveda al minimizar"));
    };
    window.addEventListener("pointerdown", touch);
    window.addEventListener("keydown", touch);
    document.addEventListener("visibilitychange", hidden);
    return () => {
      window.removeEventListener("pointerdown", touch);
      window.removeEventListener("keydown", touch);
      document.removeEventListener("visibilitychange", hidden);
    };
  }, [status, reportError]);

  if (!status?.pin_enabled) return null;

  const click = async () => {
    if (!unlocked) return setAsking(true);
    try {
      await vaultApi.lock();
      await refreshVaultStatus();
    } catch (err) {
      reportError(err, "Bloquear Vornix Vault");
    }
  };

  return (
    <>
      <IconButton
        icon="lock"
        label={unlocked ? "Bloquear Vornix Vault" : "Desbloquear Vornix Vault"}
        className={unlocked ? "vault-padlock is-open" : "vault-padlock is-locked"}
        data-testid="vault-padlock"
        data-locked={unlocked ? "false" : "true"}
        onClick={() => void click()}
      />
      {asking && (
        <PinDialog
          title="Desbloquear Vornix Vault"
          description="Introduce el PIN del Vault para ver tus carpetas y playlists privadas."
          confirmLabel="Desbloquear"
          onCancel={() => setAsking(false)}
          onSubmit={async (pin) => {
            try {
              const ok = await vaultApi.unlock(pin);
              if (!ok) return "PROFILE_PIN_INVALID: PIN incorrecto";
              setAsking(false);
              publishVaultStatus(await vaultApi.status());
              return null;
            } catch (err) {
              return errorText(err);
            }
          }}
        />
      )}
    </>
  );
}
