// "Descargas": every ingest job with its stage, live bar, error and next retry; cancel and retry per job;
// the queue's pause and worker limit; the back-end's notices about imports nobody watched.
import { useCallback, useEffect, useId, useState } from "react";
import { describeError, useNotices } from "../../shared/notices";
import { useDraft } from "../../shared/useDraft";
import { Button, Card, ErrorState, Field, LoadingState, Switch, TextInput } from "../../shared/ui";
import { invoke } from "../../shell/client";
import { type IngestJob, StageBar, STATUS_LABELS, isFinalStage, useLiveIngest, orderJobs, retryText } from "../ingest";
import { queueControls, useQueueControls, useUserNotices } from "./queue";

// The list is read again while something moves; each final report also reads it at once.
const REFRESH_MS = 2000;
export const MIN_WORKERS = 1;
export const MAX_WORKERS = 8;

export function DownloadsView() {
  const live = useLiveIngest();
  const { reportError } = useNotices();
  const [jobs, setJobs] = useState<IngestJob[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  const reload = useCallback(async () => {
    try {
      setJobs(await invoke("get_ingest_jobs"));
      setLoadError(null);
    } catch (err) {
      setLoadError(describeError(err));
    }
  }, []);

  useEffect(() => {
    void reload();
    const timer = setInterval(() => void reload(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [reload]);

  // A report that ends a job's run changes its row: read the list at once.
  const ended = (jobs ?? [])
    .map((j) => ({ id: j.id, p: live.get(j.id) }))
    .filter(({ p }) => p && (isFinalStage(p.stage) || p.stage === "playable"))
    .map(({ id, p }) => `${id}:${p!.stage}`)
    .join(" ");
  useEffect(() => {
    if (ended) void reload();
  }, [ended, reload]);

  const act = async (key: string, run: () => Promise<unknown>, context: string) => {
    setBusy(key);
    try {
      await run();
    } catch (err) {
      reportError(err, context);
    } finally {
      setBusy(null);
      await reload();
    }
  };

  const ordered = jobs ? orderJobs(jobs) : null;
  const now = new Date();
  return (
    <div className="page downloads" data-testid="downloads-view">
      <QueueCard />
      <NoticesCard />
      <Card
        title="Descargas"
        icon="history"
        actions={
          <Button size="sm" icon="refresh" onClick={() => void reload()} data-testid="downloads-refresh">
            Actualizar
          </Button>
        }
      >
        {loadError ? (
          <ErrorState message={loadError} compact onRetry={() => void reload()} />
        ) : !ordered ? (
          <LoadingState compact />
        ) : ordered.length === 0 ? (
          <p className="lib-empty">No hay descargas. Los enlaces que añadas aparecerán aquí.</p>
        ) : (
          <table className="lib-table downloads-table" aria-label="Descargas" data-testid="downloads-table">
            <thead>
              <tr>
                <th scope="col">Pista</th>
                <th scope="col">Estado</th>
                <th scope="col">Progreso</th>
                <th scope="col">Acciones</th>
              </tr>
            </thead>
            <tbody>
              {ordered.map((j) => {
                const view = live.view(j);
                const name = j.title ?? live.get(j.id)?.title ?? j.url;
                const retry = j.status === "pending" ? retryText(j.next_retry_at, now) : null;
                return (
                  <tr key={j.id} data-testid="download-row" data-job-id={j.id} data-status={j.status} data-url={j.url}>
                    <th scope="row">
                      <span className="download-title" data-testid="download-title">
                        {name}
                      </span>
                      {j.artist && <span className="lib-faint"> · {j.artist}</span>}
                      <span className="download-url">{j.url}</span>
                    </th>
                    <td data-testid="download-status">
                      {STATUS_LABELS[j.status]}
                      {retry && (
                        <span className="download-retry" data-testid="download-retry">
                          {retry} (intento {(j.retry_count ?? 0) + 1})
                        </span>
                      )}
                    </td>
                    <td>
                      {j.status === "error" ? (
                        <span className="lib-warn" data-testid="download-error">
                          {j.error ?? "Error sin detalles"}
                        </span>
                      ) : j.status === "complete" ? (
                        <span data-testid="download-complete">Añadida a tu biblioteca</span>
                      ) : (
                        <StageBar stage={view.stage} progress={view.progress} />
                      )}
                    </td>
                    <td className="lib-row-actions">
                      {(j.status === "pending" || j.status === "running") && (
                        <Button
                          size="sm"
                          icon="x"
                          variant="ghost"
                          busy={busy === `cancel:${j.id}`}
                          disabled={busy !== null}
                          onClick={() => void act(`cancel:${j.id}`, () => invoke("cancel_ingest_job_cmd", { jobId: j.id }), "No se pudo cancelar la descarga")}
                          aria-label={`Cancelar ${name}`}
                          data-testid="download-cancel"
                        >
                          Cancelar
                        </Button>
                      )}
                      {j.status === "error" && (
                        <Button
                          size="sm"
                          icon="refresh"
                          busy={busy === `retry:${j.id}`}
                          disabled={busy !== null}
                          onClick={() => void act(`retry:${j.id}`, () => invoke("retry_ingest_job_cmd", { jobId: j.id }), "No se pudo reintentar la descarga")}
                          aria-label={`Reintentar ${name}`}
                          data-testid="download-retry-button"
                        >
                          Reintentar
                        </Button>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </Card>
    </div>
  );
}

function QueueCard() {
  const { paused, maxWorkers } = useQueueControls();
  const { reportError } = useNotices();
  const id = useId();
  const pauseId = useId();
  const [typed, setTyped] = useDraft(String(maxWorkers));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState<string | null>(null);
  useEffect(() => {
    queueControls.load().catch((err: unknown) => reportError(err, "No se pudo leer el estado de la cola"));
  }, [reportError]);

  const pause = async (on: boolean) => {
    setSaving("pause");
    try {
      await queueControls.setPaused(on);
    } catch (err) {
      reportError(err, on ? "No se pudo pausar la cola" : "No se pudo reanudar la cola");
    } finally {
      setSaving(null);
    }
  };

  const saveWorkers = async () => {
    const n = Number(typed.trim());
    if (!/^\d+$/.test(typed.trim()) || n < MIN_WORKERS || n > MAX_WORKERS)
      return setError(`Escribe un número entre ${MIN_WORKERS} y ${MAX_WORKERS}.`);
    setError(null);
    setSaving("workers");
    try {
      await queueControls.setMaxWorkers(n);
    } catch (err) {
      setError(describeError(err));
    } finally {
      setSaving(null);
    }
  };

  return (
    <Card title="Cola de descargas" icon="sliders">
      <Field label="Pausar la cola" hint="Lo que ya está en curso termina; lo que espera no empieza." htmlFor={pauseId}>
        <Switch id={pauseId} label="Pausar la cola" checked={paused} disabled={saving !== null} onChange={(on) => void pause(on)} testId="downloads-paused" />
      </Field>
      {paused && (
        <p className="lib-faint" data-testid="downloads-paused-note">
          La cola está en pausa.
        </p>
      )}
      <Field label="Descargas a la vez" hint={`Entre ${MIN_WORKERS} y ${MAX_WORKERS}.`} htmlFor={id}>
        <span className="inline-controls">
          <TextInput
            id={id}
            type="number"
            inputMode="numeric"
            min={MIN_WORKERS}
            max={MAX_WORKERS}
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void saveWorkers();
            }}
            data-testid="downloads-workers"
          />
          <Button busy={saving === "workers"} disabled={saving !== null} onClick={() => void saveWorkers()} data-testid="downloads-workers-save">
            Guardar
          </Button>
        </span>
      </Field>
      {error && (
        <p className="lib-warn" role="alert" data-testid="downloads-workers-error">
          {error}
        </p>
      )}
    </Card>
  );
}

function NoticesCard() {
  const notices = useUserNotices();
  if (notices.length === 0) return null;
  return (
    <Card title="Avisos" icon="alert">
      <ul className="downloads-notices" data-testid="downloads-notices">
        {notices.map((n) => (
          <li key={n.id} className={n.level === "warn" ? "lib-warn" : undefined}>
            {n.message}
          </li>
        ))}
      </ul>
    </Card>
  );
}
