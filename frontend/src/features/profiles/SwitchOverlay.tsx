import { useEffect, useRef } from "react";
import { Button, Icon, Spinner } from "../../shared/ui";
import { Avatar } from "./Avatar";
import { phaseLabel, safeColor } from "./rules";
import { stepStatuses, switchProgress, type SwitchState } from "./switchMachine";

export interface SwitchOverlayProps {
  state: SwitchState;
  onDismissError: () => void;
}

/** The full-window animation while the back-end moves between profiles. */
export function SwitchOverlay({ state, onDismissError }: SwitchOverlayProps) {
  const errorBox = useRef<HTMLDivElement>(null);
  const failed = state.status === "failed";
  useEffect(() => {
    if (failed) errorBox.current?.querySelector("button")?.focus();
  }, [failed]);
  if (state.status === "idle") return null;

  const target = state.target;
  const tone = safeColor(target?.accentColor, "#7c3aed");
  const title =
    state.status === "failed"
      ? "No se pudo cambiar de perfil"
      : state.kind === "return"
        ? state.status === "done"
          ? "Sesión cerrada"
          : "Cerrando la sesión del perfil"
        : state.status === "done"
          ? `Hola, ${target?.name ?? ""}`.trim()
          : `Entrando en ${target?.name ?? "el perfil"}`;
  const progress = switchProgress(state);

  return (
    <div
      className={`pf-switch pf-switch-${state.status}`}
      style={{ ["--pf-tone" as string]: tone }}
      role={failed ? "alertdialog" : "status"}
      aria-live="polite"
      aria-modal={failed ? true : undefined}
      aria-label={title}
      data-testid="profile-switch-overlay"
      data-status={state.status}
      data-phase={"phase" in state && state.phase ? state.phase : undefined}
    >
      <div className="pf-switch-card">
        <div className="pf-switch-orbit" aria-hidden="true">
          <span className="pf-switch-ring" />
          {target ? (
            <Avatar name={target.name} color={target.accentColor} imageRef={target.avatarRef} size={96} />
          ) : (
            <span className="pf-switch-logo">
              <Icon name="music" size={40} />
            </span>
          )}
        </div>
        <h2 className="pf-switch-title">{title}</h2>
        <div
          className="pf-switch-bar"
          role="progressbar"
          aria-label="Progreso del cambio"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(progress * 100)}
        >
          <span style={{ transform: `scaleX(${progress})` }} />
        </div>
        <ol className="pf-switch-steps">
          {stepStatuses(state).map((s) => (
            <li key={s.phase} className={`pf-step is-${s.status}`} data-testid={`profile-switch-step-${s.phase}`}>
              <span className="pf-step-mark" aria-hidden="true">
                {s.status === "done" ? (
                  <Icon name="check" size={14} />
                ) : s.status === "active" ? (
                  <Spinner size={14} />
                ) : s.status === "failed" ? (
                  <Icon name="x" size={14} />
                ) : (
                  <span className="pf-step-dot" />
                )}
              </span>
              <span>{phaseLabel(s.phase)}</span>
            </li>
          ))}
        </ol>
        {state.status === "failed" && (
          <div className="pf-switch-error" ref={errorBox}>
            <p className="pf-form-error" data-testid="profile-switch-error">
              {state.detail}
            </p>
            <Button variant="primary" onClick={onDismissError} data-testid="profile-switch-back">
              Volver a los perfiles
            </Button>
          </div>
        )}
      </div>
    </div>
  );
}
