import { isCommandNotFound } from "../shell/client";
import { CHANNEL_LABELS } from "../shared/buildInfo";
import { useNavigation } from "../shared/navigation";
import { describeError } from "../shared/notices";
import { usePreferences } from "../shared/preferences";
import { Card, EmptyState, ErrorState, Icon, LoadingState } from "../shared/ui";
import { useCommand } from "../shared/useCommand";

const number = new Intl.NumberFormat("es-ES", { maximumFractionDigits: 1 });

function Welcome() {
  const { routes, current, navigate } = useNavigation();
  const shortcuts = routes.filter((r) => !r.hidden && r.id !== current);
  return (
    <section className="hero" aria-labelledby="hero-title">
      <div className="hero-text">
        <h2 id="hero-title" className="hero-title">
          Te damos la bienvenida a Vornix
        </h2>
        <p className="hero-lead">Tu música, tus perfiles y tus ajustes, en un solo lugar.</p>
      </div>
      {shortcuts.length > 0 && (
        <div className="shortcuts">
          {shortcuts.map((r) => (
            <button key={r.id} type="button" className="shortcut" onClick={() => navigate(r.id)} data-testid={`home-shortcut-${r.id}`}>
              <span className="shortcut-icon">{r.icon}</span>
              <span className="shortcut-label">{r.label}</span>
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

function Stats() {
  const health = useCommand("get_vornix_health_cmd");
  let body;
  if (health.status === "loading") body = <LoadingState compact label="Cargando estadísticas…" />;
  else if (health.status === "error" && isCommandNotFound(health.error))
    body = (
      <EmptyState icon="chart" title="Sin estadísticas por ahora">
        Esta versión todavía no recoge estadísticas de uso.
      </EmptyState>
    );
  else if (health.status === "error") body = <ErrorState compact message={describeError(health.error)} onRetry={health.reload} />;
  else {
    const d = health.data;
    const tiles = [
      { label: "Canciones escuchadas", value: number.format(d.songsPlayed) },
      { label: "Horas de escucha", value: number.format(d.listenHours) },
      { label: "Horas de uso", value: number.format(d.activeHours) },
      { label: "Análisis de biblioteca", value: number.format(d.libraryScans) },
    ];
    body = (
      <div className="stat-grid" data-testid="home-stats">
        {tiles.map((t) => (
          <div className="stat" key={t.label}>
            <span className="stat-value">{t.value}</span>
            <span className="stat-label">{t.label}</span>
          </div>
        ))}
      </div>
    );
  }
  return (
    <Card title="Estadísticas de uso" icon="chart">
      {body}
    </Card>
  );
}

function SystemStatus() {
  const info = useCommand("get_app_build_info_cmd");
  return (
    <Card title="Estado de la aplicación" icon="info">
      {info.status === "loading" && <LoadingState compact />}
      {info.status === "error" && <ErrorState compact message={describeError(info.error)} onRetry={info.reload} />}
      {info.status === "ready" && (
        <div className="status-line">
          <span className="status-dot" aria-hidden="true" />
          <span>
            Vornix {info.data.version} · canal {CHANNEL_LABELS[info.data.channel] ?? info.data.channel} · revisión{" "}
            <code>{info.data.commit}</code>
          </span>
        </div>
      )}
    </Card>
  );
}

export function HomePage() {
  const { prefs } = usePreferences();
  const sections = prefs.homeLayout.filter((s) => s.visible && (s.id !== "estadisticas" || prefs.showStatsOnHome));
  return (
    <div className="page page-home">
      {sections.length === 0 && (
        <EmptyState icon="layout" title="Tu inicio está vacío">
          Elige qué secciones mostrar en Ajustes › Inicio.
        </EmptyState>
      )}
      {sections.map((s) => {
        if (s.id === "bienvenida") return <Welcome key={s.id} />;
        if (s.id === "estadisticas") return <Stats key={s.id} />;
        if (s.id === "sistema") return <SystemStatus key={s.id} />;
        return null;
      })}
    </div>
  );
}

export const homeIcon = <Icon name="home" />;
