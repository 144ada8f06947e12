// Curation from a prompt (how many, for how long, the picks with their reasons) and similar tracks from
// any track row of the library.
import { useEffect, useState } from "react";
import { invoke } from "../../shell/client";
import { Button, EmptyState, ErrorState, Field, TextInput } from "../../shared/ui";
import type { Track } from "../../shared/tracks";
import type { CuratedPlaylist, SimilarTrack } from "./api";
import "./insights.css";
import { count } from "../../shared/count";

export function minutesText(secs: number): string {
  return `${Math.round(secs / 60)} min`;
}

export function SimilarTracks({ track }: { track: Track }) {
  const [state, setState] = useState<{ list?: SimilarTrack[]; error?: string }>({});
  useEffect(() => {
    let live = true;
    invoke("get_similar_tracks_cmd", { trackId: track.id, limit: 12 }).then(
      (list) => live && setState({ list }),
      (err: unknown) => live && setState({ error: err instanceof Error ? err.message : String(err) }),
    );
    return () => {
      live = false;
    };
  }, [track.id]);
  if (state.error) return <ErrorState compact message={state.error} />;
  if (!state.list) return <p className="muted">Buscando parecidas…</p>;
  if (state.list.length === 0) return <p className="muted" data-testid="similar-empty">Ninguna pista se parece lo bastante.</p>;
  return (
    <ol data-testid="similar-list" className="similar-list">
      {state.list.map((s) => (
        <li key={s.track.id} data-testid="similar-item">
          {s.track.title} — {s.track.artist ?? "?"} <span className="muted">{(s.score * 100).toFixed(0)} %</span>
        </li>
      ))}
    </ol>
  );
}

export function CurateView() {
  const [prompt, setPrompt] = useState("");
  const [limit, setLimit] = useState("24");
  const [minutes, setMinutes] = useState("");
  const [result, setResult] = useState<CuratedPlaylist | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [tracks, setTracks] = useState<Track[]>([]);
  const [chosen, setChosen] = useState<Track | null>(null);

  useEffect(() => {
    invoke("get_tracks_page", { offset: 0, limit: 200 }).then(
      (page) => setTracks(page.tracks),
      () => setTracks([]),
    );
  }, []);

  const curate = async () => {
    setBusy(true);
    setError(null);
    try {
      const n = Number.parseInt(limit, 10);
      const m = Number.parseFloat(minutes);
      setResult(
        await invoke("curate_from_prompt_cmd", {
          prompt,
          ...(Number.isFinite(n) && n >= 0 ? { limit: n } : {}),
          ...(Number.isFinite(m) && m > 0 ? { targetDurationSecs: m * 60 } : {}),
        }),
      );
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div data-testid="curate-view" className="insights-page">
      <section>
        <h3>Curar desde una frase</h3>
        <Field label="Qué te apetece" htmlFor="curate-prompt">
          <TextInput id="curate-prompt" data-testid="curate-prompt" value={prompt} placeholder="lluvia, fiesta, rock de 2023…" onChange={(e) => setPrompt(e.target.value)} />
        </Field>
        <div className="curate-row">
          <Field label="Cuántas" htmlFor="curate-limit">
            <TextInput id="curate-limit" data-testid="curate-limit" inputMode="numeric" value={limit} onChange={(e) => setLimit(e.target.value)} />
          </Field>
          <Field label="Duración (min)" htmlFor="curate-minutes">
            <TextInput id="curate-minutes" data-testid="curate-minutes" inputMode="numeric" value={minutes} onChange={(e) => setMinutes(e.target.value)} />
          </Field>
        </div>
        <Button variant="primary" data-testid="curate-run" busy={busy} disabled={prompt.trim() === ""} onClick={() => void curate()}>
          Curar
        </Button>
        {error && <ErrorState compact message={error} />}
        {result &&
          (result.picks.length === 0 ? (
            <EmptyState title="Nada encaja todavía">Prueba otras palabras o escucha más música.</EmptyState>
          ) : (
            <>
              <p className="muted" data-testid="curate-total">
                {count(result.picks.length, "pista", "pistas")} · {minutesText(result.total_duration_secs)}
              </p>
              <ol data-testid="curate-picks">
                {result.picks.map((p) => (
                  <li key={p.track_id} data-testid="curate-pick">
                    <strong>{p.title}</strong> — {p.artist}
                    <div className="muted">{p.reason}</div>
                  </li>
                ))}
              </ol>
            </>
          ))}
      </section>
      <section>
        <h3>Pistas parecidas</h3>
        {tracks.length === 0 ? (
          <EmptyState icon="music" title="La biblioteca está vacía" />
        ) : (
          <ul className="track-rows">
            {tracks.map((t) => (
              <li key={t.id} data-testid="similar-source-row">
                <span>
                  {t.title} — {t.artist ?? "?"}
                </span>
                <Button size="sm" data-testid={`similar-open-${t.id}`} onClick={() => setChosen(t)}>
                  Parecidas
                </Button>
                {chosen?.id === t.id && <SimilarTracks track={t} />}
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
