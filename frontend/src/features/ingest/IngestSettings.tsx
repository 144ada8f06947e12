// The ingest's settings: per-link rules, the script run after each import, the check of the external
// programs, the discoveries list (export and import) and the audio upgrade of tracks that came from links.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { describeError, useNotices } from "../../shared/notices";
import { Button, Card, ErrorState, Field, LoadingState, Select, TextInput } from "../../shared/ui";
import { invoke } from "../../shell/client";
import type { IngestRule, RuntimeIntegrityReport, UpgradeableTrack } from "./api";
import { QUALITY_OPTIONS, newRule, readDiscoveries, tidyRules } from "./model";
import "./ingest.css";

export function IngestSettings() {
  return (
    <div className="ingest-settings" data-testid="ingest-settings">
      <RulesCard />
      <ScriptCard />
      <ToolsCard />
      <DiscoveriesCard />
      <UpgradeCard />
    </div>
  );
}

const TRI_OPTIONS = [
  { value: "", label: "Como se pida" },
  { value: "true", label: "Sí" },
  { value: "false", label: "No" },
];
const triValue = (v: boolean | null) => (v === null ? "" : String(v));
const triRead = (s: string): boolean | null => (s === "" ? null : s === "true");

function RulesCard() {
  const { notify } = useNotices();
  const [rules, setRules] = useState<IngestRule[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const load = useCallback(async () => {
    try {
      setRules(await invoke("get_ingest_rules_cmd"));
      setError(null);
    } catch (err) {
      setError(describeError(err));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const change = (i: number, patch: Partial<IngestRule>) => setRules((list) => list && list.map((r, k) => (k === i ? { ...r, ...patch } : r)));

  const save = async () => {
    if (!rules) return;
    const blank = rules.filter((r) => !r.urlContains.trim()).length;
    setSaving(true);
    try {
      await invoke("set_ingest_rules_cmd", { rules: tidyRules(rules) });
      await load();
      notify({
        kind: "success",
        title: "Reglas guardadas",
        message: blank > 0 ? `${blank} ${blank === 1 ? "regla sin texto no se guardó" : "reglas sin texto no se guardaron"}.` : undefined,
      });
    } catch (err) {
      setError(describeError(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Card title="Reglas de descarga" icon="sliders" sectionId="ingestion">
      <p className="lib-faint">Para los enlaces que contienen un texto: la calidad, la normalización, el análisis y el ecualizador que se usan. Se aplica la primera que coincide.</p>
      {!rules ? (
        error ? <ErrorState compact message={error} onRetry={() => void load()} /> : <LoadingState compact />
      ) : (
        <>
          {rules.length === 0 && <p className="lib-empty">No hay reglas.</p>}
          {rules.length > 0 && (
            <table className="lib-table ingest-rules" aria-label="Reglas de descarga" data-testid="ingest-rules">
              <thead>
                <tr>
                  <th scope="col">Nombre</th>
                  <th scope="col">Si el enlace contiene</th>
                  <th scope="col">Calidad</th>
                  <th scope="col">Normalizar</th>
                  <th scope="col">Analizar</th>
                  <th scope="col">Ecualizador</th>
                  <th scope="col" aria-label="Acciones" />
                </tr>
              </thead>
              <tbody>
                {rules.map((r, i) => (
                  <tr key={r.id} data-testid="ingest-rule">
                    <td>
                      <TextInput aria-label="Nombre de la regla" value={r.name} onChange={(e) => change(i, { name: e.target.value })} />
                    </td>
                    <td>
                      <TextInput aria-label="Texto del enlace" value={r.urlContains} onChange={(e) => change(i, { urlContains: e.target.value })} />
                    </td>
                    <td>
                      <Select
                        aria-label="Calidad de la regla"
                        value={r.ingestQuality ?? ""}
                        options={[{ value: "", label: "Como se pida" }, ...QUALITY_OPTIONS]}
                        onChange={(e) => change(i, { ingestQuality: e.target.value || null })}
                      />
                    </td>
                    <td>
                      <Select aria-label="Normalizar con la regla" value={triValue(r.normalizeOnIngest)} options={TRI_OPTIONS} onChange={(e) => change(i, { normalizeOnIngest: triRead(e.target.value) })} />
                    </td>
                    <td>
                      <Select aria-label="Analizar con la regla" value={triValue(r.analyzeOnIngest)} options={TRI_OPTIONS} onChange={(e) => change(i, { analyzeOnIngest: triRead(e.target.value) })} />
                    </td>
                    <td>
                      <TextInput aria-label="Ecualizador de la regla" placeholder="—" value={r.eqPreset ?? ""} onChange={(e) => change(i, { eqPreset: e.target.value })} />
                    </td>
                    <td>
                      <Button size="sm" variant="ghost" icon="trash" aria-label={`Quitar la regla ${r.name || i + 1}`} onClick={() => setRules(rules.filter((_, k) => k !== i))} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <div className="card-foot">
            <Button icon="plus" onClick={() => setRules([...rules, newRule()])} data-testid="ingest-rule-add">
              Añadir regla
            </Button>
            <Button variant="primary" busy={saving} onClick={() => void save()} data-testid="ingest-rules-save">
              Guardar reglas
            </Button>
          </div>
          {error && (
            <p className="lib-warn" role="alert">
              {error}
            </p>
          )}
        </>
      )}
    </Card>
  );
}

function ScriptCard() {
  const { notify } = useNotices();
  const id = useId();
  const [script, setScript] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  useEffect(() => {
    invoke("get_post_ingest_script_cmd").then(
      (s) => setScript(s ?? ""),
      (err: unknown) => setError(describeError(err)),
    );
  }, []);

  const save = async (value: string | null) => {
    setBusy(value === null ? "clear" : "save");
    setError(null);
    try {
      await invoke("set_post_ingest_script_cmd", { script: value });
      setScript(value ?? "");
      notify({ kind: "success", title: value === null ? "Script quitado" : "Script guardado" });
    } catch (err) {
      setError(describeError(err));
    } finally {
      setBusy(null);
    }
  };

  // The program runs after every download: it comes from the open dialog only, never from a typed path.
  const choose = async () => {
    try {
      const picked = await invoke("plugin:dialog|open", { options: { title: "Script tras cada descarga" } });
      const chosen = Array.isArray(picked) ? picked[0] : picked;
      if (chosen) await save(chosen);
    } catch (err) {
      setError(describeError(err));
    }
  };

  return (
    <Card title="Script tras cada descarga" icon="plug">
      <Field label="Programa" hint="Se ejecuta con la ruta del archivo de audio como único argumento." htmlFor={id}>
        <span className="inline-controls">
          <output id={id} data-testid="ingest-script" className={script ? undefined : "lib-faint"}>
            {script === null ? "" : script || "Ningún programa elegido"}
          </output>
          <Button busy={busy === "save"} disabled={busy !== null || script === null} onClick={() => void choose()} data-testid="ingest-script-save">
            Elegir programa…
          </Button>
          <Button variant="ghost" busy={busy === "clear"} disabled={busy !== null} onClick={() => void save(null)} data-testid="ingest-script-clear">
            Quitar
          </Button>
        </span>
      </Field>
      {error && (
        <p className="lib-warn" role="alert" data-testid="ingest-script-error">
          {error}
        </p>
      )}
    </Card>
  );
}

function ToolsCard() {
  const [report, setReport] = useState<RuntimeIntegrityReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      setReport(await invoke("verify_runtime_integrity_cmd"));
    } catch (err) {
      setError(describeError(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card
      title="Programas de descarga"
      icon="shield"
      actions={
        <Button size="sm" icon="check" busy={busy} onClick={() => void run()} data-testid="ingest-tools-check">
          Comprobar
        </Button>
      }
    >
      <p className="lib-faint">yt-dlp, ffmpeg y la base de datos.</p>
      {report && (
        <div role="status" data-testid="ingest-tools-report" data-healthy={report.healthy}>
          {report.healthy ? <p>Todo en orden.</p> : <p className="lib-warn">Hay problemas:</p>}
          {report.problems.length > 0 && (
            <ul>
              {report.problems.map((p, i) => (
                <li key={i}>{p}</li>
              ))}
            </ul>
          )}
        </div>
      )}
      {error && (
        <p className="lib-warn" role="alert">
          {error}
        </p>
      )}
    </Card>
  );
}

function DiscoveriesCard() {
  const { notify } = useNotices();
  const file = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<{ text: string; failed: boolean } | null>(null);

  const exportPack = async () => {
    setBusy("export");
    try {
      const pack = await invoke("export_discoveries_cmd");
      const blob = new Blob([JSON.stringify(pack, null, 2)], { type: "application/json" });
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = `vornix-descubrimientos-${pack.exportedAt.slice(0, 10)}.json`;
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 0);
      setOutcome({ text: `${pack.entries.length} ${pack.entries.length === 1 ? "descubrimiento exportado" : "descubrimientos exportados"}`, failed: false });
    } catch (err) {
      setOutcome({ text: describeError(err), failed: true });
    } finally {
      setBusy(null);
    }
  };

  const importFile = async (f: File) => {
    const read = readDiscoveries(await fileText(f));
    if ("error" in read) return setOutcome({ text: read.error, failed: true });
    setBusy("import");
    try {
      const r = await invoke("import_discoveries_cmd", { pack: read.pack });
      setOutcome({ text: `${r.queued} en cola · ${r.skipped} ya estaban`, failed: false });
      if (r.queued > 0) notify({ kind: "success", title: "Descubrimientos en cola" });
    } catch (err) {
      setOutcome({ text: describeError(err), failed: true });
    } finally {
      setBusy(null);
    }
  };

  return (
    <Card title="Descubrimientos" icon="music">
      <p className="lib-faint">Las pistas que has descargado, en un archivo que otro Vornix puede importar.</p>
      <div className="card-foot">
        <Button icon="download" busy={busy === "export"} disabled={busy !== null} onClick={() => void exportPack()} data-testid="discoveries-export">
          Exportar
        </Button>
        <Button icon="plus" busy={busy === "import"} disabled={busy !== null} onClick={() => file.current?.click()} data-testid="discoveries-import">
          Importar…
        </Button>
        <input
          ref={file}
          type="file"
          accept="application/json,.json"
          hidden
          data-testid="discoveries-file"
          onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = "";
            if (f) void importFile(f);
          }}
        />
      </div>
      {outcome && (
        <p className={outcome.failed ? "lib-warn" : undefined} role="status" data-testid="discoveries-outcome">
          {outcome.text}
        </p>
      )}
    </Card>
  );
}

/** The file's text (FileReader: also where Blob.text is missing). */
function fileText(f: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result ?? ""));
    r.onerror = () => reject(r.error ?? new Error("No se pudo leer el archivo."));
    r.readAsText(f);
  });
}

function UpgradeCard() {
  const { notify } = useNotices();
  const [tracks, setTracks] = useState<UpgradeableTrack[] | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<{ text: string; failed: boolean } | null>(null);

  const preview = async () => {
    setBusy("preview");
    setOutcome(null);
    try {
      setTracks(await invoke("preview_library_audio_upgrade_cmd"));
    } catch (err) {
      setOutcome({ text: describeError(err), failed: true });
    } finally {
      setBusy(null);
    }
  };

  const start = async () => {
    setBusy("start");
    try {
      const r = await invoke("start_library_audio_upgrade_cmd");
      setOutcome({ text: `${r.queued} ${r.queued === 1 ? "pista en cola" : "pistas en cola"} a calidad máxima`, failed: false });
      setTracks(null);
      if (r.queued > 0) notify({ kind: "success", title: "Mejora de audio en marcha" });
    } catch (err) {
      setOutcome({ text: describeError(err), failed: true });
    } finally {
      setBusy(null);
    }
  };

  return (
    <Card title="Mejorar el audio" icon="volume">
      <p className="lib-faint">Vuelve a descargar a calidad máxima las pistas que llegaron de un enlace con poca calidad.</p>
      <div className="card-foot">
        <Button busy={busy === "preview"} disabled={busy !== null} onClick={() => void preview()} data-testid="upgrade-preview">
          Ver cuáles
        </Button>
        {tracks && tracks.length > 0 && (
          <Button variant="primary" busy={busy === "start"} disabled={busy !== null} onClick={() => void start()} data-testid="upgrade-start">
            Mejorar {tracks.length} {tracks.length === 1 ? "pista" : "pistas"}
          </Button>
        )}
      </div>
      {tracks && (
        <div data-testid="upgrade-list">
          {tracks.length === 0 ? (
            <p className="lib-empty">Ninguna pista necesita mejora.</p>
          ) : (
            <ul>
              {tracks.map((t) => (
                <li key={t.id}>
                  {t.title} · {t.artist}
                  {t.codec && <span className="lib-faint"> ({t.codec}{t.bitrateKbps ? `, ${t.bitrateKbps} kbps` : ""})</span>}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {outcome && (
        <p className={outcome.failed ? "lib-warn" : undefined} role="status" data-testid="upgrade-outcome">
          {outcome.text}
        </p>
      )}
    </Card>
  );
}
