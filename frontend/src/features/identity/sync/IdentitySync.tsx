// Sync and pairing on the identity page: how the account keeps in step (mode, folder, automatic flags,
// status, the scheduled poll and backup) and LAN pairing ("Emparejar" shows this device's offer, "Unirse"
// takes another's).
//
// Stable test ids: "sync-mode", "sync-folder", "sync-folder-pick", "sync-auto", "sync-auto-backup",
// "sync-save", "sync-status", "sync-poll", "sync-message"; "pair-offer", "pair-offer-text", "pair-copy",
// "pair-countdown", "pair-fingerprint", "pair-discover", "pair-peers", "pair-paste", "pair-preview",
// "pair-accept", "pair-result", "pair-message".
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../../shell/client";
import { Badge, Button, Card, Field, Segmented, Switch, TextInput } from "../../../shared/ui";
import { useCommand } from "../../../shared/useCommand";
import { type AccountImportResult, type IdentityStorageKind, type IdentityView, keyFingerprint, signatureWords } from "../api";
import { countdown, type IdentityPairingOffer, type IdentityPeer, parseOffer, SYNC_STATE_WORDS } from "./api";
import { count } from "../../../shared/count";

const POLL_EVERY_MS = 5 * 60 * 1000;

function errorText(err: unknown): string {
  return typeof err === "string" ? err : err instanceof Error ? err.message : String(err);
}

function importSummary(r: AccountImportResult): string {
  return `${count(r.playlists_imported, "lista nueva", "listas nuevas")}, ${count(r.playlists_merged, "unida", "unidas")}, ${count(r.tracks_linked, "pista enlazada", "pistas enlazadas")}, ${r.tracks_missing} sin encontrar. ${signatureWords(r.signature_status)}.`;
}

