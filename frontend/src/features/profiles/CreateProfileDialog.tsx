import { useId, useLayoutEffect, useRef, useState, type FormEvent } from "react";
import { Button, Dialog, Switch } from "../../shared/ui";
import { profilesApi } from "./api";
import { Avatar } from "./Avatar";
import { ColorPicker } from "./ColorPicker";
import { PinField } from "./PinField";
import { ACCENT_COLORS, NAME_MAX, describeProfileError, validateCreateForm, type CreateForm } from "./rules";
import type { ProfileCard } from "./types";
import { EULA_VERSION } from "./types";

export interface CreateProfileDialogProps {
  onCreated: (card: ProfileCard) => void;
  onCancel: () => void;
}

/** New standard profile: name, colour, an optional PIN and the acceptance of the licence. */
export function CreateProfileDialog({ onCreated, onCancel }: CreateProfileDialogProps) {
  const [form, setForm] = useState<CreateForm>({ name: "", usePin: false, pin: "", pinConfirm: "", eulaAccepted: false });
  const [color, setColor] = useState<string>(ACCENT_COLORS[0].value);
  const [touched, setTouched] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [showTerms, setShowTerms] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);
  const pinRef = useRef<HTMLInputElement>(null);
  const focusPinNext = useRef(false);
  const ids = { form: useId(), name: useId(), eula: useId(), pinSwitch: useId(), terms: useId() };

  const errors = validateCreateForm(form);
  const shown = touched ? errors : {};
  const set = (patch: Partial<CreateForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setFailure(null);
  };

  // The PIN field takes focus in the same commit that shows it. A later frame callback could arrive
  // after typing has moved on and pull the caret back into the PIN field.
  useLayoutEffect(() => {
    if (!focusPinNext.current || !form.usePin) return;
    focusPinNext.current = false;
    pinRef.current?.focus();
  }, [form.usePin]);

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy) return;
    setTouched(true);
    if (Object.keys(errors).length > 0) {
      if (errors.name) nameRef.current?.focus();
      else if (errors.pin || errors.pinConfirm) pinRef.current?.focus();
      return;
    }
    setBusy(true);
    try {
      const card = await profilesApi.create({
        displayName: form.name.trim(),
        accentColor: color,
        pin: form.usePin ? form.pin : undefined,
        acceptEula: true,
      });
      onCreated(card);
    } catch (err) {
      setFailure(describeProfileError(err instanceof Error ? err.message : String(err)).message);
      setBusy(false);
    }
  };

  return (
    <Dialog
      title="Nuevo perfil"
      onClose={busy ? undefined : onCancel}
      size="md"
      testId="profile-create-dialog"
      footer={
        <>
          <Button onClick={onCancel} disabled={busy} data-testid="profile-create-cancel">
            Cancelar
          </Button>
          <Button type="submit" form={ids.form} variant="primary" busy={busy} data-testid="profile-create-submit">
            Crear perfil
          </Button>
        </>
      }
    >
      <form id={ids.form} className="pf-form" onSubmit={(e) => void submit(e)} noValidate>
        <div className="pf-create-head">
          <Avatar name={form.name || "?"} color={color} size={56} />
          <div className={`pf-field pf-grow ${shown.name ? "has-error" : ""}`}>
            <label className="pf-label" htmlFor={ids.name}>
              Nombre
            </label>
            <input
              ref={nameRef}
              id={ids.name}
              className="input"
              value={form.name}
              maxLength={NAME_MAX + 10}
              placeholder="Por ejemplo, Ana"
              autoComplete="off"
              data-autofocus=""
              aria-invalid={shown.name ? true : undefined}
              data-testid="profile-create-name"
              onChange={(e) => set({ name: e.target.value })}
            />
            {shown.name && (
              <p className="pf-field-error" role="alert">
                {shown.name}
              </p>
            )}
          </div>
        </div>

        <div className="pf-field">
          <span className="pf-label">Color de acento</span>
          <ColorPicker value={color} onChange={setColor} testId="profile-create-color" />
        </div>

        <div className="pf-toggle-row">
          <div>
            <label className="pf-label" htmlFor={ids.pinSwitch}>
              Proteger con PIN
            </label>
            <p className="pf-field-hint">Se pedirá al entrar en el perfil o al borrarlo. Entre 4 y 8 números.</p>
          </div>
          <Switch
            id={ids.pinSwitch}
            label="Proteger con PIN"
            checked={form.usePin}
            onChange={(v) => {
              focusPinNext.current = v;
              set({ usePin: v, pin: "", pinConfirm: "" });
            }}
            testId="profile-create-use-pin"
          />
        </div>
        {form.usePin && (
          <div className="pf-pin-pair">
            <PinField ref={pinRef} label="PIN" value={form.pin} onChange={(v) => set({ pin: v })} error={shown.pin} testId="profile-create-pin" />
            <PinField
              label="Repite el PIN"
              value={form.pinConfirm}
              onChange={(v) => set({ pinConfirm: v })}
              error={shown.pinConfirm}
              testId="profile-create-pin-confirm"
            />
          </div>
        )}

        <div className={`pf-eula ${shown.eula ? "has-error" : ""}`}>
          <label className="pf-check" htmlFor={ids.eula}>
            <input
              id={ids.eula}
              type="checkbox"
              checked={form.eulaAccepted}
              onChange={(e) => set({ eulaAccepted: e.target.checked })}
              data-testid="profile-create-eula"
            />
            <span>
              He leído y acepto el contrato de licencia de Vornix (versión {EULA_VERSION}).{" "}
              <button
                type="button"
                className="pf-link"
                aria-expanded={showTerms}
                aria-controls={ids.terms}
                onClick={() => setShowTerms((v) => !v)}
              >
                {showTerms ? "Ocultar" : "Leer el contrato"}
              </button>
            </span>
          </label>
          {showTerms && (
            <div id={ids.terms} className="pf-terms" tabIndex={0} aria-label="Contrato de licencia">
              <p>
                Vornix es un reproductor y organizador de música que funciona en este equipo. Tu biblioteca, tus
                listas y tus ajustes se guardan en la carpeta de datos de la aplicación y no se envían a ningún
                servidor sin que lo pidas.
              </p>
              <p>
                Cada perfil guarda sus datos por separado. El PIN protege la bóveda del perfil; si lo olvidas, Vornix
                no puede recuperarlo.
              </p>
              <p>
                Eres responsable de tener derecho a usar la música que añadas. Vornix se ofrece tal cual, sin
                garantías; nadie responde de pérdidas de datos causadas por su uso.
              </p>
            </div>
          )}
          {shown.eula && (
            <p className="pf-field-error" role="alert">
              {shown.eula}
            </p>
          )}
        </div>

        {failure && (
          <p className="pf-form-error" role="alert" data-testid="profile-create-error">
            {failure}
          </p>
        )}
      </form>
    </Dialog>
  );
}
