// Smart crates: the kept crates with their counts in the user's order, an editor for every filter field
// with a live count and the ranked preview, a crate's tracks paged in virtual rows, save and delete, and
// the suggestions of the automatic pass (reason, expiry, count; keep, or run the pass now).
import { useCallback, useEffect, useMemo, useState } from "react";
import { invoke } from "../../shell/client";
import { describeError, useNotices } from "../../shared/notices";
import { Button, EmptyState, ErrorState, Field, LoadingState, TextInput } from "../../shared/ui";
import { usePagedRows } from "../../shared/usePagedRows";
import { PaintedTrackList, pagedTrackRows } from "../library";
import { useOptionalPlayer } from "../player";
import { boundOf, splitList, type SmartCrateFilter, type SmartCrateLibraryEntry, type SmartCrateTracksPage, type SuggestedCrateSummary } from "./api";
import "./crates.css";
import { count } from "../../shared/count";

const PAGE = 100;

interface Draft {
  id: string;
  name: string;
  bpmMin: string;
  bpmMax: string;
  keys: string;
  harmonicMatch: boolean;
  semanticTags: string;
  matchAllTags: boolean;
  lufsMin: string;
  lufsMax: string;
  missingReplaygain: boolean;
  incompleteMetadata: boolean;
  highSkip: boolean;
  excludeHighSkip: boolean;
  formatTags: string;
}

const EMPTY: Draft = {
  id: "",
  name: "",
  bpmMin: "",
  bpmMax: "",
  keys: "",
  harmonicMatch: false,
  semanticTags: "",
  matchAllTags: false,
  lufsMin: "",
  lufsMax: "",
  missingReplaygain: false,
  incompleteMetadata: false,
  highSkip: false,
  excludeHighSkip: false,
  formatTags: "",
};

export function filterOf(d: Draft): SmartCrateFilter {
  const f: SmartCrateFilter = {
    bpmMin: boundOf(d.bpmMin),
    bpmMax: boundOf(d.bpmMax),
    keys: splitList(d.keys),
    harmonicMatch: d.harmonicMatch,
    semanticTags: splitList(d.semanticTags),
    matchAllTags: d.matchAllTags,
    missingReplaygain: d.missingReplaygain,
    incompleteMetadata: d.incompleteMetadata,
    highSkip: d.highSkip,
    excludeHighSkip: d.excludeHighSkip,
    formatTags: splitList(d.formatTags),
  };
  const lufsMin = boundOf(d.lufsMin);
  const lufsMax = boundOf(d.lufsMax);
  if (lufsMin !== null) f.lufsMin = lufsMin;
  if (lufsMax !== null) f.lufsMax = lufsMax;
  return f;
}

export function draftOf(c: { id: string; name: string; filter: SmartCrateFilter }): Draft {
  const f = c.filter;
  const num = (v: number | null | undefined) => (v === null || v === undefined ? "" : String(v));
  return {
    id: c.id,
    name: c.name,
    bpmMin: num(f.bpmMin),
    bpmMax: num(f.bpmMax),
    keys: (f.keys ?? []).join(", "),
    harmonicMatch: !!f.harmonicMatch,
    semanticTags: (f.semanticTags ?? []).join(", "),
    matchAllTags: !!f.matchAllTags,
    lufsMin: num(f.lufsMin),
    lufsMax: num(f.lufsMax),
    missingReplaygain: !!f.missingReplaygain,
    incompleteMetadata: !!f.incompleteMetadata,
    highSkip: !!f.highSkip,
    excludeHighSkip: !!f.excludeHighSkip,
    formatTags: (f.formatTags ?? []).join(", "),
  };
}

