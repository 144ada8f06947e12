import { useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode, type Ref } from "react";
import { Button, Icon, Spinner, type IconName } from "../../shared/ui";
import { profilesApi } from "./api";
import { describeProfileError } from "./rules";
import { Brand } from "./Brand";

export interface DualOnboardingProps {
  /** The answer is stored; `enabled` tells which one. The caller decides what shows next. */
  onDone: (enabled: boolean) => Promise<void> | void;
  /** Leaves without an answer (offered only after storing one failed); asked again next start. */
  onLater: () => void;
}

type Choice = "enable" | "skip";

const POINTS: { key: string; icon: ReactNode; title: string; text: string }[] = [
  { key: "people", icon: <Icon name="users" size={18} />, title: "Varias personas, un equipo", text: "Al abrir Vornix, cada cual elige su perfil." },
  { key: "own", icon: <Icon name="music" size={18} />, title: "Tu música, tus ajustes", text: "Cada perfil tiene su propia biblioteca y sus preferencias." },
  { key: "pin", icon: <Icon name="lock" size={18} />, title: "PIN opcional", text: "Protege tu perfil con un PIN de 4 a 8 dígitos, si quieres." },
];

/**
 * First start: asks once whether this computer is shared. "Usar perfiles" turns profiles on and
 * leads to the identity gate, where the first profile is created; "Continuar sin perfiles" opens
 * the application with one library for everyone.
 */
export function DualOnboarding({ onDone, onLater }: DualOnboardingProps) {
  const [pending, setPending] = useState<Choice | null>(null);
  const [error, setError] = useState<string | null>(null);
  const titleId = useId();
  const leadId = useId();
  const enableRef = useRef<HTMLButtonElement>(null);
  const skipRef = useRef<HTMLButtonElement>(null);
  const sending = useRef(false);
  const [entering, setEntering] = useState(true);

  // The first answer holds the focus from the first frame on: its focused look shows at once, without the
  // transition a later move of the focus plays, and is settled before the transitions come back.
  useLayoutEffect(() => {
    const first = enableRef.current;
    if (!first) return;
    first.focus();
    void getComputedStyle(first).transform;
    const frame = requestAnimationFrame(() => setEntering(false));
    return () => cancelAnimationFrame(frame);
  }, []);

  const choose = async (choice: Choice) => {
    // The buttons stay focusable while the answer travels, so a second press is ignored here.
    if (sending.current) return;
    sending.current = true;
    setPending(choice);
    setError(null);
    try {
      await profilesApi.completeOnboarding(choice === "enable");
    } catch (err) {
      setError(describeProfileError(err instanceof Error ? err.message : String(err)).message);
      sending.current = false;
      setPending(null);
      (choice === "enable" ? enableRef : skipRef).current?.focus();
      return;
    }
    await onDone(choice === "enable");
  };

  // Two answers side by side: any arrow moves to the other one, Home and End to the first and last.
  const onChoicesKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (!["ArrowRight", "ArrowLeft", "ArrowDown", "ArrowUp", "Home", "End"].includes(e.key)) return;
    e.preventDefault();
    const onEnable = document.activeElement === enableRef.current;
    const target = e.key === "Home" ? enableRef : e.key === "End" ? skipRef : onEnable ? skipRef : enableRef;
    target.current?.focus();
  };

  return (
    <div className={`pf-gate pf-onboard${entering ? " is-entering" : ""}`} data-testid="dual-onboarding">
      <section className="pf-gate-inner pf-onboard-inner" aria-labelledby={titleId} aria-describedby={leadId}>
        <header className="pf-gate-top">
          <Brand />
        </header>

        <div className="pf-onboard-body">
          <div className="pf-gate-hero pf-onboard-hero">
            <span className="pf-onboard-badge" aria-hidden="true">
              <Icon name="users" size={28} />
            </span>
            <h1 id={titleId} className="pf-gate-title">
              Te damos la bienvenida a Vornix
            </h1>
            <p id={leadId} className="pf-gate-lead">
              ¿Vas a compartir este equipo? Con los perfiles, cada persona tiene su propio espacio.
            </p>
          </div>

          <ul className="pf-onboard-points" aria-label="Qué ofrecen los perfiles">
            {POINTS.map((p) => (
              <li key={p.key} className="pf-onboard-point">
                <span className="pf-onboard-point-icon" aria-hidden="true">
                  {p.icon}
                </span>
                <span className="pf-onboard-point-text">
                  <strong>{p.title}</strong>
                  <span>{p.text}</span>
                </span>
              </li>
            ))}
          </ul>

          {error && (
            <div className="pf-banner pf-banner-error pf-onboard-error" role="alert" data-testid="dual-onboarding-error">
              <Icon name="alert" size={16} />
              <span>No se pudo guardar tu elección: {error}</span>
              {/* Never a dead end: the question comes back on the next start. */}
              <Button size="sm" variant="ghost" onClick={onLater} data-testid="dual-onboarding-later">
                Decidir más tarde
              </Button>
            </div>
          )}

          <div className="pf-onboard-choices" role="group" aria-label="¿Cómo quieres usar Vornix?" onKeyDown={onChoicesKey}>
            <ChoiceButton
              ref={enableRef}
              primary
              icon="users"
              title="Usar perfiles"
              text="Ahora crearás el primer perfil."
              pending={pending === "enable"}
              blocked={pending !== null}
              onClick={() => void choose("enable")}
              testId="dual-onboarding-enable"
            />
            <ChoiceButton
              ref={skipRef}
              icon="arrow"
              title="Continuar sin perfiles"
              text="Una sola biblioteca para todos, sin elegir perfil al abrir."
              pending={pending === "skip"}
              blocked={pending !== null}
              onClick={() => void choose("skip")}
              testId="dual-onboarding-skip"
            />
          </div>
        </div>

        <footer className="pf-gate-foot">
          <span className="pf-foot-hint">Esta pregunta solo aparece la primera vez que abres Vornix.</span>
        </footer>
      </section>
    </div>
  );
}

interface ChoiceButtonProps {
  ref: Ref<HTMLButtonElement>;
  icon: IconName;
  title: string;
  text: string;
  primary?: boolean;
  /** This answer is being stored. */
  pending: boolean;
  /** Some answer is being stored: presses are ignored, focus stays where it is. */
  blocked: boolean;
  onClick: () => void;
  testId: string;
}

function ChoiceButton({ ref, icon, title, text, primary, pending, blocked, onClick, testId }: ChoiceButtonProps) {
  const textId = useId();
  return (
    <button
      ref={ref}
      type="button"
      className={`pf-onboard-choice ${primary ? "is-primary" : ""} ${pending ? "is-busy" : ""}`.trim()}
      aria-describedby={textId}
      aria-disabled={blocked || undefined}
      aria-busy={pending || undefined}
      onClick={onClick}
      data-testid={testId}
    >
      <span className="pf-onboard-choice-icon" aria-hidden="true">
        {pending ? <Spinner size={20} /> : <Icon name={icon} size={22} />}
      </span>
      <span className="pf-onboard-choice-text">
        <span className="pf-onboard-choice-title">{title}</span>
        <span id={textId} className="pf-onboard-choice-desc">
          {text}
        </span>
      </span>
    </button>
  );
}
