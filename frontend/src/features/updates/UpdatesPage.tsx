import { useCallback, useEffect, useState } from "react";
import { describeError, useNotices } from "../../shared/notices";
import { Badge, Button, Card, Dialog, ErrorState, LoadingState, Select, Switch } from "../../shared/ui";
import { invoke, listen } from "../../shell/client";
import {
  DOWNLOAD_EVENT,
  formatMb,
  formatSeconds,
  kindLabel,
  phaseLabel,
  type UpdateBackupEntry,
  type UpdateCheckResult,
  type UpdateDownloadPlan,
  type UpdateDownloadProgress,
  type UpdateHealth,
} from "./api";

function formatStamp(text: string | null): string {
  if (!text) return "Nunca";
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString("es-ES");
}

/** Settings page "Vornix Update": the running version, checks, downloads, the hand-over and pre-update backups. */
export function UpdatesPage() {
  const { notify, reportError } = useNotices();
  const [health, setHealth] = useState<UpdateHealth | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [backups, setBackups] = useState<UpdateBackupEntry[]>([]);
  const [check, setCheck] = useState<UpdateCheckResult | null>(null);
  const [plan, setPlan] = useState<UpdateDownloadPlan | null>(null);
  // Why the last check found out nothing: an unreachable feed or a manifest refused is never "up to date".
  const [checkError, setCheckError] = useState<string | null>(null);
  const [progress, setProgress] = useState<UpdateDownloadProgress | null>(null);
  const [downloaded, setDownloaded] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [rollbackOf, setRollbackOf] = useState<UpdateBackupEntry | null>(null);
  const [restartNotice, setRestartNotice] = useState(false);

  const refresh = useCallback(async () => {
    try {
      const [h, list] = await Promise.all([invoke("get_update_health_cmd"), invoke("list_update_backups_cmd")]);
      setHealth(h);
      setBackups(list);
      setLoadError(null);
    } catch (err) {
      setLoadError(String(err));
    }
  }, []);

  useEffect(() => {
    void refresh();
    return listen<UpdateDownloadProgress>(DOWNLOAD_EVENT, (p) => setProgress(p));
  }, [refresh]);

  const run = async (what: string, body: () => Promise<unknown>, failure: string) => {
    setBusy(what);
    try {
      await body();
    } catch (err) {
      reportError(err, failure);
    } finally {
      setBusy(null);
      void refresh();
    }
  };

  const checkNow = () =>
    run(
      "check",
      async () => {
        setCheckError(null);
        let result: UpdateCheckResult;
        try {
          result = await invoke("check_updates_cmd", { channel: health?.channel ?? null });
        } catch (err) {
          setCheck(null);
          setPlan(null);
          setCheckError(describeError(err));
          throw err;
        }
        setCheck(result);
        setPlan(result.update_available ? await invoke("get_update_download_plan_cmd", { manifest: result.manifest }) : null);
        if (!result.update_available) notify({ kind: "success", title: "Vornix está al día", message: `Versión ${result.current_version}` });
      },
      "No se pudo comprobar si hay actualizaciones",
    );

  const download = () =>
    run(
      "download",
      async () => {
        if (!check) return;
        setProgress(null);
        await invoke("download_update_cmd", { manifest: check.manifest, settingsJson: settingsSnapshot() });
        setDownloaded(true);
      },
      "No se pudo descargar la actualización",
    );

  const restart = () => run("restart", async () => void (await invoke("restart_app_cmd")), "No se pudo instalar la actualización");

  const pendingVersion = health?.pending_version ?? check?.manifest.version ?? null;
  const installOnQuit = health?.restart_on_quit_version != null;

  if (loadError) return <ErrorState message={loadError} onRetry={() => void refresh()} />;
  if (!health) return <LoadingState />;

  const manifest = check?.update_available ? check.manifest : null;
  const ready = downloaded || health.ready_to_install;

  return (
    <div className="page-stack" data-testid="updates-page">
      <Card title="Vornix Update" icon="download">
        <dl className="info-grid info-grid-compact">
          <dt>Versión instalada</dt>
          <dd data-testid="updates-version">{health.current_version}</dd>
          <dt>Canal</dt>
          <dd>
            <Select
              aria-label="Canal"
              data-testid="updates-channel"
              value={health.channel === "beta" ? "beta" : "stable"}
              options={[
                { value: "stable", label: "Estable" },
                { value: "beta", label: "Beta" },
              ]}
              onChange={(e) => void run("channel", () => invoke("set_update_channel_cmd", { channel: e.target.value }), "No se pudo cambiar el canal")}
            />
          </dd>
          <dt>Última comprobación</dt>
          <dd>{formatStamp(health.last_check_at)}</dd>
          <dt>Última actualización</dt>
          <dd>{formatStamp(health.last_successful_update_at)}</dd>
        </dl>
        <div className="dialog-actions">
          <Button variant="primary" icon="refresh" busy={busy === "check"} disabled={busy !== null} onClick={() => void checkNow()} data-testid="updates-check">
            Buscar actualizaciones
          </Button>
        </div>
        {checkError && (
          <p role="alert" data-testid="updates-check-error">
            {checkError}
          </p>
        )}
      </Card>

      {manifest && (
        <Card title={`Vornix ${manifest.version} disponible`} icon="info">
          <div data-testid="updates-available">
            <p>
              Publicada el {manifest.release_date} {manifest.critical && <Badge tone="danger">Crítica</Badge>}
            </p>
            {manifest.notes.length > 0 && (
              <ul>
                {manifest.notes.map((n) => (
                  <li key={n}>{n}</li>
                ))}
              </ul>
            )}
            {manifest.changelog && <Changelog changelog={manifest.changelog} />}
            {plan && (
              <p data-testid="updates-plan">
                {kindLabel(plan.kind)} · {formatMb(plan.size_mb)}
                {plan.savings_mb > 0 ? ` · ahorra ${formatMb(plan.savings_mb)}` : ""}
              </p>
            )}
          </div>
          {progress && busy === "download" && (
            <div className="update-progress" data-testid="updates-progress">
              <progress max={100} value={progress.percent} />
              <span>
                {phaseLabel(progress.phase)} · {Math.round(progress.percent)} % · {progress.speed_mbps.toFixed(1)} MB/s · quedan{" "}
                {formatSeconds(progress.remaining_secs)}
              </span>
            </div>
          )}
          <div className="dialog-actions">
            {busy === "download" ? (
              <Button variant="secondary" onClick={() => void invoke("cancel_update_download_cmd")} data-testid="updates-cancel">
                Cancelar
              </Button>
            ) : (
              !ready && (
                <Button variant="primary" icon="download" disabled={busy !== null} onClick={() => void download()} data-testid="updates-download">
                  Descargar actualización
                </Button>
              )
            )}
          </div>
        </Card>
      )}

      {ready && pendingVersion && (
        <Card title="Actualización lista" icon="check">
          <p>Vornix {pendingVersion} está descargada y comprobada.</p>
          <Switch
            label="Instalar al salir"
            testId="updates-install-on-quit"
            checked={installOnQuit}
            onChange={(on) =>
              void run("quit", () => invoke("set_restart_on_quit_cmd", { version: on ? pendingVersion : null }), "No se pudo guardar la preferencia")
            }
          />
          <div className="dialog-actions">
            <Button variant="primary" icon="power" busy={busy === "restart"} disabled={busy !== null} onClick={() => void restart()} data-testid="updates-restart">
              Reiniciar para instalar
            </Button>
          </div>
        </Card>
      )}

      <Card title="Estado" icon="shield">
        <dl className="info-grid info-grid-compact" data-testid="updates-health">
          <dt>Fase</dt>
          <dd>{phaseLabel(health.phase)}</dd>
          <dt>Integridad</dt>
          <dd>{health.integrity_score} / 100</dd>
          <dt>Pausa</dt>
          <dd>{health.update_blocked ? `Hasta ${formatStamp(health.update_paused_until)}` : "No"}</dd>
          <dt>Descargas fallidas seguidas</dt>
          <dd>{health.consecutive_download_failures}</dd>
          <dt>Último error</dt>
          <dd data-testid="updates-last-error">{health.last_download_error ?? "—"}</dd>
        </dl>
      </Card>

      <Card
        title="Copias previas a actualizar"
        icon="history"
        actions={
          <Button
            size="sm"
            icon="plus"
            busy={busy === "backup"}
            disabled={busy !== null}
            data-testid="updates-backup-create"
            onClick={() =>
              void run(
                "backup",
                async () => {
                  await invoke("create_pre_update_backup_cmd", { settingsJson: settingsSnapshot() });
                  notify({ kind: "success", title: "Copia creada", message: "Tus datos se han guardado antes de actualizar." });
                },
                "No se pudo crear la copia",
              )
            }
          >
            Crear copia
          </Button>
        }
      >
        {backups.length === 0 ? (
          <p>No hay copias.</p>
        ) : (
          <ul className="plain-list" data-testid="updates-backups">
            {backups.map((b) => (
              <li key={b.id}>
                <span>
                  {formatStamp(b.created_at)} · Vornix {b.app_version} · {formatMb(b.size_bytes / 1048576)}
                </span>
                <Button size="sm" variant="ghost" disabled={busy !== null} onClick={() => setRollbackOf(b)} data-testid={`updates-rollback-${b.id}`}>
                  Volver a esta copia
                </Button>
              </li>
            ))}
          </ul>
        )}
      </Card>

      {rollbackOf && (
        <Dialog title="¿Volver a esta copia?" testId="updates-rollback-confirm" onClose={() => setRollbackOf(null)}>
          <p className="dialog-lead">
            Se restaurarán la biblioteca y los ajustes guardados el {formatStamp(rollbackOf.created_at)}. Lo que hayas cambiado después se perderá.
          </p>
          <div className="dialog-actions">
            <Button variant="ghost" onClick={() => setRollbackOf(null)}>
              Cancelar
            </Button>
            <Button
              variant="primary"
              data-testid="updates-rollback-apply"
              busy={busy === "rollback"}
              onClick={() =>
                void run(
                  "rollback",
                  async () => {
                    const result = await invoke("rollback_update_cmd", { backupId: rollbackOf.id });
                    setRollbackOf(null);
                    if (result.settings_json) applySettings(result.settings_json);
                    setRestartNotice(result.requires_restart);
                  },
                  "No se pudo restaurar la copia",
                )
              }
            >
              Restaurar
            </Button>
          </div>
        </Dialog>
      )}
      {restartNotice && (
        <div className="recovery-next" role="status" data-testid="updates-restart-notice">
          Copia restaurada. Reinicia Vornix para usar la biblioteca recuperada.
        </div>
      )}
    </div>
  );
}

