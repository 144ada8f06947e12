import { useRef, useState, type FormEvent } from "react";
import { Button, Dialog } from "../../shared/ui";
import { PinField } from "./PinField";
import { describeProfileError, pinRuleError } from "./rules";
import { useLockout } from "./useLockout";

export interface PinDialogProps {
  title: string;
  description: string;
  confirmLabel: string;
  /** Runs the command; resolves with the back-end's error text, or null when it went through. */
  onSubmit: (pin: string) => Promise<string | null>;
  onCancel: () => void;
}

/** Asks for a profile's PIN before entering it. */
export function PinDialog({ title, description, confirmLabel, onSubmit, onCancel }: PinDialogProps) {
  const [pin, setPin] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const { locked, lockFor } = useLockout();
  const input = useRef<HTMLInputElement>(null);

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy || locked) return;
    const rule = pinRuleError(pin);
    if (rule) {
      setError(rule);
      input.current?.focus();
      return;
    }
    setBusy(true);
    setError(null);
    const failure = await onSubmit(pin);
    setBusy(false);
    if (failure === null) return;
    const view = describeProfileError(failure);
    setError(view.message);
    if (view.kind === "lockout" && view.retryAfter) lockFor(view.retryAfter);
    if (view.kind === "pin_invalid" || view.kind === "lockout") setPin("");
    requestAnimationFrame(() => input.current?.focus());
  };

  return (
    <Dialog title={title} onClose={busy ? undefined : onCancel} size="sm" testId="profile-pin-dialog">
      <form className="pf-form" onSubmit={(e) => void submit(e)} noValidate>
        <p className="pf-dialog-lead">{description}</p>
        <PinField
          ref={input}
          label="PIN"
          value={pin}
          onChange={(v) => {
            setPin(v);
            if (error && !locked) setError(null);
          }}
          error={error}
          autoFocus
          testId="profile-pin-input"
        />
        <div className="pf-form-actions">
          <Button onClick={onCancel} disabled={busy} data-testid="profile-pin-cancel">
            Cancelar
          </Button>
          <Button
            type="submit"
            variant="primary"
            busy={busy}
            disabled={locked || pin.length === 0}
            data-testid="profile-pin-submit"
          >
            {confirmLabel}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
