// Repairs placeholder tags ("Track 01", an empty artist) by copying them from another library track with the
// same sound. The back-end takes a small batch per call; the view asks batch after batch and lists every
// repair.
import { useRef, useState } from "react";
import { invoke } from "../../shell/client";
import { Button, Card } from "../../shared/ui";
import { useBusyRun } from "../../shared/useBusyRun";
import type { AcousticRepair, AcousticScanReport } from "./api";

export const BATCH = 12;

/**
 * Whether another batch can change anything: a batch that took fewer tracks than asked reached the end of the
 * list, and one that repaired nothing would meet the same tracks again (they stay in the list until repaired).
 */
export function worthAnotherBatch(r: AcousticScanReport, limit = BATCH): boolean {
  return r.scanned >= limit && r.matched > 0;
}

export interface ScanProgress {
  batches: number;
  scanned: number;
  repairs: AcousticRepair[];
  /** The last batch left work that another one may do. */
  more: boolean;
}

export function MetadataScan({ onChanged }: { onChanged(): void }) {
  const { busy, run } = useBusyRun();
  const [progress, setProgress] = useState<ScanProgress | null>(null);
  // Later batches add to what the earlier ones found.
  const shown = useRef<ScanProgress | null>(null);
  const show = (p: ScanProgress) => {
    shown.current = p;
    setProgress(p);
  };

  const scan = (untilDone: boolean) =>
    void run(
      "No se pudieron reparar las etiquetas",
      async () => {
        let p: ScanProgress = shown.current ?? { batches: 0, scanned: 0, repairs: [], more: false };
        show(p);
        for (;;) {
          const r = await invoke("scan_acoustic_metadata_cmd", { limit: BATCH });
          p = { batches: p.batches + 1, scanned: p.scanned + r.scanned, repairs: [...p.repairs, ...r.repairs], more: worthAnotherBatch(r) };
          show(p);
          if (r.matched > 0) onChanged();
          if (!untilDone || !p.more) return p;
        }
      },
      show,
    );

  const running = busy !== null;
  return (
    <Card title="Reparar etiquetas por huella acústica" icon="edit">
      <p className="lib-faint">Las pistas con títulos de relleno toman las etiquetas de otra pista de la biblioteca que suena igual.</p>
      <div className="lib-toolbar">
        <Button icon="search" busy={running} onClick={() => scan(false)}>
          {progress ? "Siguiente lote" : "Revisar un lote"}
        </Button>
        <Button disabled={running} onClick={() => scan(true)}>
          Revisar hasta terminar
        </Button>
      </div>
      {progress && (
        <div role="status" data-testid="metadata-scan">
          <p>
            {progress.batches} {progress.batches === 1 ? "lote" : "lotes"} · {progress.scanned} {progress.scanned === 1 ? "revisada" : "revisadas"} · {progress.repairs.length}{" "}
            {progress.repairs.length === 1 ? "reparada" : "reparadas"}
            {running ? " · revisando…" : progress.more ? " · puede quedar más" : ""}
          </p>
          {progress.repairs.length > 0 && (
            <table className="lib-table" aria-label="Etiquetas reparadas" data-testid="metadata-repairs">
              <thead>
                <tr>
                  <th scope="col">Antes</th>
                  <th scope="col">Título</th>
                  <th scope="col">Artista</th>
                  <th scope="col">Álbum</th>
                </tr>
              </thead>
              <tbody>
                {progress.repairs.map((r, i) => (
                  <tr key={`${r.track_id}-${i}`} data-track-id={r.track_id}>
                    <td>{r.old_title}</td>
                    <td>{r.new_title}</td>
                    <td>{r.new_artist}</td>
                    <td>{r.new_album}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      )}
    </Card>
  );
}
