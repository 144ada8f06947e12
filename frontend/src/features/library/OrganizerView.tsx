// The organiser: the folder template, a preview of every move, and the real run (asked first).
import { useEffect, useState } from "react";
import { invoke } from "../../shell/client";
import { useNotices, type NoticeInput } from "../../shared/notices";
import { Button, Card, TextInput } from "../../shared/ui";
import type { OrganizePreview, OrganizeResult } from "./api";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { useBusyRun } from "../../shared/useBusyRun";
import { count } from "../../shared/count";

const SHOWN = 200;
const ACTIONS: Record<string, string> = {
  move: "Mover",
  already_ok: "Ya en su sitio",
  duplicate: "Duplicado",
  conflict: "Destino ocupado",
  skip_missing: "Sin archivo",
};

// What the real run tells the user. Files that were busy (being rewritten) are not "sin cambios": they
// still have to move, so the user is asked to run it again.
export function organizeResultNotice(r: OrganizeResult): NoticeInput {
  const counts = `${count(r.skipped_duplicates, "duplicado", "duplicados")} · ${r.skipped_other} sin cambios`;
  if (r.skipped_busy > 0)
    return {
      kind: "warning",
      title: count(r.moved, "archivo movido", "archivos movidos"),
      message: `${counts} · ${r.skipped_busy} en uso, sin mover: vuelve a organizar cuando terminen`,
    };
  return { kind: "success", title: count(r.moved, "archivo movido", "archivos movidos"), message: counts };
}

export function OrganizerView({ onChanged }: { onChanged(): void }) {
  const notices = useNotices();
  const [template, setTemplate] = useState("");
  const [preview, setPreview] = useState<OrganizePreview | null>(null);
  const { busy, run } = useBusyRun();
  const [confirm, setConfirm] = useState(false);

  useEffect(() => {
    invoke("get_organize_template").then(setTemplate, (err: unknown) => notices.reportError(err, "No se pudo leer la plantilla"));
  }, [notices]);

  return (
    <section className="lib-organizer" aria-label="Organizar archivos">
      <Card title="Plantilla" icon="layout">
        <p>
          Marcadores: {"{artist}"}, {"{album}"}, {"{title}"}, {"{track}"}, {"{year}"}, {"{genre}"}, {"{ext}"}. La barra «/» crea carpetas.
        </p>
        <div className="lib-inline-form">
          <TextInput aria-label="Plantilla de carpetas" value={template} onChange={(e) => setTemplate(e.target.value)} />
          <Button
            busy={busy === "No se pudo guardar la plantilla"}
            onClick={() =>
              void run("No se pudo guardar la plantilla", () => invoke("set_organize_template", { template }), (t) => {
                setTemplate(t);
                notices.notify({ kind: "success", title: "Plantilla guardada" });
              })
            }
          >
            Guardar
          </Button>
          <Button variant="primary" onClick={() => void run("No se pudo previsualizar", () => invoke("preview_organize_cmd", { template }), setPreview)}>
            Previsualizar
          </Button>
        </div>
      </Card>
      {preview && (
        <Card title="Vista previa" icon="chart">
          <p role="status" data-testid="organize-preview">
            {preview.would_move} se moverán · {preview.duplicates} duplicadas u ocupadas · {preview.already_organized} ya en su sitio · {preview.skipped} sin archivo
          </p>
          <div className="lib-toolbar">
            <Button variant="primary" disabled={preview.would_move === 0} onClick={() => setConfirm(true)}>
              Aplicar
            </Button>
          </div>
          <table className="lib-table" aria-label="Movimientos previstos">
            <thead>
              <tr>
                <th scope="col">Pista</th>
                <th scope="col">Acción</th>
                <th scope="col">Destino</th>
              </tr>
            </thead>
            <tbody>
              {preview.items.slice(0, SHOWN).map((it) => (
                <tr key={it.track_id}>
                  <td>
                    {it.title} <span className="lib-faint">{it.artist}</span>
                  </td>
                  <td>{it.reason ?? ACTIONS[it.action] ?? it.action}</td>
                  <td className="tp-path">{it.to_path}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {preview.items.length > SHOWN && <p className="lib-faint">Y {preview.items.length - SHOWN} más.</p>}
        </Card>
      )}
      {confirm && (
        <ConfirmDialog
          title="¿Mover los archivos?"
          confirmLabel="Mover"
          testId="confirm-organize"
          busy={busy === "No se pudo organizar"}
          onCancel={() => setConfirm(false)}
          onConfirm={() =>
            void run("No se pudo organizar", () => invoke("apply_organize_cmd", { template }), (r) => {
              setConfirm(false);
              setPreview(null);
              notices.notify(organizeResultNotice(r));
              onChanged();
            })
          }
        >
          <p>Los archivos se moverán dentro de la carpeta de música según la plantilla. Ningún archivo existente se sobrescribe.</p>
        </ConfirmDialog>
      )}
    </section>
  );
}
