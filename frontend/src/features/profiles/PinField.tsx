import { forwardRef, useId } from "react";
import { sanitizePinInput } from "./rules";

export interface PinFieldProps {
  label: string;
  value: string;
  onChange: (v: string) => void;
  error?: string | null;
  hint?: string;
  testId?: string;
  autoFocus?: boolean;
  disabled?: boolean;
}

/** A masked field for a 4–8 digit PIN; anything but digits is dropped as it is typed. */
export const PinField = forwardRef<HTMLInputElement, PinFieldProps>(function PinField(
  { label, value, onChange, error, hint, testId, autoFocus, disabled },
  ref,
) {
  const id = useId();
  const msgId = `${id}-msg`;
  return (
    <div className={`pf-field ${error ? "has-error" : ""}`}>
      <label className="pf-label" htmlFor={id}>
        {label}
      </label>
      <input
        ref={ref}
        id={id}
        className="input pf-pin-input"
        type="password"
        inputMode="numeric"
        autoComplete="off"
        maxLength={8}
        value={value}
        disabled={disabled}
        aria-invalid={error ? true : undefined}
        aria-describedby={error || hint ? msgId : undefined}
        data-autofocus={autoFocus ? "" : undefined}
        data-testid={testId}
        onChange={(e) => onChange(sanitizePinInput(e.target.value))}
      />
      {error ? (
        <p id={msgId} className="pf-field-error" role="alert" data-testid={testId ? `${testId}-error` : undefined}>
          {error}
        </p>
      ) : hint ? (
        <p id={msgId} className="pf-field-hint">
          {hint}
        </p>
      ) : null}
    </div>
  );
});