function Editor({ initial, onSaved, onCancel }: { initial: Draft; onSaved: () => void; onCancel: () => void }) {
  const [d, setD] = useState<Draft>(initial);
  const [preview, setPreview] = useState<SmartCrateTracksPage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const filter = useMemo(() => filterOf(d), [d]);
  const key = JSON.stringify(filter);

  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      invoke("query_smart_crate_filter_cmd", { filter, offset: 0, limit: 10 }).then(
        (p) => live && (setPreview(p), setError(null)),
        (err: unknown) => live && setError(err instanceof Error ? err.message : String(err)),
      );
    }, 200);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps

  const set = <K extends keyof Draft>(k: K, v: Draft[K]) => setD((old) => ({ ...old, [k]: v }));
  const text = (k: keyof Draft, label: string, hint?: string) => (
    <Field label={label} hint={hint} htmlFor={`crate-${k}`}>
      <TextInput id={`crate-${k}`} data-testid={`crate-field-${k}`} value={d[k] as string} onChange={(e) => set(k, e.target.value as never)} />
    </Field>
  );
  const flag = (k: keyof Draft, label: string) => (
    <label className="crate-flag">
      <input type="checkbox" data-testid={`crate-field-${k}`} checked={d[k] as boolean} onChange={(e) => set(k, e.target.checked as never)} /> {label}
    </label>
  );
  const save = async () => {
    try {
      const now = "";
      await invoke("upsert_smart_crate_cmd", { crateDef: { id: d.id, name: d.name.trim() || "Crate sin nombre", filter, createdAt: now, updatedAt: now } });
      onSaved();
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <div className="crate-editor" data-testid="crate-editor">
      {text("name", "Nombre")}
      <div className="crate-grid">
        {text("bpmMin", "BPM mínimo")}
        {text("bpmMax", "BPM máximo")}
        {text("lufsMin", "LUFS mínimo")}
        {text("lufsMax", "LUFS máximo")}
        {text("keys", "Tonalidades", "separadas por comas (8A, 11B, Am…)")}
        {text("semanticTags", "Etiquetas", "separadas por comas")}
        {text("formatTags", "Formatos", "flac, mp3…")}
      </div>
      <div className="crate-flags">
        {flag("harmonicMatch", "Mezcla armónica")}
        {flag("matchAllTags", "Todas las etiquetas")}
        {flag("missingReplaygain", "Sin ReplayGain")}
        {flag("incompleteMetadata", "Metadatos incompletos")}
        {flag("highSkip", "Solo las que saltas")}
        {flag("excludeHighSkip", "Sin las que saltas")}
      </div>
      <p data-testid="crate-live-count" className="crate-count">
        {preview ? count(preview.total, "pista", "pistas") : "Contando…"}
      </p>
      {error && <ErrorState compact message={error} />}
      {preview && preview.tracks.length > 0 && (
        <ol className="crate-preview" data-testid="crate-preview">
          {preview.tracks.map((t) => (
            <li key={t.id}>
              {t.title} — {t.artist ?? "?"} {t.bpm ? `· ${Math.round(t.bpm)} BPM` : ""}
            </li>
          ))}
        </ol>
      )}
      <div className="crate-actions">
        <Button variant="primary" data-testid="crate-save" onClick={() => void save()}>
          Guardar
        </Button>
        <Button onClick={onCancel}>Cancelar</Button>
      </div>
    </div>
  );
}

function CrateTracks({ crate }: { crate: SmartCrateLibraryEntry }) {
  const fetcher = useCallback(
    (offset: number, limit: number) => invoke("query_smart_crate_by_id_cmd", { id: crate.id, offset, limit }).then((p) => ({ rows: p.tracks, total: p.total })),
    [crate.id],
  );
  const { rows, total, version, error, retry } = usePagedRows(fetcher, PAGE, crate.id);
  const list = useMemo(() => pagedTrackRows(rows, total ?? 0, version), [rows, total, version]);
  const [selected, setSelected] = useState<number | null>(null);
  return (
    <div className="crate-tracks" data-testid="crate-tracks" data-total={total ?? ""}>
      <p>
        {crate.name}: {total !== null && total !== undefined ? count(total, "pista", "pistas") : `${error ? "—" : "…"} pistas`}
      </p>
      {error ? <ErrorState compact title="No se pudieron cargar las pistas" message={describeError(error)} onRetry={retry} /> : null}
      <PaintedTrackList rows={list} label={crate.name} selected={selected} onSelect={(i) => setSelected(i)} onActivate={() => {}} testId="crate-track-list" />
    </div>
  );
}

