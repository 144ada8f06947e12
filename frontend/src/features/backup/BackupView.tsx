import { useEffect, useState } from "react";
import { useNotices } from "../../shared/notices";
import { Button, Card, Field, Select, Switch, TextInput } from "../../shared/ui";
import { useCommand } from "../../shared/useCommand";
import { refreshVaultStatus } from "../vault";
import { errorText, invoke, listen } from "../../shell/client";
import {
  applyPageSettings,
  BACKUP_PROGRESS_EVENT,
  backupStepText,
  collectPageSettings,
  isRestoreCancelled,
  SIGNATURE_LABELS,
  type BackupProgress,
  type CrateImportPreview,
  type RestoreResult,
} from "./api";
import { count } from "../../shared/count";

const ZIP_FILTER = [{ name: "Respaldo de Vornix", extensions: ["zip"] }];
const CRATE_FILTER = [{ name: "Crate de Vornix", extensions: ["vcrate", "json"] }];

async function chooseOpen(title: string, filters: { name: string; extensions: string[] }[]): Promise<string | null> {
  const picked = await invoke("plugin:dialog|open", { options: { title, filters } });
  return Array.isArray(picked) ? (picked[0] ?? null) : picked;
}

/** Full backup and restore of this profile. */
function BackupCard() {
  const { notify, reportError } = useNotices();
  const [busy, setBusy] = useState<"export" | "restore" | null>(null);
  const [restored, setRestored] = useState<RestoreResult | null>(null);
  const [step, setStep] = useState<string | null>(null);

  // The commands run off the command thread; their steps arrive as events while the call is pending.
  useEffect(() => listen<BackupProgress>(BACKUP_PROGRESS_EVENT, (p) => setStep(backupStepText(p))), []);

  const restartNow = async () => {
    try {
      await invoke("restart_app_cmd");
    } catch (err) {
      reportError(err, "No se pudo reiniciar Vornix");
    }
  };

  const exportBackup = async () => {
    const dest = await invoke("plugin:dialog|save", { options: { title: "Guardar respaldo", defaultPath: "vornix-respaldo.zip", filters: ZIP_FILTER } });
    if (!dest) return;
    setBusy("export");
    try {
      await invoke("export_v_backup_cmd", { destPath: dest, settingsJson: collectPageSettings(window.localStorage) });
      notify({ kind: "success", title: "Respaldo guardado", message: dest });
    } catch (err) {
      reportError(err, "No se pudo crear el respaldo");
    } finally {
      setBusy(null);
      setStep(null);
    }
  };

  const restoreBackup = async () => {
    const zip = await chooseOpen("Restaurar respaldo", ZIP_FILTER);
    if (!zip) return;
    setBusy("restore");
    setRestored(null);
    try {
      const result = await invoke("restore_v_backup_cmd", { zipPath: zip });
      applyPageSettings(window.localStorage, result.settings_json);
      setRestored(result);
      // A restored vault.json is read at once, sealed: the padlock and the vault page follow it.
      void refreshVaultStatus();
    } catch (err) {
      // The window asked first and the user said no: nothing happened.
      if (!isRestoreCancelled(errorText(err))) reportError(err, "No se pudo restaurar el respaldo");
    } finally {
      setBusy(null);
      setStep(null);
    }
  };

  return (
    <div data-testid="backup-card">
      <Card className="backup-card" title="Respaldo completo">
      <p className="muted">La biblioteca, la configuración, la bóveda y los archivos del perfil en un solo archivo ZIP.</p>
      <div className="backup-actions">
        <Button variant="primary" icon="download" busy={busy === "export"} disabled={busy !== null} onClick={exportBackup} data-testid="backup-export">
          Crear respaldo
        </Button>
        <Button icon="up" busy={busy === "restore"} disabled={busy !== null} onClick={restoreBackup} data-testid="backup-restore">
          Restaurar…
        </Button>
      </div>
      {busy && step && (
        <p className="muted" role="status" data-testid="backup-step">
          {step}
        </p>
      )}
      {restored && (
        <div className="backup-restored" data-testid="backup-restored">
          <h3>Archivos restaurados</h3>
          <ul>
            {restored.restored_files.map((f, i) => (
              <li key={`${f}-${i}`}>{f}</li>
            ))}
          </ul>
          {restored.replaced_kept_in && (
            <p className="muted" data-testid="backup-replaced-kept">
              Lo que reemplazó quedó guardado en la carpeta de datos, en «{restored.replaced_kept_in}».
            </p>
          )}
          {restored.requires_restart && (
            <div className="backup-restart" data-testid="backup-restart">
              <span>La biblioteca restaurada se aplicará al reiniciar Vornix.</span>
              <Button variant="primary" onClick={() => void restartNow()} data-testid="backup-restart-now">
                Reiniciar ahora
              </Button>
            </div>
          )}
        </div>
      )}
      </Card>
    </div>
  );
}

