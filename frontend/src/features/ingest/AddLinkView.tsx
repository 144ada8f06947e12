// "Añadir enlace": a pasted link is looked up (already in the library or the queue?), checked (the
// preflight card: title, artist, picture, length, platform, entries, warnings or the refusal), started
// with its quality, normalisation and analysis, and followed live until the track is in the library.
import { useEffect, useId, useState, type FormEvent } from "react";
import { useNavigation } from "../../shared/navigation";
import { describeError } from "../../shared/notices";
import { Badge, Button, Card, Field, Segmented, Switch, TextInput } from "../../shared/ui";
import { invoke } from "../../shell/client";
import { libraryTrackRequest } from "../library";
import type { IngestJob, IngestQuality, IngestUrlLookup, LinkPreflightResult } from "./api";
import { STAGE_LABELS, formatDuration, formatSpeed, isFinalStage, progressFraction, useLiveIngest } from "./live";
import { QUALITY_OPTIONS, checkLink, platformName } from "./model";
import "./ingest.css";

type Phase =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "known"; lookup: IngestUrlLookup }
  | { kind: "card"; result: LinkPreflightResult }
  | { kind: "failed"; message: string };

// The job's row is read again now and then: the live reports may be missed (a page opened late).
const JOB_READ_MS = 1500;

export function AddLinkView() {
  const [url, setUrl] = useState("");
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [job, setJob] = useState<IngestJob | null>(null);

  const check = async (e: FormEvent) => {
    e.preventDefault();
    const link = url.trim();
    const refused = checkLink(link);
    if (refused) return setPhase({ kind: "failed", message: refused });
    setJob(null);
    setPhase({ kind: "checking" });
    try {
      const lookup = await invoke("lookup_ingest_url_cmd", { url: link });
      if (lookup.state !== "none") return setPhase({ kind: "known", lookup });
      setPhase({ kind: "card", result: await invoke("check_link_metadata_cmd", { url: link }) });
    } catch (err) {
      setPhase({ kind: "failed", message: describeError(err) });
    }
  };

  return (
    <div className="page ingest" data-testid="add-link-view">
      <Card title="Añadir enlace" icon="plus">
        <form className="ingest-paste" onSubmit={(e) => void check(e)} aria-label="Añadir enlace" noValidate>
          <TextInput
            type="url"
            placeholder="Pega un enlace: https://…"
            aria-label="Enlace"
            value={url}
            onChange={(e) => setUrl(e.target.value)}
            data-testid="ingest-url"
          />
          <Button type="submit" variant="primary" icon="search" busy={phase.kind === "checking"} data-testid="ingest-check">
            Comprobar
          </Button>
        </form>
        {phase.kind === "checking" && <p className="lib-faint">Comprobando el enlace…</p>}
        {phase.kind === "failed" && (
          <p className="lib-warn" role="alert" data-testid="ingest-check-error">
            {phase.message}
          </p>
        )}
        {phase.kind === "known" && <KnownLink lookup={phase.lookup} />}
      </Card>
      {phase.kind === "card" && !job && <PreflightCard result={phase.result} onStarted={setJob} />}
      {job && <JobFollow job={job} />}
    </div>
  );
}

function KnownLink({ lookup }: { lookup: IngestUrlLookup }) {
  const nav = useNavigation();
  const [error, setError] = useState<string | null>(null);
  const show = async () => {
    try {
      const track = lookup.trackId ? await invoke("get_track", { id: lookup.trackId }) : null;
      if (!track) return setError("La pista ya no está en la biblioteca.");
      libraryTrackRequest.send({ track, play: false });
      nav.navigate("biblioteca");
    } catch (err) {
      setError(describeError(err));
    }
  };
  return (
    <div className="ingest-known" role="status" data-testid="ingest-known" data-state={lookup.state}>
      {lookup.state === "library" ? (
        <>
          <span>Esta pista ya está en tu biblioteca.</span>
          <Button size="sm" icon="music" onClick={() => void show()}>
            Ver en la biblioteca
          </Button>
        </>
      ) : (
        <>
          <span>Este enlace ya está en la cola de descargas.</span>
          <Button size="sm" icon="arrow" onClick={() => nav.navigate("descargas")}>
            Ver descargas
          </Button>
        </>
      )}
      {error && <span className="lib-warn">{error}</span>}
    </div>
  );
}

