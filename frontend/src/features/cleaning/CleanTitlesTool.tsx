// A library tool that tidies every title and artist at once: it says so, asks first, and reports the counts.
import { useState } from "react";
import { invoke } from "../../shell/client";
import { describeError, useNotices } from "../../shared/notices";
import { Button, Card, Switch } from "../../shared/ui";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import type { CleanMetadataResult } from "./api";

export function CleanTitlesTool({ onChanged }: { onChanged(): void }) {
  const notices = useNotices();
  const [titleCase, setTitleCase] = useState(true);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<CleanMetadataResult | null>(null);
  const [error, setError] = useState<string | null>(null);

  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await invoke("batch_clean_metadata_cmd", { titleCase });
      setResult(r);
      notices.notify({ kind: "success", title: r.tracksUpdated === 0 ? "No había nada que limpiar" : "Títulos y artistas limpiados" });
      if (r.tracksUpdated > 0) onChanged();
    } catch (err) {
      setError(describeError(err));
    } finally {
      setBusy(false);
      setAsking(false);
    }
  };

  return (
    <section className="lib-clean" aria-label="Limpiar títulos y artistas" data-testid="clean-titles">
      <Card title="Limpiar títulos y artistas" icon="edit">
        <p>
          Esta herramienta reescribe el título y el artista de <strong>todas las pistas</strong> de la biblioteca: quita las etiquetas entre
          corchetes, los comentarios entre paréntesis como «(official video)» o «(lyric video)» y los espacios de más. Las pistas de TikTok no se
          tocan y un texto que quedaría vacío se conserva. El cambio se guarda en la biblioteca y no se puede deshacer.
        </p>
        <Switch
          label="Poner en mayúscula la primera letra de cada palabra"
          checked={titleCase}
          onChange={setTitleCase}
          testId="clean-title-case"
        />
        <div className="lib-toolbar">
          <Button variant="primary" icon="edit" busy={busy} onClick={() => setAsking(true)} data-testid="clean-start">
            Limpiar títulos…
          </Button>
        </div>
        {error && (
          <p className="lib-warn" role="alert" data-testid="clean-error">
            {error}
          </p>
        )}
        {result && (
          <dl className="lib-report" aria-label="Resultado de la limpieza" data-testid="clean-result">
            <dt>Pistas actualizadas</dt>
            <dd data-testid="clean-tracks-updated">{result.tracksUpdated.toLocaleString("es-ES")}</dd>
            <dt>Títulos limpiados</dt>
            <dd data-testid="clean-titles-cleaned">{result.titlesCleaned.toLocaleString("es-ES")}</dd>
            <dt>Artistas limpiados</dt>
            <dd data-testid="clean-artists-cleaned">{result.artistsCleaned.toLocaleString("es-ES")}</dd>
          </dl>
        )}
      </Card>
      {asking && (
        <ConfirmDialog
          title="¿Limpiar todos los títulos y artistas?"
          confirmLabel="Limpiar"
          testId="confirm-clean-titles"
          busy={busy}
          onCancel={() => setAsking(false)}
          onConfirm={() => void run()}
        >
          <p>
            Se reescribirán el título y el artista de todas las pistas de la biblioteca
            {titleCase ? ", con mayúscula al principio de cada palabra" : ", sin cambiar mayúsculas y minúsculas"}. No se puede deshacer.
          </p>
        </ConfirmDialog>
      )}
    </section>
  );
}
