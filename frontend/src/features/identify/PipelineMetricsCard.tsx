// The music pipeline's own figures (identification, lyrics, fingerprints) for the settings page. They live in
// the running program only and start at zero with every start.
import { Fragment } from "react";
import { isCommandNotFound } from "../../shell/client";
import { describeError } from "../../shared/notices";
import { Button, Card, ErrorState, LoadingState } from "../../shared/ui";
import { useCommand } from "../../shared/useCommand";
import type { PipelineMetrics } from "./api";

const times = (n: number) => `${n} ${n === 1 ? "vez" : "veces"}`;
const rate = (v: number) => `${Math.round((Number.isFinite(v) ? v : 0) * 100)} %`;

/** The rows of the card: label and value. */
export function metricRows(m: PipelineMetrics): { label: string; value: string }[] {
  const rows = [
    { label: "Identificación", value: `última ${m.idMs} ms · media ${m.idAvgMs} ms · ${times(m.idCalls)} · ${rate(m.idCacheHitRate)} desde caché` },
    { label: "Letras", value: `última ${m.lyricsMs} ms · media ${m.lyricsAvgMs} ms · ${times(m.lyricsCalls)} · ${rate(m.lyricsCacheHitRate)} desde caché` },
    { label: "Huellas acústicas", value: `última ${m.fpCpuMs} ms · media ${m.fpAvgMs} ms · ${times(m.fpCalls)}` },
  ];
  const c = m.lastCalibrate;
  rows.push({
    label: "Última calibración de letras",
    value: c ? `${c.offsetMs > 0 ? "+" : ""}${c.offsetMs} ms (${c.source === "manual" ? "manual" : "automática"}) · ${new Date(c.atUnixMs).toLocaleString("es-ES")}` : "ninguna",
  });
  return rows;
}

export function PipelineMetricsCard() {
  const metrics = useCommand("get_music_pipeline_metrics_cmd");
  return (
    <Card
      title="Rendimiento del análisis musical"
      icon="chart"
      sectionId="pipeline-metrics"
      actions={
        <Button size="sm" icon="refresh" onClick={metrics.reload}>
          Actualizar
        </Button>
      }
    >
      {metrics.status === "loading" && <LoadingState compact />}
      {metrics.status === "error" &&
        (isCommandNotFound(metrics.error) ? (
          <p className="lib-faint">Esta versión no mide el análisis musical.</p>
        ) : (
          <ErrorState compact message={describeError(metrics.error)} onRetry={metrics.reload} />
        ))}
      {metrics.status === "ready" && (
        <dl className="info-grid" data-testid="pipeline-metrics">
          {metricRows(metrics.data).map((r) => (
            <Fragment key={r.label}>
              <dt>{r.label}</dt>
              <dd>{r.value}</dd>
            </Fragment>
          ))}
        </dl>
      )}
    </Card>
  );
}
