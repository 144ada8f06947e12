import { Fragment, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import type { IdentityGateProps } from "../../shared/extensions";
import { useNotices } from "../../shared/notices";
import { ErrorState, LoadingState } from "../../shared/ui";
import { errorText, isCommandNotFound, listen } from "../../shell/client";
import { SWITCH_PHASE_EVENT, profilesApi } from "./api";
import { IdentityContext, type IdentityApi, type SwitchOutcome } from "./context";
import { DualOnboarding } from "./DualOnboarding";
import { ProfileGate } from "./ProfileGate";
import { IDLE, overlayVisible, switchReducer, type SwitchKind, type SwitchTarget } from "./switchMachine";
import { SwitchOverlay } from "./SwitchOverlay";
import type { DualState, ProfileCard } from "./types";
import "./profiles.css";
import { Brand } from "./Brand";

/** The first-run question about profiles: still being asked for, open, or settled for this run. */
type Wizard = "checking" | "open" | "closed";

type Load =
  | { status: "loading" }
  | { status: "error"; message: string; notFound: boolean }
  | { status: "ready"; dual: DualState };

/** How long the finished switch stays on screen before the new view takes over. */
const DONE_HOLD_MS = 700;

function text(err: unknown): string {
  return err instanceof Error ? err.message : errorText(err);
}

/**
 * Stands before the application frame: on the very first start asks whether profiles are wanted,
 * shows the identity gate while the back-end asks for it (or the user opened it), runs the switches
 * with their animation, and remounts the frame for each profile so that nothing of the previous one
 * stays on screen.
 */
export function IdentityGate({ children }: IdentityGateProps) {
  const { reportError } = useNotices();
  const [load, setLoad] = useState<Load>({ status: "loading" });
  const [wizard, setWizard] = useState<Wizard>("checking");
  const [sw, dispatch] = useReducer(switchReducer, IDLE);
  const [gateWanted, setGateWanted] = useState(false);
  const running = useRef(false);
  const phaseSeen = useRef(false);

  const refresh = useCallback(async () => {
    try {
      const dual = await profilesApi.dualState();
      setLoad({ status: "ready", dual });
    } catch (err) {
      // A failed refresh keeps the list on screen; only the first load shows the error.
      setLoad((prev) => (prev.status === "ready" ? prev : { status: "error", message: text(err), notFound: isCommandNotFound(err) }));
    }
  }, []);

  // Asked as the gate commits rather than after its loading view is painted: at start the answers are
  // usually on their way already, and the view they decide then comes without that frame in between.
  useLayoutEffect(() => {
    void refresh();
  }, [refresh]);

  useLayoutEffect(() => {
    let alive = true;
    profilesApi.onboardingState().then(
      (s) => alive && setWizard(s.showWizard ? "open" : "closed"),
      (err: unknown) => {
        if (!alive) return;
        // The question is optional: when it cannot be read the application opens as it is and the
        // question is asked again on the next start.
        if (!isCommandNotFound(err)) reportError(err, "No se pudo comprobar la configuración inicial de perfiles");
        setWizard("closed");
      },
    );
    return () => {
      alive = false;
    };
  }, [reportError]);

  const onboardingDone = useCallback(async () => {
    await refresh();
    setWizard("closed");
  }, [refresh]);

  useEffect(
    () =>
      listen(SWITCH_PHASE_EVENT, (payload) => {
        if (running.current) phaseSeen.current = true;
        dispatch({ type: "event", payload });
      }),
    [],
  );

  const runSwitch = useCallback(async (kind: SwitchKind, target: SwitchTarget | null, call: () => Promise<unknown>): Promise<SwitchOutcome> => {
    if (running.current) return { ok: false, error: "Ya hay un cambio de perfil en curso." };
    running.current = true;
    phaseSeen.current = false;
    dispatch({ type: "start", kind, target });
    try {
      await call();
      dispatch({ type: "resolved" });
      return { ok: true };
    } catch (err) {
      const message = text(err);
      dispatch({ type: "rejected", message });
      return { ok: false, error: message, shown: phaseSeen.current };
    } finally {
      running.current = false;
    }
  }, []);

  // A finished switch holds its last frame a moment, then the fresh state decides what shows.
  useEffect(() => {
    if (sw.status !== "done") return;
    const kind = sw.kind;
    const t = setTimeout(() => {
      void refresh().then(() => {
        setGateWanted(kind === "return");
        dispatch({ type: "reset" });
      });
    }, DONE_HOLD_MS);
    return () => clearTimeout(t);
  }, [sw, refresh]);

  const dual = load.status === "ready" ? load.dual : null;
  const session = dual?.session ?? null;

  const enter = useCallback(
    (card: ProfileCard, pin?: string) =>
      runSwitch("activate", { name: card.displayName, accentColor: card.accentColor, avatarRef: card.avatarPath }, () =>
        profilesApi.activate(card.id, pin),
      ),
    [runSwitch],
  );

  const openGate = useCallback(async (): Promise<SwitchOutcome> => {
    if (!session) {
      setGateWanted(true);
      return { ok: true };
    }
    const card = dual?.profiles.find((p) => p.id === session.profileId);
    return runSwitch("return", { name: session.displayName, accentColor: session.accentColor, avatarRef: card?.avatarPath }, () =>
      profilesApi.returnToGate(),
    );
  }, [session, dual, runSwitch]);

  const api = useMemo<IdentityApi>(() => ({ dual, session, openGate, refresh }), [dual, session, openGate, refresh]);

  let body;
  if (load.status === "loading" || wizard === "checking") {
    body = (
      <div className="pf-splash" data-testid="identity-loading">
        <Brand large />
        <LoadingState label="Cargando perfiles…" />
      </div>
    );
  } else if (load.status === "error") {
    // A back-end without profile commands has no gate to show.
    body = load.notFound ? (
      children
    ) : (
      <div className="pf-splash" data-testid="identity-error">
        <ErrorState
          title="No se pudieron leer los perfiles"
          message={load.message}
          onRetry={() => {
            setLoad({ status: "loading" });
            void refresh();
          }}
        />
      </div>
    );
  } else if (wizard === "open" && !load.dual.dualEnabled) {
    // With profiles already on there is nothing left to ask: "without profiles" would not turn them off.
    body = <DualOnboarding onDone={onboardingDone} onLater={() => void onboardingDone()} />;
  } else if (load.dual.needsIdentityGate || gateWanted) {
    body = (
      <ProfileGate
        dual={load.dual}
        canClose={!load.dual.needsIdentityGate}
        onClose={() => setGateWanted(false)}
        enter={enter}
        refresh={refresh}
      />
    );
  } else {
    body = <Fragment key={session?.profileId ?? "sin-perfil"}>{children}</Fragment>;
  }

  return (
    <IdentityContext.Provider value={api}>
      {body}
      {overlayVisible(sw) && (
        <SwitchOverlay
          state={sw}
          onDismissError={() => {
            dispatch({ type: "reset" });
            setGateWanted(true);
            void refresh();
          }}
        />
      )}
    </IdentityContext.Provider>
  );
}
