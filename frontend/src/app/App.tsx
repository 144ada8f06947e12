/*
 * The application's root. How a start unfolds:
 *   1. connect to the back-end (WebKit window or test bridge) — a splash, or an error with "Reintentar";
 *   2. ask how this window was started: a second copy gets the small notice view, a safe-mode start the
 *      recovery view, a normal start the application;
 *   3. normal start: preferences (theme) load, the crash-recovery offer asks its question, and the
 *      IDENTITY GATE decides what shows before a profile is active; it renders the frame as its children.
 *
 * Extension point for feature folders: a file src/features/<name>/extension.tsx whose default export is an
 * `AppExtension` (../shared/extensions.ts) is picked up at build time, no import needed here:
 *   - `identityGate`: a component `({ children }) => …` wrapped around the frame. Render `children` once a
 *     profile is active; render your own full-window view (`data-testid="identity-gate"` advised) before.
 *     Unmounting the frame and mounting it again (e.g. around a switch) re-reads the preferences;
 *     `usePreferences().reload()` does the same explicitly.
 *   - `routes`: pages in the sidebar (`AppRoute`: id, Spanish label, icon, group, order, component).
 *   - `headerItems`: small components at the right of the header (e.g. the active profile).
 *   - `frameWrapper`: a provider around the whole frame, for state that outlives a page (the player).
 *   - `footerItems`: components at the foot of every page (the player bar).
 * Inside the frame: `useNavigation()`, `useNotices()`, `usePreferences()`, `useCommand()` and the design-system
 * components (all in ../shared), and the shell client (../shell/client). Features import from shared/ and
 * shell/, never from app/; each declares the commands it sends in its api.ts (see ../shell/commands.ts).
 *
 * Test ids of the frame: "splash", "connection-error" / "connection-retry", "connection-lost", "app-frame",
 * "nav-<route id>", "page-title", "page-<route id>", "notice-area", "notice-<kind>", "notice-close",
 * "crash-recovery" (+ "-restore", "-dismiss"), "safe-mode" (+ "-leave", "-exit"), "duplicate-notice";
 * settings: "settings-form", "settings-mode-<dark|light|system>", "settings-density-<…>", "settings-volume",
 * "settings-home-page", "settings-save", "settings-discard", "build-info", "build-version".
 */
import { Suspense, useEffect, useMemo, useState, type ReactNode } from "react";
import { NoticeInstanceView } from "./NoticeInstanceView";
import { CrashRecoveryOffer } from "../features/recovery/CrashRecoveryOffer";
import { SafeModeView } from "../features/recovery/SafeModeView";
import { shellClient, type ConnectionState } from "../shell/client";
import { BackendNotices } from "./BackendNotices";
import type { AppExtension, AppRoute } from "../shared/extensions";
import { discoverExtensions, mergeRoutes } from "./extensions";
import { Frame } from "./Frame";
import { HomePage } from "./Home";
import { detectLaunch, type LaunchInfo } from "./launch";
import { NoticeProvider, describeError, useNotices } from "../shared/notices";
import { PreferencesProvider, usePreferences } from "../shared/preferences";
import { Button, Icon, Spinner } from "../shared/ui";

const BASE_ROUTES: AppRoute[] = [
  { id: "inicio", label: "Inicio", icon: <Icon name="home" />, group: "principal", order: 0, component: HomePage },
];

export function App({ extensions }: { extensions?: AppExtension[] }) {
  const exts = useMemo(() => extensions ?? discoverExtensions(), [extensions]);
  return (
    <NoticeProvider>
      <BackendNotices />
      <Connection>
        <Launch extensions={exts} />
      </Connection>
    </NoticeProvider>
  );
}

function useConnectionState(): [ConnectionState, string | undefined] {
  const client = shellClient();
  const [state, setState] = useState<[ConnectionState, string | undefined]>([client.state, client.stateDetail]);
  useEffect(() => {
    const off = client.onConnectionState((s, d) => setState([s, d]));
    // The state may have moved between the first render and this subscription.
    setState([client.state, client.stateDetail]);
    return off;
  }, [client]);
  return state;
}

