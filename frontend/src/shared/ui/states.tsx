import type { ReactNode } from "react";
import { Button, Spinner } from "./controls";
import { Icon, type IconName } from "./icons";

export function LoadingState({ label = "Cargando…", compact }: { label?: string; compact?: boolean }) {
  return (
    <div className={`state ${compact ? "state-compact" : ""}`} role="status" aria-live="polite">
      <Spinner size={compact ? 18 : 26} />
      <p className="state-text">{label}</p>
    </div>
  );
}

export function EmptyState({ icon = "info", title, children, action }: { icon?: IconName; title: string; children?: ReactNode; action?: ReactNode }) {
  return (
    <div className="state">
      <span className="state-icon">
        <Icon name={icon} size={22} />
      </span>
      <p className="state-title">{title}</p>
      {children && <div className="state-text">{children}</div>}
      {action}
    </div>
  );
}

export function ErrorState({ title = "No se pudo cargar", message, onRetry, compact }: { title?: string; message: string; onRetry?: () => void; compact?: boolean }) {
  return (
    <div className={`state state-error ${compact ? "state-compact" : ""}`} role="alert">
      <span className="state-icon">
        <Icon name="alert" size={22} />
      </span>
      <p className="state-title">{title}</p>
      <p className="state-text state-detail">{message}</p>
      {onRetry && (
        <Button icon="refresh" onClick={onRetry} data-testid="state-retry">
          Reintentar
        </Button>
      )}
    </div>
  );
}
