import { useId } from "react";
import { ACCENT_COLORS } from "./rules";

/** The accent colours as a radio group of swatches (arrow keys move between them). */
export function ColorPicker({ value, onChange, testId }: { value: string; onChange: (v: string) => void; testId?: string }) {
  const name = useId();
  return (
    <div className="pf-swatches" role="radiogroup" aria-label="Color de acento" data-testid={testId}>
      {ACCENT_COLORS.map((c) => (
        <label key={c.value} className={`pf-swatch ${c.value === value ? "is-active" : ""}`} title={c.label}>
          <input
            type="radio"
            name={name}
            value={c.value}
            checked={c.value.toLowerCase() === value.toLowerCase()}
            onChange={() => onChange(c.value)}
            aria-label={c.label}
          />
          <span className="pf-swatch-dot" style={{ background: c.value }} />
        </label>
      ))}
    </div>
  );
}
