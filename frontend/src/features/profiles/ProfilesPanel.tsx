// The profiles of this installation after the first-run question: turning them on or off, each profile's
// acceptance of the terms, their health and the maintenance of their databases; and sending a track or a
// playlist to another profile.
import { useEffect, useState } from "react";
import { describeError, useNotices } from "../../shared/notices";
import { Badge, Button, Card, ErrorState, LoadingState, TextInput } from "../../shared/ui";
import { useCommand } from "../../shared/useCommand";
import { invoke } from "../../shell/client";
import type { ProfileCard } from "./types";
import { count } from "../../shared/count";

export interface EulaStatus {
  accepted: boolean;
  requiredVersion: string;
}

export interface ProfileHealth {
  profileId: string;
  slug: string;
  displayName: string;
  workspaceBytes: number;
  dbBytes: number;
  dbPageCount: number;
  dbFreelistCount: number;
  dbFragmentationPct: number;
  dbFragmented: boolean;
  diskFreeBytes: number;
  diskTotalBytes: number;
  diskLow: boolean;
  trackCount: number;
  orphanFiles: number;
  orphanScanComplete: boolean;
  dbIntegrityOk: boolean;
  eulaAccepted: boolean;
  isActive: boolean;
}

export interface ProfilesHealthReport {
  profiles: ProfileHealth[];
  globalOrphanFiles: number;
  lastMaintenanceAt?: string | null;
}

export interface ProfileMaintenanceReport {
  vacuumedProfiles: number;
  errors: string[];
  completedAt: string;
}

declare module "../../shell/commands" {
  interface Commands {
    enable_dual_profiles_cmd: { args: NoArgs; result: null };
    disable_dual_profiles_cmd: { args: NoArgs; result: null };
    get_profile_eula_status_cmd: { args: { profileId: string }; result: EulaStatus };
    accept_profile_eula_cmd: { args: { profileId: string; version: string }; result: null };
    get_profiles_health_cmd: { args: NoArgs; result: ProfilesHealthReport };
    run_profile_maintenance_cmd: { args: NoArgs; result: ProfileMaintenanceReport };
    bridge_track_to_profile_cmd: {
      args: { targetProfileId: string; trackId: string; pin?: string };
      result: { targetTrackId: string; alreadyExisted: boolean };
    };
    bridge_playlist_to_profile_cmd: {
      args: { targetProfileId: string; playlistId: string; pin?: string };
      result: { targetPlaylistId: string; tracksBridged: number; tracksSkipped: number };
    };
  }
}

const mb = (bytes: number) => `${(bytes / 1_048_576).toFixed(1)} MB`;

function EulaRow({ profile }: { profile: ProfileCard }) {
  const notices = useNotices();
  const status = useCommand("get_profile_eula_status_cmd", { profileId: profile.id });
  const accept = async (version: string) => {
    try {
      await invoke("accept_profile_eula_cmd", { profileId: profile.id, version });
      status.reload();
    } catch (err) {
      notices.reportError(err, "No se pudieron aceptar las condiciones");
    }
  };
  return (
    <li className="pf-eula-row" data-testid={`profile-eula-${profile.slug}`}>
      <span className="pf-eula-name">{profile.displayName}</span>
      {status.status === "ready" ? (
        status.data.accepted ? (
          <Badge tone="success">Condiciones aceptadas ({status.data.requiredVersion})</Badge>
        ) : (
          <>
            <Badge tone="warning">Condiciones sin aceptar ({status.data.requiredVersion})</Badge>
            <Button size="sm" onClick={() => void accept(status.data.requiredVersion)}>
              Aceptar
            </Button>
          </>
        )
      ) : status.status === "error" ? (
        <span className="pf-error">{describeError(status.error)}</span>
      ) : (
        <LoadingState compact />
      )}
    </li>
  );
}

