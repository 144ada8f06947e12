// «Salud»: the sentinel's shield and findings, the folders its watcher follows, the semantic-tag backfill on
// demand and the engine's health; live through the sentinel's events.
import { useCallback, useEffect, useState } from "react";
import { invoke, listen } from "../../shell/client";
import { useNotices } from "../../shared/notices";
import { Badge, Button, Card, IconButton, LoadingState } from "../../shared/ui";
import { chooseFolder } from "../../shared/dialogs";
import {
  SENTINEL_HEALTH_EVENT,
  SENTINEL_REPAIR_EVENT,
  SHIELD_TEXT,
  enclosingRoot,
  nextRoots,
  shieldTone,
  type EngineHealth,
  type RepairNotice,
  type SemanticBackfillReport,
  type SentinelStatus,
  type StartupIntegrity,
} from "./api";
import "./health.css";

function lastPass(ms: number): string {
  return ms > 0 ? new Date(ms).toLocaleString("es-ES") : "Aún no hubo revisión";
}

function Counts({ s }: { s: SentinelStatus }) {
  const rows: [string, number, string][] = [
    ["Archivos ausentes", s.missingFiles, "missing"],
    ["Archivos reubicados", s.remappedFiles, "remapped"],
    ["Archivos de caché limpiados", s.cacheFlushed, "flushed"],
    ["Duplicados pendientes", s.pendingDuplicates, "dup-pending"],
    ["Duplicados resueltos", s.resolvedDuplicates, "dup-resolved"],
    ["Pistas sin etiquetas", s.pendingSemanticTags, "tags-pending"],
  ];
  return (
    <dl className="health-counts">
      {rows.map(([label, value, id]) => (
        <div key={id} className="health-count">
          <dt>{label}</dt>
          <dd data-testid={`health-${id}`}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

// The check at start runs beside it: until it has, the card says so, and it asks again a moment later.
const STARTUP_CHECK_ASK_AGAIN_MS = 1000;

function StartupCheckCard() {
  const notices = useNotices();
  const [found, setFound] = useState<StartupIntegrity | null>(null);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ask = () =>
      invoke("get_startup_integrity_cmd").then(
        (f) => {
          if (!live) return;
          setFound(f);
          if (!f.checked) timer = setTimeout(ask, STARTUP_CHECK_ASK_AGAIN_MS);
        },
        (err: unknown) => live && notices.reportError(err, "No se pudo leer la comprobación al arrancar"),
      );
    void ask();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [notices]);
  return (
    <Card title="Comprobación al arrancar" icon="shield">
      {!found ? (
        <LoadingState compact />
      ) : !found.checked ? (
        <p className="health-muted" data-testid="startup-check">
          Comprobando los programas y la biblioteca…
        </p>
      ) : found.healthy ? (
        <p data-testid="startup-check">Todo en orden: los programas que Vornix necesita y la biblioteca están bien.</p>
      ) : (
        <ul className="health-repairs" data-testid="startup-check">
          {found.problems.map((p) => (
            <li key={p}>{p}</li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function EngineCard() {
  const notices = useNotices();
  const [health, setHealth] = useState<EngineHealth | null>(null);
  const [busy, setBusy] = useState(false);
  const refresh = useCallback(() => {
    setBusy(true);
    invoke("get_engine_health_cmd")
      .then(setHealth, (err: unknown) => notices.reportError(err, "No se pudo leer el estado del motor"))
      .finally(() => setBusy(false));
  }, [notices]);
  useEffect(refresh, [refresh]);
  return (
    <Card title="Motor" icon="chart" actions={<IconButton icon="refresh" label="Actualizar estado del motor" onClick={refresh} disabled={busy} />}>
      {!health ? (
        <LoadingState compact />
      ) : (
        <dl className="health-counts" data-testid="engine-health">
          <div className="health-count">
            <dt>Memoria de Vornix</dt>
            <dd>{health.system.vornix_ram_mb.toFixed(0)} MB</dd>
          </div>
          <div className="health-count">
            <dt>CPU de Vornix</dt>
            <dd>{health.system.vornix_cpu_percent.toFixed(1)} %</dd>
          </div>
          <div className="health-count">
            <dt>Pistas en la base de datos</dt>
            <dd>{health.sqlite.track_count}</dd>
          </div>
          <div className="health-count">
            <dt>Descargas en curso</dt>
            <dd>
              {health.ingest_running} / {health.max_workers}
            </dd>
          </div>
          <div className="health-count">
            <dt>Consulta de prueba</dt>
            <dd>{health.db_query_latency_ms} ms</dd>
          </div>
        </dl>
      )}
    </Card>
  );
}

export function HealthPage() {
  const notices = useNotices();
  const [status, setStatus] = useState<SentinelStatus | null>(null);
  const [repairs, setRepairs] = useState<RepairNotice[]>([]);
  const [backfill, setBackfill] = useState<SemanticBackfillReport | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  useEffect(() => {
    invoke("get_sentinel_status_cmd").then(setStatus, (err: unknown) => notices.reportError(err, "No se pudo leer la salud de la biblioteca"));
  }, [notices]);
  useEffect(() => listen<SentinelStatus>(SENTINEL_HEALTH_EVENT, setStatus), []);
  useEffect(() => listen<RepairNotice>(SENTINEL_REPAIR_EVENT, (n) => setRepairs((all) => [...all, n])), []);

  const setRoots = (roots: string[]) => {
    setBusy("roots");
    invoke("sentinel_set_watch_roots_cmd", { roots })
      .then(setStatus, (err: unknown) => notices.reportError(err, "No se pudieron cambiar las carpetas vigiladas"))
      .finally(() => setBusy(null));
  };
  const addRoot = async () => {
    const chosen = await chooseFolder("Carpeta que vigilar");
    if (chosen && status) setRoots(nextRoots(status.watchRoots, { add: chosen }));
  };
  const runBackfill = () => {
    setBusy("backfill");
    invoke("run_semantic_backfill_cmd", {})
      .then(setBackfill, (err: unknown) => notices.reportError(err, "No se pudieron etiquetar las pistas"))
      .finally(() => setBusy(null));
  };

  if (!status) return <LoadingState />;
  const level = status.shieldLevel;
  return (
    <div className="health-page" data-testid="health-page">
      <Card title="Escudo de la biblioteca" icon="shield">
        <div className={`health-shield health-shield-${level || "none"}`} data-testid="health-shield" data-level={level}>
          <Badge tone={shieldTone(level)}>{SHIELD_TEXT[level] ?? "Sin revisar todavía"}</Badge>
          <span>{status.integrityOk ? "Integridad correcta" : "Integridad sin confirmar"}</span>
        </div>
        {status.criticalMessage && (
          <p className="health-critical" role="alert">
            {status.criticalMessage}
          </p>
        )}
        <Counts s={status} />
        <p className="health-muted">Última revisión: {lastPass(status.lastIdleCheckMs)}</p>
      </Card>

      <Card
        title="Vigilancia de carpetas"
        icon="eye"
        actions={
          <Button icon="plus" onClick={() => void addRoot()} busy={busy === "roots"}>
            Añadir carpeta
          </Button>
        }
      >
        <p data-testid="health-watcher">{status.watcherActive ? "Vigilando cambios" : "Vigilancia detenida"}</p>
        <ul className="health-roots" data-testid="health-roots">
          {status.watchRoots.map((root, i) => {
            const missing = status.missingWatchRoots.includes(root);
            const outer = enclosingRoot(status.watchRoots, root);
            return (
              <li key={root} data-testid="health-root" data-missing={missing || undefined}>
                <span>{root}</span>
                {missing && <Badge tone="warning">No disponible: se vigilará cuando vuelva</Badge>}
                {outer && <span className="health-muted">Dentro de {outer}</span>}
                {i > 0 && (
                  <IconButton icon="trash" label={`Dejar de vigilar ${root}`} onClick={() => setRoots(nextRoots(status.watchRoots, { remove: root }))} />
                )}
              </li>
            );
          })}
        </ul>
      </Card>

      <Card
        title="Etiquetas de estilo"
        icon="music"
        actions={
          <Button onClick={runBackfill} busy={busy === "backfill"}>
            Etiquetar ahora
          </Button>
        }
      >
        {backfill ? (
          <p data-testid="health-backfill">
            {backfill.processed} revisadas · {backfill.tagged} etiquetadas · {backfill.pending} pendientes
          </p>
        ) : (
          <p className="health-muted">Asigna etiquetas de estilo a las pistas que aún no tienen.</p>
        )}
      </Card>

      <StartupCheckCard />

      <EngineCard />

      {repairs.length > 0 && (
        <Card title="Reparaciones" icon="alert">
          <ul className="health-repairs" data-testid="health-repairs">
            {repairs.map((n, i) => (
              <li key={i}>{n.messageEs || `${n.database}: ${n.action}`}</li>
            ))}
          </ul>
        </Card>
      )}
    </div>
  );
}
