import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { CommandError, ConnectionError, errorText } from "../shell/client";
import { Icon, IconButton, type IconName } from "./ui";

export type NoticeKind = "info" | "success" | "warning" | "error";

export interface Notice {
  id: number;
  kind: NoticeKind;
  title: string;
  message?: string;
  /** Milliseconds before it leaves by itself; 0 keeps it until closed. */
  timeout: number;
}

export interface NoticeInput {
  kind?: NoticeKind;
  title: string;
  message?: string;
  timeout?: number;
}

export interface NoticeApi {
  notify(n: NoticeInput): number;
  dismiss(id: number): void;
  /** Shows a failed command (or any error) as an error notice; `context` says what was being done. */
  reportError(err: unknown, context?: string): void;
}

const NoticeContext = createContext<NoticeApi | null>(null);

const DEFAULT_TIMEOUT: Record<NoticeKind, number> = { info: 6000, success: 4000, warning: 10000, error: 12000 };
const MAX_VISIBLE = 5;

export function describeError(err: unknown): string {
  if (err instanceof ConnectionError) return err.message;
  if (err instanceof CommandError) return err.message || "La operación falló sin dar detalles.";
  return errorText(err);
}

export function NoticeProvider({ children }: { children: ReactNode }) {
  const [notices, setNotices] = useState<Notice[]>([]);
  const nextId = useRef(1);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const dismiss = useCallback((id: number) => {
    const t = timers.current.get(id);
    if (t) clearTimeout(t);
    timers.current.delete(id);
    setNotices((list) => list.filter((n) => n.id !== id));
  }, []);

  const notify = useCallback(
    (input: NoticeInput) => {
      const kind = input.kind ?? "info";
      const notice: Notice = {
        id: nextId.current++,
        kind,
        title: input.title,
        message: input.message,
        timeout: input.timeout ?? DEFAULT_TIMEOUT[kind],
      };
      setNotices((list) => {
        // The same text shown twice in a row adds nothing; keep the older one.
        if (list.some((n) => n.title === notice.title && n.message === notice.message)) return list;
        return [...list, notice].slice(-MAX_VISIBLE);
      });
      if (notice.timeout > 0) timers.current.set(notice.id, setTimeout(() => dismiss(notice.id), notice.timeout));
      return notice.id;
    },
    [dismiss],
  );

  const reportError = useCallback(
    (err: unknown, context?: string) => {
      notify({ kind: "error", title: context ?? "Algo salió mal", message: describeError(err) });
    },
    [notify],
  );

  useEffect(() => {
    const live = timers.current;
    return () => live.forEach((t) => clearTimeout(t));
  }, []);

  const api = useMemo(() => ({ notify, dismiss, reportError }), [notify, dismiss, reportError]);
  return (
    <NoticeContext.Provider value={api}>
      {children}
      <NoticeArea notices={notices} onDismiss={dismiss} />
    </NoticeContext.Provider>
  );
}

export function useNotices(): NoticeApi {
  const api = useContext(NoticeContext);
  if (!api) throw new Error("useNotices fuera de NoticeProvider");
  return api;
}

const ICONS: Record<NoticeKind, IconName> = { info: "info", success: "check", warning: "alert", error: "alert" };

function NoticeArea({ notices, onDismiss }: { notices: Notice[]; onDismiss: (id: number) => void }) {
  return (
    <div className="notice-area" aria-live="polite" aria-relevant="additions" data-testid="notice-area">
      {notices.map((n) => (
        <div
          key={n.id}
          className={`notice notice-${n.kind}`}
          role={n.kind === "error" ? "alert" : "status"}
          data-testid={`notice-${n.kind}`}
        >
          <span className="notice-icon">
            <Icon name={ICONS[n.kind]} size={18} />
          </span>
          <div className="notice-text">
            <p className="notice-title">{n.title}</p>
            {n.message && <p className="notice-message">{n.message}</p>}
          </div>
          <IconButton icon="x" label="Cerrar aviso" onClick={() => onDismiss(n.id)} data-testid="notice-close" />
        </div>
      ))}
    </div>
  );
}
