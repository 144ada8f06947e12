// The library's health: the report, check (and repair), library repair, relink to a moved music folder, the
// missing, damaged and suspicious lists and the loudness scan.
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../../shell/client";
import { useNotices } from "../../shared/notices";
import { Badge, Button, Card, FlaggedTable, LoadingState } from "../../shared/ui";
import { chooseFolder, type CheckReport, type FlaggedTrack, type HealthReport, type LoudnessScanResult, type Track } from "./api";
import { TrackList } from "./TrackList";
import { useBusyRun } from "../../shared/useBusyRun";
import { count } from "../../shared/count";

const LIST_LIMIT = 200;
// The newest lossless files examined per suspicious-audio scan; each one is decoded in full.
export const SUSPICIOUS_SCAN_LIMIT = 30;
const MISSING_PAGE = 500;

/** Walks the library pages for tracks whose file is missing, up to `limit` of them. */
export async function findMissingTracks(limit: number, onPage?: (seen: number, total: number) => void): Promise<Track[]> {
  const found: Track[] = [];
  for (let offset = 0; ; offset += MISSING_PAGE) {
    const page = await invoke("get_tracks_page", { offset, limit: MISSING_PAGE });
    found.push(...page.tracks.filter((t) => t.file_missing));
    onPage?.(Math.min(offset + MISSING_PAGE, page.total), page.total);
    if (found.length >= limit || offset + MISSING_PAGE >= page.total || page.tracks.length === 0) return found.slice(0, limit);
  }
}

type ListKind = "missing" | "corrupt" | "suspicious";