function PreflightCard({ result, onStarted }: { result: LinkPreflightResult; onStarted(job: IngestJob): void }) {
  const [quality, setQuality] = useState<IngestQuality>("premium");
  const [normalize, setNormalize] = useState(true);
  const [analyze, setAnalyze] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ids = { normalize: useId(), analyze: useId() };

  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      onStarted(await invoke("start_ingest", { url: result.url, quality, normalize, analyze }));
    } catch (err) {
      setError(describeError(err));
      setBusy(false);
    }
  };

  const title = result.title ?? "Sin título";
  return (
    <Card title="Vista previa" icon="eye">
      <div className="ingest-card" data-testid="preflight-card" data-ok={result.ok}>
        {result.thumbnail_url ? (
          <img className="ingest-thumb" src={result.thumbnail_url} alt={`Miniatura de ${title}`} data-testid="preflight-thumb" />
        ) : (
          <div className="ingest-thumb ingest-thumb-empty" aria-hidden="true" />
        )}
        <dl className="ingest-facts">
          <dt>Título</dt>
          <dd data-testid="preflight-title">{title}</dd>
          <dt>Artista</dt>
          <dd data-testid="preflight-artist">{result.artist ?? "Desconocido"}</dd>
          <dt>Duración</dt>
          <dd data-testid="preflight-duration">{formatDuration(result.duration_secs)}</dd>
          <dt>Plataforma</dt>
          <dd data-testid="preflight-platform">
            {platformName(result.platform)} {result.from_cache && <Badge>guardada</Badge>}
          </dd>
          {result.is_playlist && (
            <>
              <dt>Pistas</dt>
              <dd data-testid="preflight-entries">
                {result.entry_count} {result.entry_count === 1 ? "pista" : "pistas"}
                {result.estimated_hours !== null && ` · unas ${result.estimated_hours.toFixed(1).replace(".", ",")} h`}
              </dd>
            </>
          )}
        </dl>
      </div>
      {result.warnings.length > 0 && (
        <ul className="ingest-warnings" data-testid="preflight-warnings">
          {result.warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      )}
      {!result.ok ? (
        <p className="lib-warn" role="alert" data-testid="preflight-refusal">
          {result.error ?? "Este enlace no se puede descargar."}
        </p>
      ) : (
        <div className="ingest-options" data-testid="preflight-options">
          <Segmented label="Calidad" value={quality} options={QUALITY_OPTIONS} onChange={setQuality} testId="ingest-quality" />
          <Field label="Normalizar el volumen" hint="Todas las pistas suenan igual de fuerte." htmlFor={ids.normalize}>
            <Switch id={ids.normalize} label="Normalizar el volumen" checked={normalize} onChange={setNormalize} testId="ingest-normalize" />
          </Field>
          <Field label="Analizar el audio" hint="Tonalidad, tempo y calidad, tras la descarga." htmlFor={ids.analyze}>
            <Switch id={ids.analyze} label="Analizar el audio" checked={analyze} onChange={setAnalyze} testId="ingest-analyze" />
          </Field>
          <Button variant="primary" icon="plus" busy={busy} onClick={() => void start()} data-testid="ingest-start">
            Descargar
          </Button>
          {error && (
            <p className="lib-warn" role="alert" data-testid="ingest-start-error">
              {error}
            </p>
          )}
        </div>
      )}
    </Card>
  );
}