/** Share a kept crate as a signed file, optionally sealed under a passphrase. */
function CrateExportCard() {
  const { notify, reportError } = useNotices();
  const crates = useCommand("list_smart_crates_library_cmd");
  const [crateId, setCrateId] = useState("");
  const [withContext, setWithContext] = useState(true);
  const [passphrase, setPassphrase] = useState("");
  const [busy, setBusy] = useState(false);
  const list = crates.status === "ready" ? crates.data : [];
  const chosen = crateId || list[0]?.id || "";

  const share = async () => {
    if (!chosen) return;
    const dest = await invoke("plugin:dialog|save", { options: { title: "Compartir crate", defaultPath: "crate.vcrate", filters: CRATE_FILTER } });
    if (!dest) return;
    setBusy(true);
    try {
      const done = await invoke("export_crate_cmd", { crateId: chosen, destPath: dest, includeListeningContext: withContext, passphrase: passphrase || null });
      notify({ kind: "success", title: "Crate compartido", message: `${count(done.trackCount, "pista", "pistas")} · ${done.path}` });
    } catch (err) {
      reportError(err, "No se pudo compartir el crate");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div data-testid="crate-export-card">
      <Card className="backup-card" title="Compartir un crate">
      <Field label="Crate">
        <Select
          value={chosen}
          onChange={(e) => setCrateId(e.target.value)}
          options={list.map((c) => ({ value: c.id, label: c.name }))}
          data-testid="crate-export-select"
        />
      </Field>
      <Field label="Incluir contexto de escucha">
        <Switch checked={withContext} onChange={setWithContext} label="Incluir contexto de escucha" testId="crate-export-context" />
      </Field>
      <Field label="Contraseña (opcional)">
        <TextInput type="password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} data-testid="crate-export-passphrase" />
      </Field>
      <Button variant="primary" icon="link" busy={busy} disabled={!chosen} onClick={share} data-testid="crate-export">
        Compartir…
      </Button>
      </Card>
    </div>
  );
}

/** Opens a crate file, shows what it would bring and imports it on confirmation. */
function CrateImportCard() {
  const { notify, reportError } = useNotices();
  const [file, setFile] = useState<string | null>(null);
  const [passphrase, setPassphrase] = useState("");
  const [preview, setPreview] = useState<CrateImportPreview | null>(null);
  const [busy, setBusy] = useState(false);

  const load = async (path: string | null) => {
    if (!path) return;
    setFile(path);
    setBusy(true);
    try {
      setPreview(await invoke("preview_import_crate_cmd", { filePath: path, passphrase: passphrase || null }));
    } catch (err) {
      setPreview(null);
      reportError(err, "No se pudo leer el crate");
    } finally {
      setBusy(false);
    }
  };

  const confirm = async () => {
    if (!file || !preview) return;
    setBusy(true);
    try {
      const done = await invoke("import_crate_cmd", { filePath: file, passphrase: passphrase || null, allowDuplicate: preview.duplicate });
      notify({ kind: "success", title: "Crate importado", message: done.crateDef.name });
      setPreview(null);
    } catch (err) {
      reportError(err, "No se pudo importar el crate");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div data-testid="crate-import-card">
      <Card className="backup-card" title="Importar un crate">
      <Field label="Contraseña (si el archivo la tiene)">
        <TextInput type="password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} data-testid="crate-import-passphrase" />
      </Field>
      <div className="backup-actions">
        <Button icon="up" busy={busy && !preview} onClick={async () => load(await chooseOpen("Importar crate", CRATE_FILTER))} data-testid="crate-import-open">
          Abrir archivo…
        </Button>
        {file && !preview && passphrase && (
          <Button onClick={() => void load(file)} data-testid="crate-import-retry">
            Reintentar con la contraseña
          </Button>
        )}
      </div>
      {preview && (
        <div className="crate-preview" data-testid="crate-preview">
          <h3>{preview.suggestedName}</h3>
          <dl>
            <dt>Autor</dt>
            <dd>{preview.originalAuthor}</dd>
            <dt>Firma</dt>
            <dd data-testid="crate-preview-signature" data-status={preview.signatureStatus}>
              {SIGNATURE_LABELS[preview.signatureStatus]}
            </dd>
            <dt>Pistas en tu biblioteca</dt>
            <dd data-testid="crate-preview-count">{preview.trackCount}</dd>
          </dl>
          {preview.duplicate && <p className="warning">Ya tienes un crate con este filtro; se guardará otro.</p>}
          {preview.compatibilityMessage && <p className="warning">{preview.compatibilityMessage}</p>}
          <Button variant="primary" busy={busy} onClick={confirm} data-testid="crate-import-confirm">
            Importar
          </Button>
        </div>
      )}
      </Card>
    </div>
  );
}

export function BackupView() {
  return (
    <div className="page page-backup" data-testid="backup-page">
      <BackupCard />
      <CrateExportCard />
      <CrateImportCard />
    </div>
  );
}