export function HealthView({ onChanged, onSelectTrack }: { onChanged(): void; onSelectTrack(t: Track): void }) {
  const notices = useNotices();
  const [report, setReport] = useState<HealthReport | null>(null);
  const [check, setCheck] = useState<CheckReport | null>(null);
  const { busy, run } = useBusyRun();
  const [list, setList] = useState<{ kind: ListKind; tracks: Track[] } | null>(null);
  const [scan, setScan] = useState<LoudnessScanResult | null>(null);
  const [walk, setWalk] = useState<string | null>(null);
  const [flagged, setFlagged] = useState<FlaggedTrack[] | null>(null);

  const reload = useCallback(() => {
    invoke("get_library_health").then(setReport, (err: unknown) => notices.reportError(err, "No se pudo leer el estado de la biblioteca"));
  }, [notices]);
  useEffect(reload, [reload]);

  const relink = (root: string) =>
    void run("No se pudo volver a enlazar", () => invoke("relink_library_root", { newRoot: root }), (r) => {
      notices.notify({ kind: "success", title: count(r.relinked, "pista enlazada", "pistas enlazadas"), message: `${r.still_missing} ${r.still_missing === 1 ? "sigue" : "siguen"} sin aparecer · ${r.new_root}` });
      reload();
      onChanged();
    });

  const showList = (kind: ListKind) => {
    const load =
      kind === "corrupt"
        ? () => invoke("get_corrupt_tracks_cmd", { limit: LIST_LIMIT })
        : kind === "suspicious"
          ? () => invoke("get_suspicious_tracks_cmd", { limit: LIST_LIMIT })
          : () => findMissingTracks(LIST_LIMIT, (seen, total) => setWalk(`Revisadas ${seen} de ${total}`));
    void run("No se pudo cargar la lista", load, (tracks) => {
      setWalk(null);
      setList({ kind, tracks });
    });
  };

  // One call handles a bounded batch; the scan goes on while candidates remain and the last batch did something.
  const loudness = () =>
    void run(
      "No se pudo analizar el volumen",
      async () => {
        let total: LoudnessScanResult = { scanned: 0, analyzed: 0, skipped: 0, remaining: 0, onlyInLibrary: [] };
        for (;;) {
          const r = await invoke("scan_library_loudness_cmd", { limit: 40 });
          total = {
            scanned: total.scanned + r.scanned,
            analyzed: total.analyzed + r.analyzed,
            skipped: total.skipped + r.skipped,
            remaining: r.remaining,
            onlyInLibrary: [...total.onlyInLibrary, ...(r.onlyInLibrary ?? [])],
          };
          setScan(total);
          if (r.remaining === 0 || r.scanned === 0) return total;
        }
      },
      (r) => {
        setScan(r);
        reload();
      },
    );

  const suspicious = () =>
    void run("No se pudo buscar conversiones sospechosas", () => invoke("scan_suspicious_audio_cmd", { limit: SUSPICIOUS_SCAN_LIMIT }), (list) => {
      setFlagged(list);
      onChanged();
    });

  const titles: Record<ListKind, string> = { missing: "Pistas sin archivo", corrupt: "Pistas dañadas", suspicious: "Pistas sospechosas" };
  return (
    <section className="lib-health" aria-label="Salud de la biblioteca">
      <Card title="Estado" icon="shield" actions={<Button size="sm" icon="refresh" onClick={reload}>Actualizar</Button>}>
        {!report ? (
          <LoadingState compact />
        ) : (
          <dl className="lib-report" data-testid="health-report">
            <dt>Carpeta de música</dt>
            <dd>
              {report.configured_root} {!report.root_exists && <Badge tone="danger">No existe</Badge>}
            </dd>
            <dt>Pistas</dt>
            <dd>
              {report.accessible_tracks} accesibles de {report.total_tracks}
            </dd>
            <dt>Sin archivo</dt>
            <dd data-testid="health-missing">{report.missing_tracks}</dd>
            <dt>Sin portada · sin género · sin BPM</dt>
            <dd>
              {report.missing_covers} · {report.missing_genre} · {report.missing_bpm}
            </dd>
            <dt>Sin volumen medido</dt>
            <dd>{report.missing_loudness}</dd>
            <dt>Dañadas</dt>
            <dd>{report.audio_corrupt}</dd>
          </dl>
        )}
        {report?.needs_relink && <p className="lib-warn">Parece que la carpeta de música se ha movido: vuelve a enlazarla.</p>}
      </Card>
      <Card title="Comprobar y reparar" icon="check">
        <div className="lib-toolbar">
          <Button busy={busy === "No se pudo comprobar"} onClick={() => void run("No se pudo comprobar", () => invoke("vornix_check_db_cmd", { fix: false }), setCheck)}>
            Comprobar
          </Button>
          <Button
            onClick={() =>
              void run("No se pudo reparar la base de datos", () => invoke("vornix_check_db_cmd", { fix: true }), (r) => {
                setCheck(r);
                reload();
              })
            }
          >
            Comprobar y reparar
          </Button>
          <Button
            onClick={() =>
              void run("No se pudo reparar la biblioteca", () => invoke("repair_library_cmd"), (r) => {
                notices.notify({
                  kind: "success",
                  title: "Biblioteca reparada",
                  message: `${count(r.covers_updated, "portada", "portadas")} · ${count(r.genres_updated, "género", "géneros")} · ${r.bpm_updated} BPM · ${count(r.files_restored, "archivo recuperado", "archivos recuperados")} · ${r.files_still_missing} ${r.files_still_missing === 1 ? "sigue" : "siguen"} sin aparecer`,
                });
                reload();
                onChanged();
              })
            }
          >
            Reparar biblioteca
          </Button>
        </div>
        {check && (
          <div role="status" data-testid="check-report">
            {check.ok ? "La base de datos está bien." : "Se encontraron problemas."} Archivos que faltan: {check.issues_remaining.missing_files}.
            {check.warnings.map((w) => (
              <p key={w} className="lib-warn">
                {w}
              </p>
            ))}
          </div>
        )}
      </Card>
      <Card title="Volver a enlazar" icon="refresh">
        <div className="lib-toolbar">
          <Button
            onClick={() =>
              void chooseFolder("Nueva carpeta de música").then(
                (root) => root && relink(root),
                (err: unknown) => notices.reportError(err, "No se pudo abrir el selector de carpetas"),
              )
            }
          >
            Elegir la nueva carpeta…
          </Button>
        </div>
      </Card>
      <Card title="Listas" icon="alert">
        <div className="lib-toolbar">
          <Button onClick={() => showList("missing")}>Sin archivo</Button>
          <Button onClick={() => showList("corrupt")}>Dañadas</Button>
          <Button onClick={() => showList("suspicious")}>Sospechosas</Button>
          <Button busy={busy === "No se pudo analizar el volumen"} onClick={loudness}>
            Analizar volumen
          </Button>
          <Button busy={busy === "No se pudo buscar conversiones sospechosas"} onClick={suspicious}>
            Buscar conversiones sospechosas
          </Button>
        </div>
        {walk && <p role="status">{walk}</p>}
        {scan && (
          <div role="status" data-testid="loudness-scan">
            <p>
              Volumen: {count(scan.analyzed, "analizada", "analizadas")}, {count(scan.skipped, "omitida", "omitidas")},{" "}
              {count(scan.remaining, "pendiente", "pendientes")}.
            </p>
            {scan.onlyInLibrary.length > 0 && (
              <ul data-testid="loudness-only-in-library">
                {scan.onlyInLibrary.map((line) => (
                  <li key={line}>{line}</li>
                ))}
              </ul>
            )}
          </div>
        )}
        {flagged && (
          <div role="status" data-testid="suspicious-scan">
            {flagged.length === 0 ? (
              <p>Ningún archivo sin pérdida parece convertido de uno con pérdida.</p>
            ) : (
              <FlaggedTable tracks={flagged} label="Conversiones sospechosas" />
            )}
          </div>
        )}
        {list && (
          <div aria-label={titles[list.kind]} role="region">
            <h3>{titles[list.kind]}</h3>
            <TrackList numbering="place" tracks={list.tracks} label={titles[list.kind]} testId={`health-list-${list.kind}`} onSelect={onSelectTrack} />
          </div>
        )}
      </Card>
    </section>
  );
}