/** Holds the application back until the back-end answers, and says so plainly when it cannot. */
function Connection({ children }: { children: ReactNode }) {
  const [state, detail] = useConnectionState();
  const [everOpen, setEverOpen] = useState(state === "open");
  useEffect(() => {
    if (state === "open") setEverOpen(true);
  }, [state]);

  if (!everOpen) {
    if (state === "connecting") return <Splash label="Conectando con Vornix…" />;
    return <ConnectionProblem detail={detail} canRetry={state === "closed"} />;
  }
  return (
    <>
      {children}
      {state !== "open" && (
        <div className="connection-banner" role="alert" data-testid="connection-lost">
          <Icon name="plug" size={16} />
          <span>{state === "connecting" ? "Reconectando con Vornix…" : (detail ?? "Se perdió la conexión con Vornix.")}</span>
          {state === "closed" && (
            <Button size="sm" variant="secondary" onClick={() => shellClient().reconnect()}>
              Reintentar
            </Button>
          )}
        </div>
      )}
    </>
  );
}

export function Splash({ label }: { label: string }) {
  return (
    <div className="fullscreen-view splash" data-testid="splash">
      <span className="brand-mark brand-mark-lg" aria-hidden="true">
        <Icon name="music" size={30} />
      </span>
      <div className="splash-status" role="status">
        <Spinner size={18} />
        <span>{label}</span>
      </div>
    </div>
  );
}

function ConnectionProblem({ detail, canRetry, onRetry }: { detail?: string; canRetry: boolean; onRetry?: () => void }) {
  return (
    <div className="fullscreen-view" data-testid="connection-error">
      <div className="problem-panel" role="alert">
        <span className="state-icon state-icon-danger">
          <Icon name="plug" size={24} />
        </span>
        <h1 className="problem-title">No hay conexión con Vornix</h1>
        <p className="problem-text">{detail ?? "La interfaz no pudo comunicarse con la aplicación."}</p>
        <p className="problem-hint">Abre Vornix desde su icono o su menú; esta ventana sola no puede funcionar.</p>
        {(canRetry || onRetry) && (
          <Button variant="primary" icon="refresh" onClick={onRetry ?? (() => shellClient().reconnect())} data-testid="connection-retry">
            Reintentar
          </Button>
        )}
      </div>
    </div>
  );
}

function Launch({ extensions }: { extensions: AppExtension[] }) {
  const [launch, setLaunch] = useState<LaunchInfo | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let alive = true;
    setError(null);
    detectLaunch().then(
      (info) => alive && setLaunch(info),
      (err: unknown) => alive && setError(err),
    );
    return () => {
      alive = false;
    };
  }, [attempt]);

  if (error) return <ConnectionProblem detail={describeError(error)} canRetry onRetry={() => setAttempt((a) => a + 1)} />;
  if (!launch) return <Splash label="Abriendo Vornix…" />;
  if (launch.kind === "notice") return <NoticeInstanceView />;
  if (launch.kind === "safe") return <SafeModeView recovery={launch.recovery} />;
  return <Application extensions={extensions} />;
}

function Application({ extensions }: { extensions: AppExtension[] }) {
  const routes = useMemo(() => mergeRoutes(BASE_ROUTES, extensions), [extensions]);
  const headerItems = useMemo(() => extensions.flatMap((e) => e.headerItems ?? []), [extensions]);
  const footerItems = useMemo(() => extensions.flatMap((e) => e.footerItems ?? []), [extensions]);
  const Gate = extensions.find((e) => e.identityGate)?.identityGate;
  // The frame shows whole once its start page's code is in; until then the splash stays.
  const frame = (
    <Suspense fallback={<Splash label="Abriendo Vornix…" />}>
      {extensions.reduceRight<ReactNode>(
        (inner, e) => (e.frameWrapper ? <e.frameWrapper>{inner}</e.frameWrapper> : inner),
        <Frame routes={routes} headerItems={headerItems} footerItems={footerItems} />,
      )}
    </Suspense>
  );
  return (
    <PreferencesProvider>
      <AfterFirstRead>
        {Gate ? <Gate>{frame}</Gate> : frame}
        <CrashRecoveryOffer />
      </AfterFirstRead>
    </PreferencesProvider>
  );
}

/** Waits for the stored look before the first paint of the application, so the theme does not flip. */
function AfterFirstRead({ children }: { children: ReactNode }) {
  const { status, error } = usePreferences();
  const { reportError } = useNotices();
  useEffect(() => {
    if (status === "error") reportError(error, "No se pudieron leer tus preferencias");
  }, [status, error, reportError]);
  if (status === "loading") return <Splash label="Abriendo Vornix…" />;
  return <>{children}</>;
}
