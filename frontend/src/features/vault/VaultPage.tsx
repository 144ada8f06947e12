import { useEffect, useState } from "react";
import { errorText, invoke, listen } from "../../shell/client";
import { useNotices } from "../../shared/notices";
import { Badge, Button, Card, Field, Switch, TextInput } from "../../shared/ui";
import type { Playlist } from "../../shared/tracks";
import { PinField } from "../profiles";
import { vaultApi, VAULT_FOLDERS_EVENT, type PrivateStats, type SecureFolderSummary } from "./api";
import { clampAutoLock, defaultFolderLabel, isVaultLocked, runBatches, withPrivatePlaylist } from "./model";
import { publishVaultStatus, refreshVaultStatus, useVaultStatus } from "./store";
import "./vault.css";
import { count } from "../../shared/count";

/**
 * Vornix Vault: the PIN, the lock settings, incognito, the secure folders and the encryption of their files.
 * Test ids: "vault-page", "vault-pin-new", "vault-pin-old", "vault-pin-save", "vault-pin-remove",
 * "vault-lock-startup", "vault-lock-minimize", "vault-autolock", "vault-incognito", "vault-folder-path",
 * "vault-folder-label", "vault-folder-add", "vault-folder-<index>", "vault-folder-remove-<index>",
 * "vault-playlist-<id>" (its switch), "vault-encryption-pin", "vault-encryption-toggle", "vault-encryption-run",
 * "vault-encryption-progress", "vault-damaged", "vault-damaged-pin", "vault-damaged-accept".
 */
