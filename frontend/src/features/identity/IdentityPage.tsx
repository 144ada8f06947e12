// The "Identidad" page: the identity card, export protection (password and recovery key), the
// account export and import, and sync with pairing.
import { useRef, useState } from "react";
import { invoke } from "../../shell/client";
import { type StoredPreferences, usePreferences } from "../../shared/preferences";
import { Badge, Button, Card, EmptyState, ErrorState, Field, LoadingState, Switch, TextInput } from "../../shared/ui";
import { useCommand } from "../../shared/useCommand";
import { type AccountImportResult, type IdentityView, keyFingerprint, signatureNeedsWarning, signatureWords } from "./api";
import { IdentitySync } from "./sync/IdentitySync";
import { count } from "../../shared/count";

/** The settings that travel with the account: never the party password. */
export function exportableSettings(stored: StoredPreferences | null): string | null {
  if (!stored) return null;
  const { party_password: _secret, ...rest } = stored;
  return JSON.stringify(rest);
}

function errorText(err: unknown): string {
  return typeof err === "string" ? err : err instanceof Error ? err.message : String(err);
}

const SYNC_WORDS: Record<IdentityView["sync_mode"], string> = {
  local: "Solo este equipo",
  lan: "Red local",
  shared_folder: "Carpeta compartida",
  external: "Servicio externo",
};

function IdentityCard({ identity }: { identity: IdentityView }) {
  const rows: [string, string | undefined][] = [
    ["Nombre", identity.name],
    ["Identificador", identity.id],
    ["Creada", identity.created],
    ["Huella de la clave", keyFingerprint(identity.public_key)],
    ["Sincronización", SYNC_WORDS[identity.sync_mode]],
    ["Cambios sin exportar", String(identity.change_counter)],
    ["Última exportación", identity.last_exported_at],
    ["Última importación", identity.last_import_at],
    ["Última copia automática", identity.last_auto_backup_at],
    ["Último equipo", identity.last_peer_name],
    ["Pista de la clave de recuperación", identity.recovery_key_hint],
  ];
  return (
    <Card title="Tu identidad Vornix" icon="user" sectionId="identity-card">
      <dl className="identity-facts" data-testid="identity-card">
        {rows
          .filter(([, v]) => v !== undefined && v !== "")
          .map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
      </dl>
    </Card>
  );
}

function Protection({ identity, onChanged }: { identity: IdentityView; onChanged: () => void }) {
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const [shownKey, setShownKey] = useState<string | null>(null);
  const [confirmed, setConfirmed] = useState(false);
  const [checkKey, setCheckKey] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const run = async (body: () => Promise<void>) => {
    setBusy(true);
    setMessage(null);
    try {
      await body();
    } catch (err) {
      setMessage(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const setup = () =>
    run(async () => {
      if (password !== again) throw new Error("Las contraseñas no coinciden");
      const key = await invoke("setup_identity_export_encryption_cmd", { exportPassword: password });
      setShownKey(key);
      setConfirmed(false);
      setPassword("");
      setAgain("");
    });

  if (shownKey && !confirmed)
    return (
      <Card title="Clave de recuperación" icon="shield">
        <p>Guárdala en un lugar seguro: solo se muestra esta vez.</p>
        <code className="identity-recovery-key" data-testid="identity-recovery-key">
          {shownKey}
        </code>
        <div className="identity-actions">
          <Button onClick={() => void navigator.clipboard?.writeText(shownKey)}>Copiar</Button>
          <Button
            variant="primary"
            data-testid="identity-recovery-confirm"
            onClick={() => {
              setConfirmed(true);
              setShownKey(null);
              onChanged();
            }}
          >
            Ya la he guardado
          </Button>
        </div>
      </Card>
    );

  return (
    <Card title="Protección de exportaciones" icon="lock">
      <p>{identity.has_recovery_key ? "Las exportaciones protegidas usan tu contraseña o tu clave de recuperación." : "Aún no hay contraseña de exportación."}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void setup();
        }}
      >
        <Field label="Contraseña de exportación" htmlFor="identity-password">
          <TextInput id="identity-password" type="password" value={password} onChange={(e) => setPassword(e.target.value)} data-testid="identity-password" />
        </Field>
        <Field label="Repite la contraseña" htmlFor="identity-password-again">
          <TextInput id="identity-password-again" type="password" value={again} onChange={(e) => setAgain(e.target.value)} data-testid="identity-password-again" />
        </Field>
        <Button type="submit" variant="primary" busy={busy} disabled={!password} data-testid="identity-protect">
          {identity.has_recovery_key ? "Cambiar contraseña y clave" : "Proteger"}
        </Button>
      </form>
      {identity.has_recovery_key && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void run(async () => {
              if (newPassword) {
                await invoke("reset_identity_export_password_cmd", { recoveryKey: checkKey, newPassword });
                setMessage("Contraseña cambiada");
                setNewPassword("");
                onChanged();
              } else {
                const ok = await invoke("verify_identity_recovery_key_cmd", { recoveryKey: checkKey });
                setMessage(ok ? "La clave de recuperación es correcta" : "La clave de recuperación no coincide");
              }
            });
          }}
        >
          <Field label="Clave de recuperación" htmlFor="identity-check-key">
            <TextInput id="identity-check-key" value={checkKey} onChange={(e) => setCheckKey(e.target.value)} data-testid="identity-check-key" />
          </Field>
          <Field label="Nueva contraseña (opcional)" htmlFor="identity-new-password">
            <TextInput id="identity-new-password" type="password" value={newPassword} onChange={(e) => setNewPassword(e.target.value)} data-testid="identity-new-password" />
          </Field>
          <Button type="submit" busy={busy} disabled={!checkKey} data-testid="identity-check">
            {newPassword ? "Cambiar contraseña" : "Comprobar clave"}
          </Button>
        </form>
      )}
      {message && (
        <p role="status" data-testid="identity-protection-message">
          {message}
        </p>
      )}
    </Card>
  );
}

