// The living library (the leading artists as cards, one artist's figures on demand) and the decay feed
// (what carries the most listening now, with its score as a bar).
import { useEffect, useState } from "react";
import { invoke } from "../../shell/client";
import { Button, EmptyState, ErrorState, LoadingState } from "../../shared/ui";
import { hoursText, type ArtistLivingStats, type DecayFeedItem } from "./api";
import { BarChart } from "./charts";
import "./insights.css";
import { count } from "../../shared/count";

type State = { kind: "loading" } | { kind: "error"; message: string } | { kind: "ready"; artists: ArtistLivingStats[]; feed: DecayFeedItem[] };

function ArtistCard({ a, onOpen }: { a: ArtistLivingStats; onOpen: () => void }) {
  return (
    <button type="button" className="artist-card" data-testid="artist-card" onClick={onOpen}>
      <strong>{a.artist}</strong>
      <span>
        #{a.current_rank} · {a.total_plays} escuchas · {hoursText(a.total_hours)}
      </span>
    </button>
  );
}

export function LivingView() {
  const [state, setState] = useState<State>({ kind: "loading" });
  const [artist, setArtist] = useState<ArtistLivingStats | null>(null);
  useEffect(() => {
    let live = true;
    Promise.all([invoke("get_living_library_cmd", { limit: 24 }), invoke("get_decay_feed_cmd", { limit: 24 })]).then(
      ([artists, feed]) => live && setState({ kind: "ready", artists, feed }),
      (err: unknown) => live && setState({ kind: "error", message: err instanceof Error ? err.message : String(err) }),
    );
    return () => {
      live = false;
    };
  }, []);
  const open = (name: string) => void invoke("get_artist_living_stats_cmd", { artist: name }).then(setArtist, () => setArtist(null));

  if (state.kind === "loading") return <LoadingState label="Despertando tu biblioteca…" />;
  if (state.kind === "error") return <ErrorState message={state.message} />;
  if (state.artists.length === 0 && state.feed.length === 0)
    return (
      <div data-testid="living-view">
        <EmptyState icon="music" title="Tu biblioteca aún no tiene historia">
          Cuando escuches música, aquí verás a tus artistas y lo que más suena.
        </EmptyState>
      </div>
    );
  return (
    <div data-testid="living-view" className="insights-page">
      <section>
        <h3>Biblioteca viva</h3>
        <div className="artist-grid">
          {state.artists.map((a) => (
            <ArtistCard key={a.artist} a={a} onOpen={() => open(a.artist)} />
          ))}
        </div>
        {artist && (
          <div className="artist-view" data-testid="artist-view">
            <h4>{artist.artist}</h4>
            <p>
              Descubierto {artist.discovered_at.slice(0, 10)} · {count(artist.track_count, "pista", "pistas")} · mejor puesto #{artist.peak_rank}
              {artist.best_era_month ? ` · mejor época ${artist.best_era_month} (${artist.best_era_plays})` : ""}
              {artist.favorite_album ? ` · álbum favorito ${artist.favorite_album}` : ""}
            </p>
            <Button onClick={() => setArtist(null)}>Cerrar</Button>
          </div>
        )}
      </section>
      <section>
        <h3>Lo que más suena ahora</h3>
        <BarChart
          testId="decay-feed"
          bars={state.feed.map((d) => ({
            key: d.track.id,
            label: d.track.title.slice(0, 16),
            value: d.score,
            figure: d.score.toFixed(1).replace(".", ","),
            note: d.track.artist ?? undefined,
          }))}
        />
      </section>
    </div>
  );
}
