import { Component, Suspense, startTransition, use, useEffect, useMemo, useRef, useState, type ComponentType, type ReactNode } from "react";
import type { AppRoute, NavGroup } from "../shared/extensions";
import { asLazyPage } from "../shared/lazyPage";
import { NavigationContext } from "../shared/navigation";
import { describeError } from "../shared/notices";
import { usePreferences } from "../shared/preferences";
import { ErrorState, Icon, LoadingState } from "../shared/ui";

/** After the frame's first view, the other pages' code is fetched so that a visit rarely waits for it. */
const PRELOAD_AFTER_MS = 1500;

const GROUP_LABELS: Record<NavGroup, string> = {
  principal: "Principal",
  biblioteca: "Biblioteca",
  cuenta: "Cuenta",
  sistema: "Sistema",
};
const GROUP_ORDER: NavGroup[] = ["principal", "biblioteca", "cuenta", "sistema"];

export interface FrameProps {
  routes: AppRoute[];
  headerItems: ComponentType[];
  footerItems?: ComponentType[];
}

/** Sidebar, header and content: the window every signed-in view lives in. */
export function Frame({ routes, headerItems, footerItems = [] }: FrameProps) {
  const { prefs, status, reload } = usePreferences();
  const visible = useMemo(() => routes.filter((r) => !r.hidden), [routes]);
  const start = routes.some((r) => r.id === prefs.homePage) ? prefs.homePage : (visible[0]?.id ?? "inicio");
  const [current, setCurrent] = useState(start);
  const startedAt = useRef(start);
  const titleRef = useRef<HTMLHeadingElement>(null);
  const shown = useRef(false);

  // The first view comes whole: until the start page's code is in, the frame suspends as one piece (the
  // caller's fallback stays on screen) rather than showing its own loading state where the page goes. A load
  // that fails ends the wait too: the frame shows, and the page's place says so and offers to try again.
  const startPage = shown.current ? null : asLazyPage(routes.find((r) => r.id === current)?.component ?? (() => null));
  if (startPage) use(startPage.settled());

  useEffect(() => {
    shown.current = true;
    const t = setTimeout(() => {
      for (const r of routes) void asLazyPage(r.component)?.preload().catch(() => undefined);
    }, PRELOAD_AFTER_MS);
    return () => clearTimeout(t);
  }, [routes]);

  // Behind the identity gate the frame mounts once a profile is active, whose preferences may
  // differ from those read before it.
  useEffect(() => {
    void reload();
  }, [reload]);

  // Open the stored home page once the stored preferences have arrived, unless the user already moved.
  useEffect(() => {
    if (status === "ready" && current === startedAt.current && routes.some((r) => r.id === prefs.homePage)) {
      setCurrent(prefs.homePage);
      startedAt.current = prefs.homePage;
    }
  }, [status, prefs.homePage, routes, current]);

  const route = routes.find((r) => r.id === current) ?? visible[0];
  const nav = useMemo(
    () => ({
      routes,
      current: route?.id ?? "",
      navigate: (id: string) => {
        if (!routes.some((r) => r.id === id)) return;
        // The page on screen stays until the next one's code is in, instead of a blink of its loading state.
        startTransition(() => setCurrent(id));
        // The new page's heading takes focus so keyboard and screen-reader users land on it.
        requestAnimationFrame(() => titleRef.current?.focus());
      },
    }),
    [routes, route?.id],
  );

  const Page = route?.component;
  return (
    <NavigationContext.Provider value={nav}>
      <div className="frame" data-testid="app-frame">
        <a className="skip-link" href="#contenido">
          Saltar al contenido
        </a>
        <aside className="sidebar" aria-label="Navegación">
          <div className="brand">
            <span className="brand-mark" aria-hidden="true">
              <Icon name="music" size={18} />
            </span>
            <span className="brand-name">Vornix</span>
          </div>
          <nav className="nav">
            {GROUP_ORDER.map((group) => {
              const items = visible.filter((r) => r.group === group).sort((a, b) => a.order - b.order);
              if (items.length === 0) return null;
              return (
                <div className="nav-group" key={group}>
                  <p className="nav-group-label">{GROUP_LABELS[group]}</p>
                  <ul>
                    {items.map((r) => (
                      <li key={r.id}>
                        <button
                          type="button"
                          className={`nav-item ${r.id === route?.id ? "is-active" : ""}`}
                          aria-current={r.id === route?.id ? "page" : undefined}
                          onClick={() => nav.navigate(r.id)}
                          data-testid={`nav-${r.id}`}
                        >
                          <span className="nav-icon">{r.icon}</span>
                          <span>{r.label}</span>
                        </button>
                      </li>
                    ))}
                  </ul>
                </div>
              );
            })}
          </nav>
        </aside>
        <div className="main-column">
          <header className="topbar">
            <h1 className="topbar-title" tabIndex={-1} ref={titleRef} data-testid="page-title">
              {route?.label ?? "Vornix"}
            </h1>
            <div className="topbar-items">
              {headerItems.map((Item, i) => (
                <Item key={i} />
              ))}
            </div>
          </header>
          <main id="contenido" className="content" data-testid={`page-${route?.id ?? "none"}`}>
            {Page ? (
              <Suspense fallback={<LoadingState label="Cargando…" />}>
                <PageBoundary key={route?.id} onRetry={() => (route ? asLazyPage(route.component)?.retry() : undefined)}>
                  <Page />
                </PageBoundary>
              </Suspense>
            ) : null}
          </main>
          {footerItems.map((Item, i) => (
            <Item key={i} />
          ))}
        </div>
      </div>
    </NavigationContext.Provider>
  );
}

/** A page that failed (its code could not be loaded, or it threw) says so in its place; the frame stays. */
class PageBoundary extends Component<{ children: ReactNode; onRetry: () => void }, { error: unknown }> {
  state: { error: unknown } = { error: null };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <ErrorState title="No se pudo abrir esta página" message={describeError(this.state.error)} onRetry={() => {
          this.props.onRetry();
          this.setState({ error: null });
        }}
      />
    );
  }
}