/** The page's own settings (its local store), carried inside a pre-update backup. */
function settingsSnapshot(): string {
  const values: Record<string, string> = {};
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key !== null) values[key] = localStorage.getItem(key) ?? "";
  }
  return JSON.stringify(values);
}

/** The settings a backup carried go back into the page's own store. */
function applySettings(text: string) {
  try {
    const values = JSON.parse(text) as Record<string, unknown>;
    for (const [key, value] of Object.entries(values)) localStorage.setItem(key, typeof value === "string" ? value : JSON.stringify(value));
  } catch {
    // A settings text that does not read leaves the current settings as they are.
  }
}

export function Changelog({ changelog }: { changelog: { features: string[]; improvements: string[]; fixes: string[] } }) {
  const sections: [string, string[]][] = [
    ["Novedades", changelog.features],
    ["Mejoras", changelog.improvements],
    ["Correcciones", changelog.fixes],
  ];
  return (
    <div className="changelog" data-testid="updates-changelog">
      {sections
        .filter(([, items]) => items.length > 0)
        .map(([title, items]) => (
          <section key={title}>
            <h4>{title}</h4>
            <ul>
              {items.map((i) => (
                <li key={i}>{i}</li>
              ))}
            </ul>
          </section>
        ))}
    </div>
  );
}
