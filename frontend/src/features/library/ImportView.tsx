// Importing a folder (chosen in the dialog or typed) or chosen files with its progress, then a summary; rescanning
// the library; where imported music goes.
import { useEffect, useState, type FormEvent } from "react";
import { invoke, listen } from "../../shell/client";
import { useNotices } from "../../shared/notices";
import { Button, Card, TextInput } from "../../shared/ui";
import { chooseAudioFiles, chooseFolder, IMPORT_PROGRESS_EVENT, type ImportProgress, type ImportSummary } from "./api";
import { count } from "../../shared/count";

const PHASES: Record<string, string> = {
  scanning: "Buscando archivos",
  probing: "Leyendo archivos",
  importing: "Guardando en la biblioteca",
  done: "Terminado",
  error: "Error",
};

const FAILURES: Record<string, string> = {
  importar: "No se pudo importar la carpeta",
  archivos: "No se pudieron importar los archivos",
  reexaminar: "No se pudo reexaminar la biblioteca",
};

export function phaseLabel(phase: string): string {
  return PHASES[phase] ?? phase;
}

/** Where imported and organised music goes: the music folder, chosen in the dialog or typed. */
export function MusicRootField() {
  const notices = useNotices();
  const [root, setRoot] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    invoke("get_music_root").then(
      (r) => {
        if (!live) return;
        setRoot(r);
        setDraft(r);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const save = async (path: string) => {
    const p = path.trim();
    if (!p) return;
    setSaving(true);
    try {
      const kept = await invoke("set_music_root", { newRoot: p });
      setRoot(kept);
      setDraft(kept);
      notices.notify({ kind: "success", title: "Carpeta de música cambiada" });
    } catch (err) {
      notices.reportError(err, "No se pudo cambiar la carpeta de música");
    } finally {
      setSaving(false);
    }
  };

  const pick = async () => {
    try {
      const chosen = await chooseFolder("Carpeta de música");
      if (chosen) {
        setDraft(chosen);
        await save(chosen);
      }
    } catch (err) {
      notices.reportError(err, "No se pudo abrir el selector de carpetas");
    }
  };

  return (
    <Card title="Carpeta de música" icon="music">
      <p>Donde se guarda la música importada y organizada.</p>
      <form
        className="lib-inline-form"
        aria-label="Carpeta de música"
        onSubmit={(e) => {
          e.preventDefault();
          void save(draft);
        }}
      >
        <TextInput aria-label="Carpeta donde Vornix guarda la música" value={draft} onChange={(e) => setDraft(e.target.value)} />
        <Button onClick={() => void pick()} disabled={saving}>
          Elegir…
        </Button>
        <Button type="submit" disabled={saving || !draft.trim() || draft.trim() === root}>
          Guardar
        </Button>
      </form>
    </Card>
  );
}

export function ImportView({ onImported }: { onImported(): void }) {
  const notices = useNotices();
  const [folder, setFolder] = useState("");
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [summary, setSummary] = useState<{ what: string; result: ImportSummary } | null>(null);
  const [running, setRunning] = useState<string | null>(null);

  useEffect(() => listen<ImportProgress>(IMPORT_PROGRESS_EVENT, setProgress), []);

  const run = async (what: string, job: () => Promise<ImportSummary>) => {
    setRunning(what);
    setSummary(null);
    setProgress(null);
    try {
      const result = await job();
      setSummary({ what, result });
      onImported();
    } catch (err) {
      notices.reportError(err, FAILURES[what] ?? "No se pudo importar");
    } finally {
      setRunning(null);
    }
  };

  // A typed folder is the user's choice as a pick is; the back-end holds it to the same rule.
  const importFolder = (path: string, typed: boolean) => {
    const p = path.trim();
    if (p) void run("importar", () => invoke("import_folder_cmd", typed ? { folderPath: p, typed } : { folderPath: p }));
  };

  const pick = async () => {
    try {
      const chosen = await chooseFolder("Importar carpeta");
      if (chosen) {
        setFolder(chosen);
        importFolder(chosen, false);
      }
    } catch (err) {
      notices.reportError(err, "No se pudo abrir el selector de carpetas");
    }
  };

  const pickFiles = async () => {
    try {
      const chosen = await chooseAudioFiles("Importar archivos");
      if (chosen.length > 0) void run("archivos", () => invoke("import_audio_files_cmd", { paths: chosen }));
    } catch (err) {
      notices.reportError(err, "No se pudo abrir el selector de archivos");
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    importFolder(folder, true);
  };

  const pct = progress && progress.total > 0 ? Math.min(100, Math.round((progress.done / progress.total) * 100)) : null;
  return (
    <section className="lib-import" aria-label="Importar">
      <Card title="Importar música" icon="plus">
        <div className="lib-toolbar">
          <Button variant="primary" icon="plus" onClick={() => void pick()} disabled={!!running}>
            Elegir carpeta…
          </Button>
          <Button icon="plus" onClick={() => void pickFiles()} disabled={!!running}>
            Importar archivos…
          </Button>
        </div>
        <form onSubmit={submit} className="lib-inline-form" aria-label="Importar por ruta">
          <TextInput placeholder="/ruta/a/la/carpeta" aria-label="Ruta de la carpeta" value={folder} onChange={(e) => setFolder(e.target.value)} />
          <Button type="submit" disabled={!!running || !folder.trim()}>
            Importar
          </Button>
        </form>
      </Card>
      <MusicRootField />
      <Card title="Reexaminar la biblioteca" icon="refresh">
        <p>Vuelve a leer la carpeta de música: añade lo nuevo y quita las pistas cuyos archivos ya no existen.</p>
        <Button icon="refresh" onClick={() => void run("reexaminar", () => invoke("scan_library_cmd"))} disabled={!!running}>
          Reexaminar
        </Button>
      </Card>
      {running && (
        <div className="lib-progress" data-testid="import-progress">
          <span role="status">{progress ? `${phaseLabel(progress.phase)}: ${progress.done} de ${progress.total}` : "Empezando…"}</span>
          <div
            role="progressbar"
            aria-label="Progreso de la importación"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={pct ?? undefined}
            className="lib-bar"
          >
            <div className="lib-bar-fill" style={{ width: `${pct ?? 0}%` }} />
          </div>
        </div>
      )}
      {summary && (
        <div className="lib-summary" role="status" data-testid="import-summary">
          <strong>{summary.what === "reexaminar" ? "Biblioteca reexaminada" : "Importación terminada"}</strong>
          <span>
            {count(summary.result.added, "añadida", "añadidas")} · {count(summary.result.updated, "actualizada", "actualizadas")} ·{" "}
            {count(summary.result.removed, "quitada", "quitadas")} · {count(summary.result.skipped, "omitida", "omitidas")}
          </span>
          {summary.result.skippedFiles && summary.result.skippedFiles.length > 0 && (
            <ul className="lib-skipped" aria-label="Archivos omitidos">
              {summary.result.skippedFiles.map((f) => (
                <li key={f.path}>
                  {f.path} — {f.reason}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </section>
  );
}
