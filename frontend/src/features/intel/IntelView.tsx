// Keeping the library lean: the report of stale, low-quality and suspicious tracks, and moving stale tracks
// (all of the report's, or the ones ticked) to a cold-storage folder. The tracks stay in the library; only
// their files move.
import { useState, type FormEvent } from "react";
import { invoke } from "../../shell/client";
import { useNotices } from "../../shared/notices";
import { Button, Card, FlaggedTable, TextInput } from "../../shared/ui";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { chooseFolder } from "../../shared/dialogs";
import { useBusyRun } from "../../shared/useBusyRun";
import type { ArchiveArgs, ArchiveResult, IntelReport } from "./api";
import "./intel.css";

export const DEFAULT_STALE_DAYS = 365;
export const DEFAULT_LIMIT = 50;

/** A whole number of at least 0 typed by the user, or null (the back-end refuses the others). */
export function wholeNumber(text: string): number | null {
  const t = text.trim();
  if (!/^\d{1,9}$/.test(t)) return null;
  return Number(t);
}

/** What the archive is asked: the ticked tracks when there are any, otherwise the report's stale list. */
export function archiveArgs(coldPath: string, staleDays: number, limit: number, ticked: string[]): ArchiveArgs {
  const args: ArchiveArgs = { coldPath: coldPath.trim(), staleDays, limit };
  if (ticked.length > 0) args.trackIds = ticked;
  return args;
}

export function archiveSummary(r: ArchiveResult): string {
  return `${r.archived} ${r.archived === 1 ? "archivada" : "archivadas"} · ${r.skipped} ${r.skipped === 1 ? "omitida" : "omitidas"}`;
}