function HealthCard() {
  const notices = useNotices();
  const [report, setReport] = useState<ProfilesHealthReport | null>(null);
  const [maintenance, setMaintenance] = useState<ProfileMaintenanceReport | null>(null);
  const [busy, setBusy] = useState<"health" | "maintenance" | null>(null);
  const run = async (what: "health" | "maintenance") => {
    setBusy(what);
    try {
      if (what === "maintenance") setMaintenance(await invoke("run_profile_maintenance_cmd"));
      setReport(await invoke("get_profiles_health_cmd"));
    } catch (err) {
      notices.reportError(err, what === "health" ? "No se pudo analizar los perfiles" : "No se pudo hacer el mantenimiento");
    } finally {
      setBusy(null);
    }
  };
  return (
    <Card
      title="Salud de los perfiles"
      icon="shield"
      actions={
        <div className="pf-actions">
          <Button size="sm" onClick={() => void run("health")} busy={busy === "health"} data-testid="profiles-health-run">
            Analizar
          </Button>
          <Button size="sm" onClick={() => void run("maintenance")} busy={busy === "maintenance"} data-testid="profiles-maintenance-run">
            Mantenimiento
          </Button>
        </div>
      }
    >
      {maintenance && (
        <p role="status" data-testid="profiles-maintenance">
          {maintenance.vacuumedProfiles === 1 ? "1 base de datos compactada" : `${maintenance.vacuumedProfiles} bases de datos compactadas`}
          {maintenance.errors.length > 0 && ` · ${maintenance.errors.join(" · ")}`}
        </p>
      )}
      {report ? (
        <table className="pf-health" aria-label="Salud de los perfiles" data-testid="profiles-health">
          <thead>
            <tr>
              <th>Perfil</th>
              <th>Pistas</th>
              <th>Base de datos</th>
              <th>Estado</th>
            </tr>
          </thead>
          <tbody>
            {report.profiles.map((p) => (
              <tr key={p.profileId}>
                <td>{p.displayName}</td>
                <td>{p.trackCount}</td>
                <td>{`${mb(p.dbBytes)} · ${p.dbFragmentationPct.toFixed(0)} % fragmentada`}</td>
                <td>
                  {[
                    p.dbIntegrityOk ? "Íntegra" : "Dañada",
                    p.diskLow ? "Poco disco" : null,
                    p.orphanFiles > 0 ? count(p.orphanFiles, "archivo huérfano", "archivos huérfanos") : null,
                  ]
                    .filter(Boolean)
                    .join(" · ")}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <p>Analiza el tamaño, la integridad y la fragmentación de la base de datos de cada perfil.</p>
      )}
      {report?.lastMaintenanceAt && <p className="pf-muted">Último mantenimiento: {new Date(report.lastMaintenanceAt).toLocaleString("es-ES")}</p>}
    </Card>
  );
}

/** On «Mi perfil»: profiles on or off, the terms of each one, their health. */
export function ProfilesPanel() {
  const notices = useNotices();
  const dual = useCommand("get_dual_state");
  const [busy, setBusy] = useState(false);
  const toggle = async (on: boolean) => {
    setBusy(true);
    try {
      await invoke(on ? "enable_dual_profiles_cmd" : "disable_dual_profiles_cmd");
      dual.reload();
    } catch (err) {
      notices.reportError(err, on ? "No se pudieron activar los perfiles" : "No se pudieron desactivar los perfiles");
    } finally {
      setBusy(false);
    }
  };
  if (dual.status === "loading") return <LoadingState />;
  if (dual.status === "error")
    return <ErrorState title="No se pudo leer el estado de los perfiles" message={describeError(dual.error)} onRetry={dual.reload} />;
  const on = dual.data.dualEnabled;
  const standard = dual.data.profiles.filter((p) => p.kind !== "guest" && !p.broken);
  return (
    <div className="pf-page pf-page-narrow" data-testid="profiles-panel">
      <Card
        title="Perfiles"
        icon="users"
        actions={
          <Button onClick={() => void toggle(!on)} busy={busy} data-testid="profiles-toggle">
            {on ? "Desactivar perfiles" : "Activar perfiles"}
          </Button>
        }
      >
        <p data-testid="profiles-mode">
          {on
            ? "Los perfiles están activados: cada persona tiene su biblioteca, y el programa pregunta quién escucha al empezar."
            : "Los perfiles están desactivados: una sola biblioteca para todos."}
        </p>
        {on && standard.length > 0 && (
          <ul className="pf-eula-list" aria-label="Condiciones de cada perfil">
            {standard.map((p) => (
              <EulaRow key={p.id} profile={p} />
            ))}
          </ul>
        )}
      </Card>
      {on && <HealthCard />}
    </div>
  );
}

/** Sends a track or a playlist of this profile to another one (its PIN asked when it has one). */
export function SendToProfile({ kind, id }: { kind: "track" | "playlist"; id: string }) {
  const notices = useNotices();
  const [others, setOthers] = useState<ProfileCard[]>([]);
  const [target, setTarget] = useState("");
  const [pin, setPin] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    invoke("get_dual_state").then(
      (s) => {
        if (!live || !s.dualEnabled) return;
        const mine = s.session?.profileId;
        const list = s.profiles.filter((p) => p.id !== mine && p.kind !== "guest" && !p.broken);
        setOthers(list);
        setTarget((t) => t || list[0]?.id || "");
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  if (others.length === 0) return null;
  const chosen = others.find((p) => p.id === target);
  const send = async () => {
    if (!chosen) return;
    setBusy(true);
    try {
      const secret = chosen.pinRequired && pin ? { pin } : {};
      if (kind === "track") {
        const r = await invoke("bridge_track_to_profile_cmd", { targetProfileId: chosen.id, trackId: id, ...secret });
        notices.notify({
          kind: "success",
          title: "Enviada",
          message: r.alreadyExisted ? `${chosen.displayName} ya tenía esta pista.` : `La pista está en el perfil de ${chosen.displayName}.`,
        });
      } else {
        const r = await invoke("bridge_playlist_to_profile_cmd", { targetProfileId: chosen.id, playlistId: id, ...secret });
        notices.notify({
          kind: "success",
          title: "Enviada",
          message: `${count(r.tracksBridged, "pista", "pistas")} en el perfil de ${chosen.displayName}${r.tracksSkipped ? ` · ${count(r.tracksSkipped, "omitida", "omitidas")}` : ""}.`,
        });
      }
      setPin("");
    } catch (err) {
      notices.reportError(err, kind === "track" ? "No se pudo enviar la pista" : "No se pudo enviar la lista");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="pf-send" data-testid={`send-${kind}-to-profile`}>
      <label className="pf-label">
        Enviar a otro perfil
        <select value={target} onChange={(e) => setTarget(e.target.value)} aria-label="Perfil de destino">
          {others.map((p) => (
            <option key={p.id} value={p.id}>
              {p.displayName}
            </option>
          ))}
        </select>
      </label>
      {chosen?.pinRequired && (
        <TextInput type="password" inputMode="numeric" aria-label="PIN del perfil de destino" value={pin} onChange={(e) => setPin(e.target.value)} />
      )}
      <Button size="sm" icon="users" onClick={() => void send()} busy={busy} disabled={!chosen}>
        Enviar
      </Button>
    </div>
  );
}