export function VaultPage() {
  const status = useVaultStatus();
  const { reportError, notify } = useNotices();
  const [newPin, setNewPin] = useState("");
  const [oldPin, setOldPin] = useState("");
  const [pinError, setPinError] = useState<string | null>(null);
  const [folders, setFolders] = useState<SecureFolderSummary[]>([]);
  const [playlists, setPlaylists] = useState<Playlist[] | null>(null);
  const [folderPath, setFolderPath] = useState("");
  const [folderLabel, setFolderLabel] = useState("");
  const [encPin, setEncPin] = useState("");
  const [stats, setStats] = useState<PrivateStats | null>(null);
  const [running, setRunning] = useState(false);
  const [recoverPin, setRecoverPin] = useState("");

  const loadFolders = () => void vaultApi.foldersSummary().then(setFolders, () => setFolders([]));
  const loadStats = () => void vaultApi.encryptionStatus().then(setStats, () => setStats(null));

  useEffect(() => {
    void refreshVaultStatus();
    loadFolders();
    loadStats();
    void invoke("get_playlists").then(setPlaylists, () => setPlaylists([]));
    return listen<SecureFolderSummary[]>(VAULT_FOLDERS_EVENT, (list) => setFolders(list));
  }, []);

  if (!status) return <div className="vault-page" data-testid="vault-page" />;
  const locked = status.pin_enabled && !status.unlocked;

  const run = async (what: string, body: () => Promise<unknown>) => {
    try {
      await body();
      await refreshVaultStatus();
    } catch (err) {
      reportError(err, what);
    }
  };

  const savePin = async () => {
    setPinError(null);
    try {
      await vaultApi.setPin(newPin, status.pin_enabled ? oldPin : undefined);
      setNewPin("");
      setOldPin("");
      await refreshVaultStatus();
      notify({ kind: "success", title: status.pin_enabled ? "PIN cambiado" : "PIN configurado" });
    } catch (err) {
      setPinError(errorText(err));
    }
  };

  const removePin = async () => {
    setPinError(null);
    try {
      await vaultApi.removePin(oldPin);
      setOldPin("");
      await refreshVaultStatus();
    } catch (err) {
      setPinError(errorText(err));
    }
  };

  const saveFolders = (entries: { path: string; label: string }[]) =>
    run("Guardar carpetas seguras", async () => {
      publishVaultStatus(await vaultApi.setFolders(entries));
      loadFolders();
      loadStats();
    });

  const setPlaylistPrivate = (id: string, isPrivate: boolean) =>
    run("Guardar playlists privadas", async () =>
      publishVaultStatus(await vaultApi.setPrivatePlaylists(withPrivatePlaylist(status.private_playlist_ids, id, isPrivate))),
    );

  const runEncryption = async (sealing: boolean) => {
    setRunning(true);
    try {
      await runBatches(sealing ? vaultApi.sealBatch : vaultApi.openBatch, sealing, setStats);
    } catch (err) {
      const text = errorText(err);
      reportError(err, isVaultLocked(text) ? "Vornix Vault está bloqueado" : "Cifrado del Vault");
    } finally {
      setRunning(false);
    }
  };

  const acceptRecovered = () =>
    run("Resolver vault.json dañado", async () => {
      publishVaultStatus(await vaultApi.acceptRecovered(recoverPin || undefined));
      setRecoverPin("");
      notify({ kind: "success", title: "Vornix Vault vuelve a funcionar" });
    });

  return (
    <div className="vault-page" data-testid="vault-page">
      {status.damaged && (
        <Card title="vault.json está dañado" icon="lock">
          <div data-testid="vault-damaged">
            <p className="vault-lead warning">{status.damaged}</p>
            <p className="muted">
              Puedes restaurar vault.json desde un respaldo, o seguir con lo que el archivo aún dice: se guardará entero y la
              bóveda volverá a funcionar.
            </p>
            {status.pin_enabled && (
              <PinField label="PIN actual" value={recoverPin} onChange={setRecoverPin} testId="vault-damaged-pin" />
            )}
            <Button
              variant="primary"
              disabled={status.pin_enabled && recoverPin.length < 4}
              onClick={() => void acceptRecovered()}
              data-testid="vault-damaged-accept"
            >
              Seguir con lo recuperado
            </Button>
          </div>
        </Card>
      )}
      <Card title="PIN del Vault" icon="lock">
        <p className="vault-lead">
          {status.pin_enabled
            ? locked
              ? "El Vault está bloqueado: sus carpetas y playlists privadas no aparecen en la biblioteca."
              : "El Vault está desbloqueado."
            : "Sin PIN, el contenido privado siempre está a la vista."}
        </p>
        {status.pin_enabled && (
          <PinField label="PIN actual" value={oldPin} onChange={setOldPin} testId="vault-pin-old" />
        )}
        <PinField
          label={status.pin_enabled ? "PIN nuevo" : "PIN"}
          value={newPin}
          onChange={setNewPin}
          error={pinError}
          testId="vault-pin-new"
        />
        <div className="vault-actions">
          <Button variant="primary" disabled={newPin.length < 4} onClick={() => void savePin()} data-testid="vault-pin-save">
            {status.pin_enabled ? "Cambiar PIN" : "Configurar PIN"}
          </Button>
          {status.pin_enabled && (
            <Button disabled={oldPin.length < 4} onClick={() => void removePin()} data-testid="vault-pin-remove">
              Quitar PIN
            </Button>
          )}
        </div>
      </Card>

      <Card title="Bloqueo" icon="shield">
        <div className="vault-row">
          <span>Bloquear al iniciar</span>
          <Switch
            label="Bloquear al iniciar"
            checked={status.lock_on_startup}
            testId="vault-lock-startup"
            onChange={(v) => void run("Guardar ajustes del Vault", async () => publishVaultStatus(await vaultApi.updateSettings({ lockOnStartup: v })))}
          />
        </div>
        <div className="vault-row">
          <span>Bloquear al minimizar</span>
          <Switch
            label="Bloquear al minimizar"
            checked={status.lock_on_minimize}
            testId="vault-lock-minimize"
            onChange={(v) => void run("Guardar ajustes del Vault", async () => publishVaultStatus(await vaultApi.updateSettings({ lockOnMinimize: v })))}
          />
        </div>
        <Field label="Bloqueo automático (minutos, 0 = nunca)" htmlFor="vault-autolock">
          <TextInput
            id="vault-autolock"
            type="number"
            min={0}
            max={120}
            defaultValue={status.auto_lock_minutes}
            data-testid="vault-autolock"
            onBlur={(e) =>
              void run("Guardar ajustes del Vault", async () =>
                publishVaultStatus(await vaultApi.updateSettings({ autoLockMinutes: clampAutoLock(Number(e.target.value)) })),
              )
            }
          />
        </Field>
        <div className="vault-row">
          <span>Modo incógnito (no registra escuchas)</span>
          <Switch
            label="Modo incógnito"
            checked={status.incognito_enabled}
            testId="vault-incognito"
            onChange={(v) =>
              void run("Modo incógnito", async () => {
                publishVaultStatus(await vaultApi.updateSettings({ incognitoEnabled: v }));
                await vaultApi.setIncognito(v);
              })
            }
          />
        </div>
      </Card>

      <Card title="Carpetas seguras" icon="lock">
        <ul className="vault-folders">
          {folders.map((f, i) => (
            <li key={`${f.path}-${i}`} data-testid={`vault-folder-${i}`}>
              <strong>{f.label}</strong> <span className="vault-path">{f.path}</span>{" "}
              {f.exists ? <Badge>{count(f.trackCount, "pista", "pistas")}</Badge> : <Badge tone="warning">No existe</Badge>}{" "}
              <Button
                size="sm"
                disabled={locked}
                title={locked ? "Desbloquea el Vault para quitar una carpeta segura" : undefined}
                onClick={() => void saveFolders(status.secure_folders.filter((_, j) => j !== i))}
                data-testid={`vault-folder-remove-${i}`}
              >
                Quitar
              </Button>
            </li>
          ))}
        </ul>
        <div className="vault-actions">
          <TextInput
            placeholder="/ruta/de/la/carpeta"
            value={folderPath}
            onChange={(e) => setFolderPath(e.target.value)}
            data-testid="vault-folder-path"
          />
          <TextInput
            placeholder="Nombre (opcional)"
            value={folderLabel}
            onChange={(e) => setFolderLabel(e.target.value)}
            data-testid="vault-folder-label"
          />
          <Button
            disabled={folderPath.trim() === ""}
            data-testid="vault-folder-add"
            onClick={() => {
              const path = folderPath.trim();
              const label = folderLabel.trim() || defaultFolderLabel(path);
              setFolderPath("");
              setFolderLabel("");
              void saveFolders([...status.secure_folders, { path, label }]);
            }}
          >
            Añadir carpeta
          </Button>
        </div>
      </Card>

      <Card title="Playlists privadas" icon="lock">
        <p className="vault-lead">
          Las pistas de una playlist privada desaparecen de la biblioteca mientras el Vault está bloqueado.
          {locked && " Desbloquéalo para hacer pública una playlist privada."}
        </p>
        {playlists === null ? null : playlists.length === 0 ? (
          <p className="vault-lead">No tienes playlists.</p>
        ) : (
          <ul className="vault-folders">
            {playlists.map((p) => {
              const isPrivate = status.private_playlist_ids.includes(p.id);
              return (
                <li key={p.id} className="vault-row">
                  <span>
                    <strong>{p.name}</strong> <Badge>{count(p.track_ids.length, "pista", "pistas")}</Badge>
                  </span>
                  <Switch
                    label={`Playlist privada: ${p.name}`}
                    checked={isPrivate}
                    // Locked, a private playlist stays private: showing its tracks needs the PIN.
                    disabled={locked && isPrivate}
                    testId={`vault-playlist-${p.id}`}
                    onChange={(v) => void setPlaylistPrivate(p.id, v)}
                  />
                </li>
              );
            })}
          </ul>
        )}
      </Card>

      <Card title="Cifrado de archivos privados" icon="shield">
        <p className="vault-lead">
          Con el cifrado activo, los archivos de las carpetas seguras se guardan cifrados en disco y solo se leen con el
          Vault desbloqueado.
        </p>
        {!status.encryption_enabled && (
          <PinField label="PIN del Vault" value={encPin} onChange={setEncPin} testId="vault-encryption-pin" />
        )}
        <div className="vault-actions">
          <Button
            disabled={!status.pin_enabled || (!status.encryption_enabled && encPin.length < 4)}
            data-testid="vault-encryption-toggle"
            onClick={() =>
              void run("Cifrado del Vault", async () => {
                publishVaultStatus(await vaultApi.setEncryption(!status.encryption_enabled, encPin || undefined));
                setEncPin("");
              })
            }
          >
            {status.encryption_enabled ? "Desactivar cifrado" : "Activar cifrado"}
          </Button>
          <Button
            variant="primary"
            busy={running}
            disabled={locked || running}
            data-testid="vault-encryption-run"
            onClick={() => void runEncryption(true)}
          >
            Cifrar pendientes
          </Button>
          <Button disabled={locked || running} onClick={() => void runEncryption(false)} data-testid="vault-decryption-run">
            Descifrar todo
          </Button>
        </div>
        {stats && (
          <p className="vault-progress" data-testid="vault-encryption-progress">
            {stats.encrypted} de {count(stats.totalPrivate, "archivo cifrado", "archivos cifrados")}
          </p>
        )}
      </Card>
    </div>
  );
}