export function IntelView({ onChanged }: { onChanged(): void }) {
  const notices = useNotices();
  const { busy, run } = useBusyRun();
  const [daysText, setDaysText] = useState(String(DEFAULT_STALE_DAYS));
  const [limitText, setLimitText] = useState(String(DEFAULT_LIMIT));
  const [report, setReport] = useState<IntelReport | null>(null);
  const [asked, setAsked] = useState<{ staleDays: number; limit: number }>({ staleDays: DEFAULT_STALE_DAYS, limit: DEFAULT_LIMIT });
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [coldPath, setColdPath] = useState("");
  const [confirm, setConfirm] = useState(false);
  const [archived, setArchived] = useState<ArchiveResult | null>(null);

  const analyse = (e?: FormEvent) => {
    e?.preventDefault();
    const staleDays = wholeNumber(daysText);
    const limit = wholeNumber(limitText);
    if (staleDays === null || limit === null) {
      notices.notify({ kind: "warning", title: "Los días y el límite deben ser números enteros." });
      return;
    }
    void run("No se pudo analizar la biblioteca", () => invoke("analyze_library_intel_cmd", { staleDays, limit }), (r) => {
      setAsked({ staleDays, limit });
      setReport(r);
      setTicked(new Set());
    });
  };

  const toggle = (id: string) =>
    setTicked((s) => {
      const next = new Set(s);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const archive = () =>
    void run(
      "No se pudo archivar",
      () => invoke("archive_stale_tracks_cmd", archiveArgs(coldPath, asked.staleDays, asked.limit, [...ticked])),
      (r) => {
        setConfirm(false);
        setArchived(r);
        notices.notify({ kind: r.errors.length > 0 ? "warning" : "success", title: "Archivo terminado", message: archiveSummary(r) });
        onChanged();
        return invoke("analyze_library_intel_cmd", asked).then(setReport, () => {});
      },
    );

  const pick = () =>
    void chooseFolder("Carpeta de cold storage").then(
      (p) => p && setColdPath(p),
      (err: unknown) => notices.reportError(err, "No se pudo abrir el selector de carpetas"),
    );

  const staleCount = ticked.size > 0 ? ticked.size : (report?.staleTracks.length ?? 0);
  return (
    <section className="intel-view" aria-label="Informe de la biblioteca">
      <Card title="Informe de la biblioteca" icon="chart">
        <form className="lib-inline-form" onSubmit={analyse} aria-label="Opciones del informe">
          <label className="intel-num">
            <span>Sin escuchar desde (días)</span>
            <TextInput inputMode="numeric" aria-label="Días sin escuchar" value={daysText} onChange={(e) => setDaysText(e.target.value)} />
          </label>
          <label className="intel-num">
            <span>Pistas por lista</span>
            <TextInput inputMode="numeric" aria-label="Pistas por lista" value={limitText} onChange={(e) => setLimitText(e.target.value)} />
          </label>
          <Button type="submit" variant="primary" icon="chart" busy={busy === "No se pudo analizar la biblioteca"}>
            Analizar
          </Button>
        </form>
        {report && (
          <>
            <p role="status" data-testid="intel-totals">
              {report.staleTotal} sin escuchar · {report.lowQualityTotal} de baja calidad · {report.suspiciousTotal} {report.suspiciousTotal === 1 ? "sospechosa" : "sospechosas"}
            </p>
            <h3>Sin escuchar</h3>
            {report.staleTracks.length === 0 ? (
              <p className="lib-empty">Ninguna.</p>
            ) : (
              <table className="lib-table" aria-label="Pistas sin escuchar" data-testid="intel-stale">
                <thead>
                  <tr>
                    <th scope="col" aria-label="Elegir" />
                    <th scope="col">Título</th>
                    <th scope="col">Artista</th>
                    <th scope="col">Última escucha</th>
                  </tr>
                </thead>
                <tbody>
                  {report.staleTracks.map((t) => (
                    <tr key={t.id} data-track-id={t.id}>
                      <td>
                        <input type="checkbox" aria-label={`Elegir ${t.title}`} checked={ticked.has(t.id)} onChange={() => toggle(t.id)} />
                      </td>
                      <td>{t.title}</td>
                      <td>{t.artist}</td>
                      <td>{t.lastPlayed === null ? "Nunca" : `hace ${t.daysSincePlay ?? "?"} días`}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
            <h3>Baja calidad</h3>
            {report.lowQualityTracks.length === 0 ? (
              <p className="lib-empty">Ninguna.</p>
            ) : (
              <table className="lib-table" aria-label="Pistas de baja calidad" data-testid="intel-low">
                <tbody>
                  {report.lowQualityTracks.map((t) => (
                    <tr key={t.id} data-track-id={t.id}>
                      <td>{t.title}</td>
                      <td>{t.artist}</td>
                      <td>{[t.format?.toUpperCase(), t.bitrate !== null ? `${t.bitrate} kbps` : null].filter(Boolean).join(" · ") || "—"}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
            <h3>Sospechosas</h3>
            {report.suspiciousTracks.length === 0 ? (
              <p className="lib-empty">Ninguna.</p>
            ) : (
              <FlaggedTable tracks={report.suspiciousTracks} label="Pistas sospechosas" testId="intel-suspicious" />
            )}
          </>
        )}
      </Card>
      <Card title="Cold storage" icon="lock">
        <p className="lib-faint">Mueve los archivos de las pistas sin escuchar a otra carpeta, ordenados por artista y álbum. Las pistas siguen en la biblioteca.</p>
        <div className="lib-inline-form">
          {/* Files move there: only a folder chosen in the dialog, never a typed path. */}
          <output aria-label="Carpeta de cold storage" data-testid="cold-path" className={coldPath ? undefined : "lib-faint"}>
            {coldPath || "Ninguna carpeta elegida"}
          </output>
          <Button onClick={pick}>Elegir carpeta…</Button>
          <Button
            variant="primary"
            disabled={!report || !coldPath.trim() || staleCount === 0 || busy !== null}
            onClick={() => setConfirm(true)}
          >
            {ticked.size > 0 ? `Archivar ${ticked.size} elegidas` : "Archivar las que no se escuchan"}
          </Button>
        </div>
        {archived && (
          <div role="status" data-testid="archive-result">
            <p>{archiveSummary(archived)}</p>
            {archived.errors.map((e) => (
              <p key={e} className="lib-warn">
                {e}
              </p>
            ))}
          </div>
        )}
      </Card>
      {confirm && (
        <ConfirmDialog
          title="¿Mover los archivos?"
          confirmLabel="Archivar"
          testId="confirm-archive"
          busy={busy === "No se pudo archivar"}
          onCancel={() => setConfirm(false)}
          onConfirm={archive}
        >
          <p>
            {staleCount} {staleCount === 1 ? "archivo se moverá" : "archivos se moverán"} a {coldPath.trim()}. Un archivo que ya exista en el destino no se
            sobrescribe.
          </p>
        </ConfirmDialog>
      )}
    </section>
  );
}
