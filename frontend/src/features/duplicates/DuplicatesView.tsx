// Acoustic duplicates: scan the library, look through the open groups (every copy with its format, bitrate,
// length and quality score, the suggested keeper marked), play a copy, keep one, dismiss a group or resolve
// them all by their keepers. Closing a group never deletes a track or a file.
import { useCallback, useEffect, useState } from "react";
import { invoke, listen } from "../../shell/client";
import { useNotices } from "../../shared/notices";
import { Badge, Button, Card, IconButton, LoadingState } from "../../shared/ui";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { formatTime, usePlayer } from "../player";
import { useBusyRun } from "../../shared/useBusyRun";
import { DUPLICATE_DETECTED, SENTINEL_SYNC_EVENT, type DuplicateGroup, type DuplicateScanReport, type DuplicateTrack, type SentinelSync } from "./api";
import "./duplicates.css";
import { count } from "../../shared/count";

const WALK_PAGE = 500;

export interface FingerprintRun {
  /** Tracks that had no fingerprint. */
  total: number;
  done: number;
  made: number;
}

/**
 * Gives every track without an acoustic fingerprint one, one track at a time (each run may take the external
 * programs' whole time limit), so that the scan has something to compare. A file that cannot be read stays
 * without one.
 */
export async function fingerprintMissing(onProgress: (r: FingerprintRun) => void): Promise<FingerprintRun> {
  const ids: string[] = [];
  for (let offset = 0; ; offset += WALK_PAGE) {
    const page = await invoke("get_tracks_page", { offset, limit: WALK_PAGE });
    for (const t of page.tracks) if (!t.acoustic_fingerprint && !t.file_missing) ids.push(t.id);
    if (offset + WALK_PAGE >= page.total || page.tracks.length === 0) break;
  }
  const run: FingerprintRun = { total: ids.length, done: 0, made: 0 };
  onProgress({ ...run });
  for (const id of ids) {
    if (await invoke("probe_track_acoustic_fingerprint_cmd", { trackId: id })) run.made++;
    run.done++;
    onProgress({ ...run });
  }
  return run;
}


export function scanSummary(r: DuplicateScanReport): string {
  return [
    count(r.processed, "huella revisada", "huellas revisadas"),
    count(r.duplicatesFound, "grupo encontrado", "grupos encontrados"),
    count(r.pendingGroups, "pendiente", "pendientes"),
  ].join(" · ");
}

/** "FLAC · 320 kbps", or "—" when neither is known. */
export function formatOf(t: Pick<DuplicateTrack, "format" | "bitrate">): string {
  return [t.format?.toUpperCase(), t.bitrate ? `${t.bitrate} kbps` : null].filter(Boolean).join(" · ") || "—";
}

export function similarityText(score: number): string {
  return `${(Math.max(0, Math.min(1, score)) * 100).toFixed(1).replace(".", ",")} %`;
}

