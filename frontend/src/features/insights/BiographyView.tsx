// The music biography: the last 24 months as bars of hours with their top artist and genre, the anchor
// moments as a timeline with their narratives, and the rhythm shift as a signed arrow. Reloads when the
// back-end says the insights were recomputed.
import { useEffect, useState } from "react";
import { invoke, listen } from "../../shell/client";
import { Button, EmptyState, ErrorState, LoadingState } from "../../shared/ui";
import { INSIGHTS_UPDATED, hoursText, monthLabel, type MusicBiography } from "./api";
import { BarChart } from "./charts";
import "./insights.css";

type State = { kind: "loading" } | { kind: "error"; message: string } | { kind: "ready"; bio: MusicBiography };

export function rhythmText(pct: number): string {
  const sign = pct > 0 ? "+" : pct < 0 ? "−" : "±";
  return `${sign}${Math.abs(pct).toFixed(1).replace(".", ",")} %`;
}

export function BiographyView() {
  const [state, setState] = useState<State>({ kind: "loading" });
  const [busy, setBusy] = useState(false);

  const load = (command: "get_music_biography_cmd" | "refresh_music_biography_cmd") =>
    invoke(command).then(
      (bio) => setState({ kind: "ready", bio }),
      (err: unknown) => setState({ kind: "error", message: err instanceof Error ? err.message : String(err) }),
    );

  useEffect(() => {
    void load("get_music_biography_cmd");
    return listen(INSIGHTS_UPDATED, () => void load("get_music_biography_cmd"));
  }, []);

  const refresh = async () => {
    setBusy(true);
    await load("refresh_music_biography_cmd");
    setBusy(false);
  };

  if (state.kind === "loading") return <LoadingState label="Leyendo tu biografía musical…" />;
  if (state.kind === "error") return <ErrorState message={state.message} onRetry={() => void load("get_music_biography_cmd")} />;
  const { bio } = state;
  const header = (
    <div className="insights-head">
      <h2>Biografía musical</h2>
      <Button data-testid="biography-refresh" icon="refresh" busy={busy} onClick={() => void refresh()}>
        Actualizar
      </Button>
    </div>
  );
  if (bio.monthly_trends.length === 0 && bio.anchor_moments.length === 0)
    return (
      <div data-testid="biography-view">
        {header}
        <EmptyState icon="history" title="Aún no hay biografía">
          Escucha música durante un tiempo y aquí aparecerán tus meses, tus artistas y tus cambios de ritmo.
        </EmptyState>
      </div>
    );
  const months = [...bio.monthly_trends].reverse();
  return (
    <div data-testid="biography-view" className="insights-page">
      {header}
      {bio.rhythm_shift_pct !== null && (
        <p data-testid="rhythm-shift" className={`rhythm ${bio.rhythm_shift_pct >= 0 ? "up" : "down"}`}>
          <span aria-hidden>{bio.rhythm_shift_pct >= 0 ? "↑" : "↓"}</span> Ritmo {rhythmText(bio.rhythm_shift_pct)}
        </p>
      )}
      <section>
        <h3>Horas por mes</h3>
        <BarChart
          testId="biography-months"
          bars={months.map((m) => ({
            key: `${m.year}-${String(m.month).padStart(2, "0")}`,
            label: monthLabel(m.year, m.month),
            value: m.total_hours,
            figure: hoursText(m.total_hours),
            note: [m.top_artist, m.top_genre].filter(Boolean).join(" · ") || undefined,
          }))}
        />
      </section>
      <section>
        <h3>Momentos</h3>
        <ol className="timeline" data-testid="anchor-timeline">
          {bio.anchor_moments.map((m, i) => (
            <li key={`${m.event_type}-${m.target_id}-${i}`} data-testid="anchor-moment" data-type={m.event_type}>
              <span className="timeline-when">{m.moment_at.slice(0, 10)}</span>
              <span className="timeline-text">{m.narrative_es ?? m.target_label ?? m.target_id}</span>
            </li>
          ))}
        </ol>
      </section>
      {bio.last_computed_at && <p className="muted">Calculada: {bio.last_computed_at}</p>}
    </div>
  );
}