/** The started job: its stage and bar, live; the end (in the library, or the error). */
export function JobFollow({ job }: { job: IngestJob }) {
  const live = useLiveIngest();
  const nav = useNavigation();
  const [row, setRow] = useState<IngestJob>(job);
  const [showError, setShowError] = useState<string | null>(null);
  const report = live.get(job.id);
  const done = row.status === "complete" || report?.stage === "ready" || report?.stage === "complete";
  const failed = !done && (row.status === "error" || report?.stage === "error");

  useEffect(() => {
    if (done) return;
    let stop = false;
    const read = async () => {
      try {
        const found = (await invoke("get_ingest_jobs")).find((j) => j.id === job.id);
        if (!stop && found) setRow(found);
      } catch {
        // The next read tries again; the live reports go on meanwhile.
      }
    };
    const timer = setInterval(() => void read(), JOB_READ_MS);
    return () => {
      stop = true;
      clearInterval(timer);
    };
  }, [job.id, done]);

  // A final report means the row changed: read it at once for its track and error.
  const finalSeen = report ? isFinalStage(report.stage) : false;
  useEffect(() => {
    if (!finalSeen) return;
    void invoke("get_ingest_jobs").then(
      (jobs) => {
        const found = jobs.find((j) => j.id === job.id);
        if (found) setRow(found);
      },
      () => {},
    );
  }, [finalSeen, job.id]);

  const shown = report ?? { stage: row.stage, progress: progressFraction(row.progress) };
  const title = report?.title ?? row.title ?? job.url;

  const openTrack = async () => {
    try {
      const track = row.track_id ? await invoke("get_track", { id: row.track_id }) : null;
      if (!track) return setShowError("La pista aún no aparece en la biblioteca.");
      libraryTrackRequest.send({ track, play: false });
      nav.navigate("biblioteca");
    } catch (err) {
      setShowError(describeError(err));
    }
  };

  return (
    <Card title="Descarga" icon="history">
      <div className="ingest-follow" data-testid="ingest-follow" data-job-id={job.id} data-stage={done ? "ready" : shown.stage}>
        <p className="ingest-follow-title">{title}</p>
        {done ? (
          <div className="ingest-done" role="status" data-testid="ingest-done">
            <span>Añadida a tu biblioteca</span>
            <Button size="sm" icon="music" onClick={() => void openTrack()} data-testid="ingest-open-track">
              Ver en la biblioteca
            </Button>
            {showError && <span className="lib-warn">{showError}</span>}
          </div>
        ) : failed ? (
          <p className="lib-warn" role="alert" data-testid="ingest-failed">
            {row.error ?? report?.message ?? "La descarga falló."}
          </p>
        ) : (
          <>
            <StageBar stage={shown.stage} progress={shown.progress} />
            <p className="lib-faint" data-testid="ingest-message">
              {report?.message ?? (row.status === "pending" ? "En cola…" : STAGE_LABELS[shown.stage])}
              {formatSpeed(report?.speedBps) && ` · ${formatSpeed(report?.speedBps)}`}
              {report?.etaSecs !== undefined && report.etaSecs > 0 && ` · quedan ${formatDuration(report.etaSecs)}`}
            </p>
          </>
        )}
      </div>
    </Card>
  );
}

export function StageBar({ stage, progress }: { stage: keyof typeof STAGE_LABELS; progress: number }) {
  const pct = Math.round(progress * 100);
  return (
    <div className="ingest-stage">
      <span className="ingest-stage-label" data-testid="ingest-stage">
        {STAGE_LABELS[stage]}
      </span>
      <div
        className="ingest-bar"
        role="progressbar"
        aria-label="Progreso"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct}
        aria-valuetext={`${STAGE_LABELS[stage]}: ${pct} %`}
      >
        <div className="ingest-bar-fill" style={{ width: `${pct}%` }} />
      </div>
      <span className="ingest-pct">{pct} %</span>
    </div>
  );
}