export function DuplicatesView() {
  const notices = useNotices();
  const player = usePlayer();
  const { busy, run } = useBusyRun();
  const [groups, setGroups] = useState<DuplicateGroup[] | null>(null);
  const [report, setReport] = useState<DuplicateScanReport | null>(null);
  const [confirmAll, setConfirmAll] = useState(false);
  const [prints, setPrints] = useState<FingerprintRun | null>(null);
  const [fpcalc, setFpcalc] = useState(true);

  // Without fpcalc a fingerprint is the internal one, which the scan does not compare.
  useEffect(() => {
    let alive = true;
    invoke("fpcalc_available_cmd").then(
      (yes) => alive && setFpcalc(yes),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const reload = useCallback(() => {
    invoke("get_library_duplicates_cmd").then(setGroups, (err: unknown) => {
      setGroups([]);
      notices.reportError(err, "No se pudieron leer los duplicados");
    });
  }, [notices]);
  useEffect(reload, [reload]);

  // A copy found in the background (the file watcher's idle pass) opens or grows a group.
  useEffect(
    () =>
      listen<SentinelSync>(SENTINEL_SYNC_EVENT, (e) => {
        if (e?.kind !== DUPLICATE_DETECTED) return;
        notices.notify({ kind: "info", title: "Duplicado detectado", message: e.path || undefined });
        reload();
      }),
    [notices, reload],
  );

  const scan = () =>
    void run("No se pudo buscar duplicados", () => invoke("scan_library_duplicates_cmd"), (r) => {
      setReport(r);
      reload();
    });

  const fingerprint = () => void run("No se pudieron calcular las huellas", () => fingerprintMissing(setPrints), setPrints);

  const keep = (g: DuplicateGroup, t: DuplicateTrack) =>
    void run("No se pudo resolver el grupo", () => invoke("resolve_library_duplicate_cmd", { groupId: g.id, keepTrackId: t.id }), () => {
      notices.notify({ kind: "success", title: `Se conserva «${t.title}»`, message: "Las demás copias siguen en la biblioteca." });
      reload();
    });

  const dismiss = (g: DuplicateGroup) =>
    void run("No se pudo descartar el grupo", () => invoke("dismiss_library_duplicate_cmd", { groupId: g.id }), () => {
      notices.notify({ kind: "success", title: "Grupo descartado" });
      reload();
    });

  const resolveAll = () =>
    void run("No se pudieron resolver los duplicados", () => invoke("optimize_library_duplicates_cmd"), (r) => {
      setConfirmAll(false);
      notices.notify({ kind: "success", title: `${r.resolvedGroups} ${r.resolvedGroups === 1 ? "grupo resuelto" : "grupos resueltos"}` });
      reload();
    });

  const play = (t: DuplicateTrack) => 
    void run("No se pudo reproducir la copia", async () => {
      const track = await invoke("get_track", { id: t.id });
      if (!track) throw new Error("La pista ya no está en la biblioteca.");
      await player.play(track);
    });

  const scanning = busy === "No se pudo buscar duplicados";
  return (
    <section className="dup-view" aria-label="Duplicados">
      <Card
        title="Duplicados acústicos"
        icon="search"
        actions={
          <>
            <Button size="sm" icon="refresh" busy={scanning} disabled={busy !== null && !scanning} onClick={scan}>
              {scanning ? "Buscando…" : "Buscar duplicados"}
            </Button>
            <Button size="sm" icon="music" busy={busy === "No se pudieron calcular las huellas"} disabled={busy !== null} onClick={fingerprint}>
              Calcular huellas que faltan
            </Button>
            <Button size="sm" icon="check" disabled={!groups || groups.length === 0 || busy !== null} onClick={() => setConfirmAll(true)}>
              Resolver todos
            </Button>
          </>
        }
      >
        {!fpcalc && (
          <p className="lib-warn" role="alert" data-testid="fpcalc-missing">
            Falta fpcalc (Chromaprint): sin él las huellas no sirven para buscar duplicados.
          </p>
        )}
        {prints && (
          <p role="status" data-testid="fingerprint-run">
            {prints.done < prints.total
              ? `Huellas: ${prints.done} de ${prints.total}${busy === "No se pudieron calcular las huellas" ? "…" : " (interrumpido)"}`
              : `Huellas calculadas: ${prints.made} de ${prints.total}${prints.made < prints.total ? " (las demás no se pudieron leer)" : ""}`}
          </p>
        )}
        {scanning && <p role="status">Comparando las huellas de la biblioteca…</p>}
        {report && !scanning && (
          <p role="status" data-testid="duplicate-scan">
            {scanSummary(report)}
          </p>
        )}
        {groups === null ? (
          <LoadingState compact />
        ) : groups.length === 0 ? (
          <p className="lib-empty" data-testid="duplicates-empty">
            No hay grupos de duplicados abiertos.
          </p>
        ) : (
          <ul className="dup-groups" data-testid="duplicate-groups">
            {groups.map((g) => (
              <li key={g.id}>
                <GroupCard group={g} busy={busy !== null} onKeep={(t) => keep(g, t)} onDismiss={() => dismiss(g)} onPlay={play} />
              </li>
            ))}
          </ul>
        )}
      </Card>
      {confirmAll && groups && (
        <ConfirmDialog
          title="¿Resolver todos los grupos?"
          confirmLabel="Resolver todos"
          testId="confirm-resolve-duplicates"
          busy={busy === "No se pudieron resolver los duplicados"}
          onCancel={() => setConfirmAll(false)}
          onConfirm={resolveAll}
        >
          <p>
            Cada uno de los {groups.length} grupos se cierra conservando su copia sugerida. Ninguna pista ni ningún archivo se borra.
          </p>
        </ConfirmDialog>
      )}
    </section>
  );
}

function GroupCard({
  group,
  busy,
  onKeep,
  onDismiss,
  onPlay,
}: {
  group: DuplicateGroup;
  busy: boolean;
  onKeep(t: DuplicateTrack): void;
  onDismiss(): void;
  onPlay(t: DuplicateTrack): void;
}) {
  const gone = group.trackIds.length - group.tracks.length;
  return (
    <article className="dup-group" aria-label={`Grupo ${group.id}`} data-testid="duplicate-group" data-group-id={group.id}>
      <header className="dup-head">
        <strong>
          {count(group.trackIds.length, "copia", "copias")} · similitud {similarityText(group.similarityScore)}
        </strong>
        {gone > 0 && <span className="lib-faint">{gone} ya no están en la biblioteca</span>}
        <Button size="sm" variant="ghost" icon="x" disabled={busy} onClick={onDismiss}>
          Descartar
        </Button>
      </header>
      <table className="lib-table" aria-label={`Copias del grupo ${group.id}`}>
        <thead>
          <tr>
            <th scope="col">Título</th>
            <th scope="col">Artista</th>
            <th scope="col">Formato</th>
            <th scope="col">Duración</th>
            <th scope="col">Calidad</th>
            <th scope="col">Acciones</th>
          </tr>
        </thead>
        <tbody>
          {group.tracks.map((t) => (
            <tr key={t.id} data-track-id={t.id} className={t.isSuggestedKeeper ? "dup-keeper" : undefined}>
              <td>
                {t.title} {t.isSuggestedKeeper && <Badge tone="success">Sugerida</Badge>}
              </td>
              <td>{t.artist}</td>
              <td>{formatOf(t)}</td>
              <td>{formatTime(t.durationSecs)}</td>
              <td data-testid="duplicate-score">{t.qualityScore}</td>
              <td className="lib-row-actions">
                <IconButton icon="music" label={`Reproducir ${t.title}`} disabled={busy} onClick={() => onPlay(t)} />
                <Button size="sm" disabled={busy} onClick={() => onKeep(t)} aria-label={`Conservar ${t.title}`}>
                  Conservar
                </Button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </article>
  );
}