function ExportImport({ onChanged }: { onChanged: () => void }) {
  const { stored, save } = usePreferences();
  const [exportPassword, setExportPassword] = useState("");
  const [importPassword, setImportPassword] = useState("");
  const [importKey, setImportKey] = useState("");
  const [applySettings, setApplySettings] = useState(false);
  const [result, setResult] = useState<AccountImportResult | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const exportAccount = async () => {
    setMessage(null);
    const dest = await invoke("plugin:dialog|save", {
      options: { title: "Exportar cuenta", defaultPath: "cuenta.vornix-account", filters: [{ name: "Cuenta Vornix", extensions: ["vornix-account"] }] },
    });
    if (!dest) return;
    setBusy(true);
    try {
      await invoke("export_vornix_account_cmd", {
        destPath: dest,
        settingsJson: exportableSettings(stored),
        password: exportPassword || null,
      });
      setMessage("Cuenta exportada");
      setExportPassword("");
      onChanged();
    } catch (err) {
      setMessage(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const importAccount = async () => {
    setMessage(null);
    setResult(null);
    const picked = await invoke("plugin:dialog|open", {
      options: { title: "Importar cuenta", filters: [{ name: "Cuenta Vornix", extensions: ["vornix-account", "quob"] }] },
    });
    const source = Array.isArray(picked) ? picked[0] : picked;
    if (!source) return;
    setBusy(true);
    try {
      const r = await invoke("import_vornix_account_cmd", {
        sourcePath: source,
        password: importPassword || null,
        recoveryKey: importKey || null,
        mergeSettings: applySettings,
      });
      if (applySettings && r.settings_json) await save(JSON.parse(r.settings_json));
      setResult(r);
      onChanged();
    } catch (err) {
      setMessage(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="Exportar e importar la cuenta" icon="download">
      <Field label="Contraseña (opcional)" htmlFor="identity-export-password">
        <TextInput id="identity-export-password" type="password" value={exportPassword} onChange={(e) => setExportPassword(e.target.value)} data-testid="identity-export-password" />
      </Field>
      <Button variant="primary" busy={busy} onClick={() => void exportAccount()} data-testid="identity-export">
        Exportar cuenta…
      </Button>
      <hr />
      <Field label="Contraseña del archivo" htmlFor="identity-import-password">
        <TextInput id="identity-import-password" type="password" value={importPassword} onChange={(e) => setImportPassword(e.target.value)} data-testid="identity-import-password" />
      </Field>
      <Field label="o clave de recuperación" htmlFor="identity-import-key">
        <TextInput id="identity-import-key" value={importKey} onChange={(e) => setImportKey(e.target.value)} data-testid="identity-import-key" />
      </Field>
      <Switch checked={applySettings} onChange={setApplySettings} label="Aplicar los ajustes de la cuenta" />
      <Button busy={busy} onClick={() => void importAccount()} data-testid="identity-import">
        Importar cuenta…
      </Button>
      {message && (
        <p role="status" data-testid="identity-transfer-message">
          {message}
        </p>
      )}
      {result && (
        <div data-testid="identity-import-result">
          <p>
            {count(result.playlists_imported, "playlist nueva", "playlists nuevas")}, {count(result.playlists_merged, "combinada", "combinadas")};{" "}
            {count(result.tracks_linked, "pista enlazada", "pistas enlazadas")},{" "}
            {result.tracks_missing} sin encontrar; {count(result.pinned_linked, "fijada", "fijadas")}.
          </p>
          <p>
            <Badge tone={signatureNeedsWarning(result.signature_status) ? "warning" : "success"}>{signatureWords(result.signature_status)}</Badge>
          </p>
          {signatureNeedsWarning(result.signature_status) && (
            <p role="alert" data-testid="identity-signature-warning">
              No se pudo comprobar quién hizo este archivo. Revisa lo importado.
            </p>
          )}
        </div>
      )}
    </Card>
  );
}

export function IdentityPage() {
  const identity = useCommand("get_vornix_identity_cmd");
  const { stored } = usePreferences();
  // A reload after a change keeps the cards (and what they just reported) on screen.
  const shown = useRef<IdentityView | null>(null);
  if (identity.status === "ready") shown.current = identity.data;
  if (identity.status === "loading" && !shown.current) return <LoadingState />;
  if (identity.status === "error") return <ErrorState message={errorText(identity.error)} onRetry={identity.reload} />;
  const data = identity.status === "ready" ? identity.data : shown.current;
  if (!data)
    return (
      <EmptyState icon="user" title="Aún no hay identidad">
        Crea tu perfil local y tu identidad Vornix aparecerá aquí.
      </EmptyState>
    );
  return (
    <div className="identity-page">
      <IdentityCard identity={data} />
      <Protection identity={data} onChanged={identity.reload} />
      <ExportImport onChanged={identity.reload} />
      <IdentitySync identity={data} settingsJson={exportableSettings(stored)} onChanged={identity.reload} />
    </div>
  );
}