function Suggestions({ onKept }: { onKept: () => void }) {
  const notices = useNotices();
  const [list, setList] = useState<SuggestedCrateSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    invoke("list_suggested_smart_crates_cmd").then(
      (l) => (setList(l), setError(null)),
      (err: unknown) => setError(err instanceof Error ? err.message : String(err)),
    );
  }, []);
  useEffect(load, [load]);
  const keep = async (id: string) => {
    await invoke("accept_smart_crate_cmd", { id });
    load();
    onKept();
  };
  const runNow = async () => {
    try {
      const r = await invoke("run_auto_crates_pass_cmd");
      notices.notify({ kind: "info", title: "Sugerencias", message: `${r.generated} sugerencias nuevas` });
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    }
    load();
  };
  return (
    <section data-testid="crate-suggestions">
      <div className="crates-head">
        <h3>Sugerencias</h3>
        <Button size="sm" data-testid="crate-suggestions-run" icon="refresh" onClick={() => void runNow()}>
          Generar ahora
        </Button>
      </div>
      {error && <ErrorState compact message={error} />}
      {list && list.length === 0 && <p className="muted">No hay sugerencias por ahora.</p>}
      <ul className="crate-list">
        {list?.map((s) => (
          <li key={s.id} data-testid="crate-suggestion" data-id={s.id}>
            <strong>{s.name}</strong> · {count(s.trackCount, "pista", "pistas")}
            {s.reason && <div className="muted">{s.reason}</div>}
            {s.expiresAt && <div className="muted">Caduca {s.expiresAt.slice(0, 10)}</div>}
            <Button size="sm" data-testid={`crate-suggestion-keep-${s.id}`} onClick={() => void keep(s.id)}>
              Conservar
            </Button>
          </li>
        ))}
      </ul>
    </section>
  );
}

/** Loads the crate into the player: its tracks as the brain orders them, shuffled, the crate as the shuffle's pool. */
function CratePlayButton({ crate }: { crate: SmartCrateLibraryEntry }) {
  const player = useOptionalPlayer();
  const notices = useNotices();
  const [busy, setBusy] = useState(false);
  if (!player) return null;
  return (
    <Button
      size="sm"
      icon="shuffle"
      busy={busy}
      disabled={crate.trackCount === 0}
      title="Carga el crate en el reproductor y lo reproduce en aleatorio"
      data-testid={`crate-play-${crate.id}`}
      onClick={() => {
        setBusy(true);
        player
          .loadSmartCrate(crate.id)
          .catch((err: unknown) => notices.reportError(err, "No se pudo cargar el crate en el reproductor"))
          .finally(() => setBusy(false));
      }}
    >
      Al reproductor
    </Button>
  );
}

export function CratesView() {
  const [crates, setCrates] = useState<SmartCrateLibraryEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<Draft | null>(null);
  const [open, setOpen] = useState<SmartCrateLibraryEntry | null>(null);
  const load = useCallback(() => {
    invoke("list_smart_crates_library_cmd").then(
      (l) => (setCrates(l), setError(null)),
      (err: unknown) => setError(err instanceof Error ? err.message : String(err)),
    );
  }, []);
  useEffect(load, [load]);
  const remove = async (id: string) => {
    await invoke("delete_smart_crate_cmd", { id });
    if (open?.id === id) setOpen(null);
    load();
  };
  if (error) return <ErrorState message={error} onRetry={load} />;
  if (!crates) return <LoadingState label="Cargando crates…" />;
  return (
    <div data-testid="crates-view" className="crates-page">
      <div className="crates-head">
        <h2>Smart crates</h2>
        <Button variant="primary" icon="plus" data-testid="crate-new" onClick={() => setEditing({ ...EMPTY })}>
          Nuevo crate
        </Button>
      </div>
      {editing && (
        <Editor
          initial={editing}
          onCancel={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            load();
          }}
        />
      )}
      {crates.length === 0 ? (
        <EmptyState icon="sliders" title="Aún no tienes crates">
          Un crate reúne las pistas que cumplen un filtro: tempo, tonalidad, sonoridad, etiquetas…
        </EmptyState>
      ) : (
        <ul className="crate-list" data-testid="crate-list">
          {crates.map((c) => (
            <li key={c.id} data-testid="crate-row" data-id={c.id} data-count={c.trackCount}>
              <button type="button" className="crate-open" onClick={() => setOpen(c)}>
                <strong>{c.name}</strong> <span className="muted">{count(c.trackCount, "pista", "pistas")}</span>
              </button>
              <CratePlayButton crate={c} />
              <Button size="sm" icon="edit" onClick={() => setEditing(draftOf(c))}>
                Editar
              </Button>
              <Button size="sm" icon="trash" data-testid={`crate-delete-${c.id}`} onClick={() => void remove(c.id)}>
                Borrar
              </Button>
            </li>
          ))}
        </ul>
      )}
      {open && <CrateTracks key={open.id} crate={open} />}
      <Suggestions onKept={load} />
    </div>
  );
}
