// The listening statistics: genre mix, this week's obsessions, the time machine, the monthly evolution
// and the most played artists' biographies. Until the back-end has listening statistics the view says so.
import { useEffect, useState, type ReactNode } from "react";
import { invoke, isCommandNotFound } from "../../shell/client";
import { EmptyState, ErrorState, LoadingState } from "../../shared/ui";
import { runStatistics } from "./workers/statisticsClient";
import { useVaultTurn } from "../vault";
import "./api";
import type { ListenStats, StatsAnswer } from "./model";
import "./stats.css";
import { count } from "../../shared/count";

type State =
  | { kind: "loading" }
  | { kind: "none" }
  | { kind: "error"; message: string }
  | { kind: "ready"; answer: StatsAnswer };

export const NO_STATS_TITLE = "Todavía no hay estadísticas";

function isEmpty(stats: ListenStats): boolean {
  return (stats.recent_sessions?.length ?? 0) === 0 && (stats.top_tracks?.length ?? 0) === 0;
}

/** Bold marks (**…**) become elements; the rest stays text, never parsed as markup. */
export function boldMarks(text: string): ReactNode[] {
  return text.split("**").map((part, i) => (i % 2 === 1 ? <strong key={i}>{part}</strong> : part));
}

export function StatsView() {
  const [state, setState] = useState<State>({ kind: "loading" });
  const [attempt, setAttempt] = useState(0);
  // Locking or unlocking the vault changes which listens may be counted.
  const vaultTurn = useVaultTurn();

  useEffect(() => {
    let live = true;
    setState({ kind: "loading" });
    void (async () => {
      try {
        const stats = await invoke("get_listen_stats");
        if (isEmpty(stats)) {
          if (live) setState({ kind: "none" });
          return;
        }
        const tracks = await invoke("get_tracks");
        const answer = await runStatistics({ tracks, stats, lang: "es" });
        if (live) setState({ kind: "ready", answer });
      } catch (err) {
        if (!live) return;
        if (isCommandNotFound(err)) setState({ kind: "none" });
        else setState({ kind: "error", message: err instanceof Error ? err.message : String(err) });
      }
    })();
    return () => {
      live = false;
    };
  }, [attempt, vaultTurn]);

  if (state.kind === "loading") return <LoadingState label="Calculando estadísticas…" />;
  if (state.kind === "none")
    return (
      <div data-testid="stats-view">
        <EmptyState icon="chart" title={NO_STATS_TITLE}>
          Cuando escuches música aquí aparecerán tus géneros, tus obsesiones y tus artistas.
        </EmptyState>
      </div>
    );
  if (state.kind === "error")
    return <ErrorState message={state.message} onRetry={() => setAttempt((n) => n + 1)} />;
  const { dna, obsessions, timeMachine, evolution, artistWiki } = state.answer;
  return (
    <div className="stats-view" data-testid="stats-view">
      {dna && (
        <section aria-label="Tu ADN musical">
          <h2>Tu ADN musical</h2>
          <ul className="stats-dna">
            {dna.slices.map((s) => (
              <li key={s.label}>
                <span>{s.label}</span>
                <span className="stats-bar" style={{ width: `${s.pct}%` }} />
                <span>{s.pct} %</span>
              </li>
            ))}
          </ul>
          <p className="stats-faint">Cambio respecto al mes anterior: {dna.monthDeltaPct} %</p>
        </section>
      )}
      {obsessions.length > 0 && (
        <section aria-label="Obsesiones de la semana">
          <h2>Obsesiones de la semana</h2>
          <ol>
            {obsessions.map((o) => (
              <li key={o.trackId}>
                {o.title} — {o.artist}: {o.playsInWindow} veces en {o.windowDays} días ({o.obsessionPct} %)
              </li>
            ))}
          </ol>
        </section>
      )}
      {timeMachine.length > 0 && (
        <section aria-label="Máquina del tiempo">
          <h2>Máquina del tiempo</h2>
          {timeMachine.map((y) => (
            <div key={y.yearsAgo}>
              <h3>
                {y.label} · {count(y.trackCount, "pista", "pistas")}
              </h3>
              <ul>
                {y.topTracks.map((t, i) => (
                  <li key={i}>
                    {t.title} — {t.artist} ({t.plays})
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </section>
      )}
      {evolution.length > 0 && (
        <section aria-label="Evolución">
          <h2>Evolución</h2>
          <ul>
            {evolution.map((m) => (
              <li key={m.monthKey}>
                <strong>{m.label}</strong>: {m.sessionCount} sesiones, {m.totalHours} h
                {m.avgBpm !== null && `, ${m.avgBpm} BPM (${m.energyDelta >= 0 ? "+" : ""}${m.energyDelta} %)`}
                {m.newGenres.length > 0 && ` · géneros nuevos: ${m.newGenres.join(", ")}`}
                {m.discoveredArtists.length > 0 && ` · descubriste: ${m.discoveredArtists.map((a) => a.artist).join(", ")}`}
                {m.abandonedArtists.length > 0 && ` · dejaste: ${m.abandonedArtists.map((a) => a.artist).join(", ")}`}
              </li>
            ))}
          </ul>
        </section>
      )}
      {artistWiki.length > 0 && (
        <section aria-label="Tus artistas">
          <h2>Tus artistas</h2>
          {artistWiki.map((a) => (
            <article key={a.artist} className="stats-artist">
              <h3>{a.artist}</h3>
              {a.bioParagraphs.map((p, i) => (
                <p key={i}>{boldMarks(p)}</p>
              ))}
            </article>
          ))}
        </section>
      )}
    </div>
  );
}