function SyncSettings({ identity, settingsJson, onChanged }: { identity: IdentityView; settingsJson: string | null; onChanged: () => void }) {
  const [mode, setMode] = useState<IdentityStorageKind>(identity.sync_mode);
  const [folder, setFolder] = useState(identity.sync_folder ?? "");
  const [autoSync, setAutoSync] = useState(identity.auto_sync);
  const [autoBackup, setAutoBackup] = useState(identity.auto_backup);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const status = useCommand("get_identity_sync_status_cmd");

  const run = async (work: () => Promise<string | null>) => {
    setBusy(true);
    setMessage(null);
    try {
      setMessage(await work());
      status.reload();
      onChanged();
    } catch (err) {
      setMessage(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const save = () =>
    run(async () => {
      await invoke("set_identity_sync_config_cmd", { mode, syncFolder: folder.trim() === "" ? null : folder, autoSync, autoBackup });
      return "Ajustes de sincronización guardados";
    });
  const poll = () =>
    run(async () => {
      const r = await invoke("poll_identity_sync_folder_cmd", {});
      return r ? importSummary(r) : "No hay nada nuevo en la carpeta";
    });
  const pick = async () => {
    const picked = await invoke("plugin:dialog|open", { options: { title: "Carpeta de sincronización", directory: true } });
    const first = Array.isArray(picked) ? picked[0] : picked;
    if (first) setFolder(first);
  };

  // The page schedules the folder poll and the automatic backup while it is open.
  const latest = useRef({ identity, settingsJson });
  latest.current = { identity, settingsJson };
  useEffect(() => {
    const timer = window.setInterval(() => {
      const { identity: id, settingsJson: settings } = latest.current;
      if (id.auto_sync && id.sync_mode === "shared_folder" && id.sync_folder) void invoke("poll_identity_sync_folder_cmd", {}).catch(() => null);
      if (id.auto_backup) void invoke("run_identity_auto_backup_cmd", { settingsJson: settings }).catch(() => null);
    }, POLL_EVERY_MS);
    return () => window.clearInterval(timer);
  }, []);

  return (
    <Card title="Sincronización" icon="refresh" sectionId="identity-sync">
      <Field label="Modo">
        <Segmented<IdentityStorageKind>
          label="Modo de sincronización"
          value={mode}
          onChange={setMode}
          testId="sync-mode"
          options={[
            { value: "local", label: "Solo este equipo" },
            { value: "lan", label: "Red local" },
            { value: "shared_folder", label: "Carpeta compartida" },
            { value: "external", label: "Servicio externo" },
          ]}
        />
      </Field>
      <Field label="Carpeta de sincronización" htmlFor="sync-folder">
        <div className="identity-row">
          <TextInput id="sync-folder" data-testid="sync-folder" value={folder} onChange={(e) => setFolder(e.target.value)} />
          <Button onClick={() => void pick()} data-testid="sync-folder-pick">
            Elegir…
          </Button>
        </div>
      </Field>
      <Field label="Sincronizar automáticamente">
        <Switch checked={autoSync} onChange={setAutoSync} label="Sincronizar automáticamente" testId="sync-auto" />
      </Field>
      <Field label="Copia de seguridad automática">
        <Switch checked={autoBackup} onChange={setAutoBackup} label="Copia de seguridad automática" testId="sync-auto-backup" />
      </Field>
      <div className="identity-row">
        <Button variant="primary" busy={busy} onClick={() => void save()} data-testid="sync-save">
          Guardar
        </Button>
        <Button busy={busy} disabled={!identity.sync_folder} onClick={() => void poll()} data-testid="sync-poll">
          Buscar en la carpeta
        </Button>
      </div>
      <div data-testid="sync-status">
        {status.status === "ready" && status.data && (
          <>
            <Badge tone={status.data.sync_state === "synced" ? "success" : status.data.sync_state === "pending" ? "warning" : "neutral"}>
              {SYNC_STATE_WORDS[status.data.sync_state]}
            </Badge>{" "}
            {status.data.sync_mode} · {count(status.data.change_counter, "cambio", "cambios")}
            {status.data.last_synced_at && ` · última sincronización ${status.data.last_synced_at}`}
            {status.data.last_peer_name && ` · último equipo ${status.data.last_peer_name}`}
          </>
        )}
      </div>
      {message && (
        <p role="status" data-testid="sync-message">
          {message}
        </p>
      )}
    </Card>
  );
}

function Pairing({ settingsJson, onChanged }: { settingsJson: string | null; onChanged: () => void }) {
  const [offer, setOffer] = useState<IdentityPairingOffer | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [peers, setPeers] = useState<IdentityPeer[] | null>(null);
  const [pasted, setPasted] = useState("");
  const [result, setResult] = useState<AccountImportResult | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const incoming = parseOffer(pasted);

  useEffect(() => {
    if (!offer) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [offer]);

  const guard = async (work: () => Promise<void>) => {
    setBusy(true);
    setMessage(null);
    try {
      await work();
    } catch (err) {
      setMessage(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const pair = () =>
    guard(async () => {
      await invoke("start_identity_sync_server_cmd", { settingsJson });
      setOffer(await invoke("generate_identity_pairing_cmd", {}));
      setNow(Date.now());
    });
  const discover = () => guard(async () => setPeers(await invoke("discover_identity_peers_cmd", {})));
  const accept = () =>
    guard(async () => {
      if (!incoming) return;
      setResult(await invoke("accept_identity_pairing_cmd", { offer: incoming }));
      onChanged();
    });

  const left = offer ? offer.exp - now / 1000 : 0;
  return (
    <Card title="Emparejar equipos" icon="link" sectionId="identity-pairing">
      <div className="identity-row">
        <Button variant="primary" busy={busy} onClick={() => void pair()} data-testid="pair-offer">
          Emparejar
        </Button>
        <Button busy={busy} onClick={() => void discover()} data-testid="pair-discover">
          Buscar equipos
        </Button>
      </div>
      {offer && (
        <div className="identity-offer">
          <Field label="Oferta para el otro equipo" htmlFor="pair-offer-text">
            <TextInput id="pair-offer-text" data-testid="pair-offer-text" readOnly value={JSON.stringify(offer)} />
          </Field>
          <Button onClick={() => void navigator.clipboard?.writeText(JSON.stringify(offer))} data-testid="pair-copy">
            Copiar
          </Button>
          <p>
            Caduca en <span data-testid="pair-countdown">{left > 0 ? countdown(left) : "caducada"}</span> · huella{" "}
            <code data-testid="pair-fingerprint">{keyFingerprint(offer.public_key)}</code>
          </p>
        </div>
      )}
      {peers && (
        <ul data-testid="pair-peers">
          {peers.length === 0 && <li>No se encontró ningún equipo</li>}
          {peers.map((p) => (
            <li key={`${p.identity_id}:${p.host}:${p.port}`}>
              {p.name} · {p.host}:{p.port} · <code>{keyFingerprint(p.public_key)}</code>
            </li>
          ))}
        </ul>
      )}
      <Field label="Unirse: pega la oferta del otro equipo" htmlFor="pair-paste">
        <TextInput id="pair-paste" data-testid="pair-paste" value={pasted} onChange={(e) => setPasted(e.target.value)} />
      </Field>
      {incoming && (
        <p data-testid="pair-preview">
          {incoming.name} · huella <code>{keyFingerprint(incoming.public_key)}</code>
        </p>
      )}
      <Button variant="primary" busy={busy} disabled={!incoming} onClick={() => void accept()} data-testid="pair-accept">
        Unirse
      </Button>
      {pasted.trim() !== "" && !incoming && <p role="alert">Eso no es una oferta de emparejamiento</p>}
      {result && <p data-testid="pair-result">{importSummary(result)}</p>}
      {message && (
        <p role="alert" data-testid="pair-message">
          {message}
        </p>
      )}
    </Card>
  );
}

/** Both cards; the identity page renders it under its own cards. */
export function IdentitySync({ identity, settingsJson, onChanged }: { identity: IdentityView; settingsJson: string | null; onChanged: () => void }) {
  return (
    <>
      <SyncSettings identity={identity} settingsJson={settingsJson} onChanged={onChanged} />
      <Pairing settingsJson={settingsJson} onChanged={onChanged} />
    </>
  );
}
