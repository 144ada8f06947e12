// The listening figures: totals and streak, genres, tempo buckets and the Camelot wheel shaded by plays,
// the month's top tracks, identity figures and the listening-profile card of this hour.
import { useEffect, useState } from "react";
import { invoke } from "../../shell/client";
import { Card, EmptyState, ErrorState, LoadingState } from "../../shared/ui";
import { hoursText, type IdentityStats, type ListenAggregates, type ListeningProfile } from "./api";
import { BarChart, CamelotWheel } from "./charts";
import "./insights.css";

type Loaded = { aggregates: ListenAggregates; identity: IdentityStats; profile: ListeningProfile | null };
type State = { kind: "loading" } | { kind: "error"; message: string } | { kind: "ready"; data: Loaded };

const BUCKETS: Record<string, string> = { slow: "Lento (< 95)", mid: "Medio (95–124)", fast: "Rápido (≥ 125)", unknown: "Sin tempo" };

function Figure({ label, value, testId }: { label: string; value: string | number; testId: string }) {
  return (
    <div className="figure" data-testid={testId}>
      <span className="figure-value">{value}</span>
      <span className="figure-label">{label}</span>
    </div>
  );
}

export function ListeningView() {
  const [state, setState] = useState<State>({ kind: "loading" });
  useEffect(() => {
    let live = true;
    Promise.all([
      invoke("get_listen_aggregates"),
      invoke("get_identity_stats"),
      invoke("get_listening_profile_cmd").catch(() => null),
    ]).then(
      ([aggregates, identity, profile]) => live && setState({ kind: "ready", data: { aggregates, identity, profile } }),
      (err: unknown) => live && setState({ kind: "error", message: err instanceof Error ? err.message : String(err) }),
    );
    return () => {
      live = false;
    };
  }, []);

  if (state.kind === "loading") return <LoadingState label="Sumando tus escuchas…" />;
  if (state.kind === "error") return <ErrorState message={state.message} />;
  const { aggregates, identity, profile } = state.data;
  if (identity.total_listens === 0)
    return (
      <div data-testid="listening-view">
        <EmptyState icon="chart" title="Todavía no hay escuchas">
          Las cifras aparecen cuando escuches canciones al menos 30 segundos.
        </EmptyState>
      </div>
    );
  return (
    <div data-testid="listening-view" className="insights-page">
      <div className="figures">
        <Figure testId="figure-listens" label="escuchas" value={identity.total_listens} />
        <Figure testId="figure-hours" label="horas" value={hoursText(identity.total_hours)} />
        <Figure testId="figure-streak" label="días seguidos" value={identity.streak_days} />
        <Figure testId="figure-artists" label="artistas" value={identity.unique_artists} />
        <Figure testId="figure-albums" label="álbumes" value={identity.distinct_albums} />
        <Figure testId="figure-week" label="esta semana" value={identity.weekly_listens} />
        <Figure testId="figure-night" label="de madrugada" value={identity.night_sessions} />
        <Figure testId="figure-weekend" label="en fin de semana" value={identity.weekend_sessions} />
      </div>
      <section>
        <h3>Géneros</h3>
        <BarChart
          testId="genre-chart"
          bars={aggregates.genre_weights.map((g) => ({ key: g.genre, label: g.genre, value: g.play_count, figure: String(g.play_count) }))}
        />
      </section>
      <section>
        <h3>Tempo</h3>
        <BarChart
          testId="tempo-chart"
          bars={aggregates.bpm_weights.map((b) => ({ key: b.bucket, label: BUCKETS[b.bucket] ?? b.bucket, value: b.play_count, figure: String(b.play_count) }))}
        />
      </section>
      <section>
        <h3>Tonalidades</h3>
        <CamelotWheel keys={aggregates.key_weights} />
      </section>
      <section>
        <h3>Lo más escuchado del mes</h3>
        <ol data-testid="monthly-top">
          {identity.monthly_top.map((t) => (
            <li key={t.track_id}>
              {t.title} — {t.artist} · {t.play_count}
            </li>
          ))}
        </ol>
      </section>
      {profile && (
        <Card title="Tu perfil de escucha ahora">
          <p data-testid="listening-profile">
            {profile.moodLabelEs} · {profile.stationPrompt}
          </p>
        </Card>
      )}
    </div>
  );
}
