import { useRef, useState, type FormEvent } from "react";
import { Button, Dialog } from "../../shared/ui";
import { profilesApi } from "./api";
import { Avatar } from "./Avatar";
import { PinField } from "./PinField";
import { describeProfileError, pinRuleError } from "./rules";
import type { DeletedProfile, ProfileCard } from "./types";
import { useLockout } from "./useLockout";

export interface DeleteProfileDialogProps {
  profile: ProfileCard;
  onDeleted: (deleted: DeletedProfile) => void;
  onCancel: () => void;
}

/** Confirms a profile's deletion; a protected profile also takes its PIN. */
export function DeleteProfileDialog({ profile, onDeleted, onCancel }: DeleteProfileDialogProps) {
  const [pin, setPin] = useState("");
  const [pinError, setPinError] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const { locked, lockFor } = useLockout();
  const pinRef = useRef<HTMLInputElement>(null);
  const guest = profile.kind === "guest";

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy || locked) return;
    if (profile.pinRequired) {
      const rule = pinRuleError(pin);
      if (rule) {
        setPinError(rule);
        pinRef.current?.focus();
        return;
      }
    }
    setBusy(true);
    setFailure(null);
    setPinError(null);
    try {
      onDeleted(await profilesApi.remove(profile.id, profile.pinRequired ? pin : undefined));
    } catch (err) {
      const view = describeProfileError(err instanceof Error ? err.message : String(err));
      setBusy(false);
      if (view.kind === "lockout" && view.retryAfter) lockFor(view.retryAfter);
      if (["pin_invalid", "pin_required", "pin_rule", "lockout"].includes(view.kind) && profile.pinRequired) {
        setPinError(view.message);
        setPin("");
        requestAnimationFrame(() => pinRef.current?.focus());
      } else {
        setFailure(view.message);
      }
    }
  };

  return (
    <Dialog title="Borrar perfil" tone="danger" onClose={busy ? undefined : onCancel} size="sm" testId="profile-delete-dialog">
      <form className="pf-form" onSubmit={(e) => void submit(e)} noValidate>
        <div className="pf-delete-who">
          <Avatar name={profile.displayName} color={profile.accentColor} imageRef={profile.avatarPath} size={44} />
          <div>
            <p className="pf-delete-name">{profile.displayName}</p>
            <p className="pf-field-hint">{guest ? "Perfil de invitado" : "Perfil estándar"}</p>
          </div>
        </div>
        <p className="pf-dialog-lead">
          Se borrarán de forma segura su biblioteca, su bóveda, sus ajustes y todo lo que guarde la carpeta del
          perfil en este equipo. No se puede deshacer.
        </p>
        {profile.pinRequired && (
          <PinField
            ref={pinRef}
            label="PIN del perfil"
            value={pin}
            onChange={(v) => {
              setPin(v);
              if (!locked) setPinError(null);
            }}
            error={pinError}
            autoFocus
            testId="profile-delete-pin"
          />
        )}
        {failure && (
          <p className="pf-form-error" role="alert" data-testid="profile-delete-error">
            {failure}
          </p>
        )}
        <div className="pf-form-actions">
          <Button onClick={onCancel} disabled={busy} data-autofocus={profile.pinRequired ? undefined : ""} data-testid="profile-delete-cancel">
            Cancelar
          </Button>
          <Button type="submit" variant="danger" busy={busy} disabled={locked} data-testid="profile-delete-confirm">
            Borrar perfil
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
