// Pure decisions of the profile views: PIN form rules, how a back-end error text is shown, names and
// colours. No React, no commands.

export const PIN_LENGTH_RULE = "El PIN debe tener entre 4 y 8 dígitos";
export const PIN_DIGITS_RULE = "El PIN solo puede contener números";
export const PIN_MISMATCH = "Los dos PIN no coinciden";
export const NAME_REQUIRED = "Escribe un nombre para el perfil";
export const NAME_MAX = 40;

/** The same rules the vault applies, checked first so the user is not sent round the back-end. */
export function pinRuleError(pin: string): string | null {
  if (pin.length < 4 || pin.length > 8) return PIN_LENGTH_RULE;
  if (!/^[0-9]+$/.test(pin)) return PIN_DIGITS_RULE;
  return null;
}

/** Keeps what a PIN field may hold: digits only, at most eight. */
export function sanitizePinInput(raw: string): string {
  return raw.replace(/[^0-9]/g, "").slice(0, 8);
}

export interface CreateForm {
  name: string;
  usePin: boolean;
  pin: string;
  pinConfirm: string;
  eulaAccepted: boolean;
}

export type CreateFormErrors = Partial<Record<"name" | "pin" | "pinConfirm" | "eula", string>>;

export function validateCreateForm(f: CreateForm): CreateFormErrors {
  const errors: CreateFormErrors = {};
  const name = f.name.trim();
  if (!name) errors.name = NAME_REQUIRED;
  else if ([...name].length > NAME_MAX) errors.name = `El nombre admite hasta ${NAME_MAX} caracteres`;
  if (f.usePin) {
    const rule = pinRuleError(f.pin);
    if (rule) errors.pin = rule;
    else if (f.pin !== f.pinConfirm) errors.pinConfirm = PIN_MISMATCH;
  }
  if (!f.eulaAccepted) errors.eula = "Acepta el contrato de licencia para crear el perfil";
  return errors;
}

export type ProfileErrorKind =
  | "pin_required"
  | "pin_invalid"
  | "pin_rule"
  | "lockout"
  | "busy"
  | "delete_active"
  | "delete_last"
  | "other";

export interface ProfileErrorView {
  kind: ProfileErrorKind;
  /** What the user reads: the back-end text without its code, or the text itself. */
  message: string;
  /** Seconds to wait before trying again (lock-out). */
  retryAfter?: number;
}

const LOCKOUT = /^Demasiados intentos — espera (\d+) s$/;

/** Sorts a back-end error text by the code before its colon; the lock-out text is kept as it came. */
export function describeProfileError(text: string): ProfileErrorView {
  const lock = LOCKOUT.exec(text);
  if (lock) return { kind: "lockout", message: text, retryAfter: Number(lock[1]) };
  if (text === PIN_LENGTH_RULE || text === PIN_DIGITS_RULE) return { kind: "pin_rule", message: text };
  const coded = /^([A-Z][A-Z0-9_]+): (.*)$/s.exec(text);
  if (!coded) return { kind: "other", message: text || "La operación falló sin dar detalles." };
  const [, code, rest] = coded as unknown as [string, string, string];
  const message = rest.charAt(0).toUpperCase() + rest.slice(1);
  switch (code) {
    case "PROFILE_PIN_REQUIRED":
      return { kind: "pin_required", message };
    case "PROFILE_PIN_INVALID":
      return { kind: "pin_invalid", message };
    case "PROFILE_BUSY":
    case "VAULT_BUSY":
      return { kind: "busy", message };
    case "PROFILE_DELETE_ACTIVE":
      return { kind: "delete_active", message };
    case "PROFILE_DELETE_LAST":
      return { kind: "delete_last", message };
    default:
      return { kind: "other", message };
  }
}

/** One or two letters for an avatar without a picture. */
export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  const first = [...words[0]!][0] ?? "";
  const second = words.length > 1 ? ([...words[words.length - 1]!][0] ?? "") : "";
  return (first + second).toUpperCase();
}

export const ACCENT_COLORS = [
  { value: "#7c3aed", label: "Violeta" },
  { value: "#e91429", label: "Carmesí" },
  { value: "#f97316", label: "Naranja" },
  { value: "#eab308", label: "Ámbar" },
  { value: "#22c55e", label: "Verde" },
  { value: "#06b6d4", label: "Turquesa" },
  { value: "#3b82f6", label: "Azul" },
  { value: "#ec4899", label: "Rosa" },
] as const;

/** A colour the page can paint with: #rgb or #rrggbb; anything else falls back to a neutral tone. */
export function safeColor(value: string | null | undefined, fallback = "#64748b"): string {
  const v = (value ?? "").trim();
  return /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(v) ? v : fallback;
}

export const PHASE_LABELS: Record<string, string> = {
  start: "Inicio del cambio",
  fading_audio: "Deteniendo la reproducción",
  sealing_vault: "Sellando la bóveda",
  audio_cleaned: "Reproducción detenida",
  vault_wiped: "Bóveda sellada",
  loading_profile: "Cargando el perfil",
  db_mounted: "Biblioteca montada",
  unlocking_vault: "Desbloqueando la bóveda",
  complete: "Listo",
  unknown: "Fase desconocida",
};

export function phaseLabel(phase: string): string {
  return PHASE_LABELS[phase] ?? phase;
}

export const BIO_MAX = 280;

export interface LocalProfileForm {
  name: string;
  bio: string;
  accent: string;
}

/** What the page form would change of the stored row: only edited fields are sent. */
export function profileChanges(
  stored: { display_name: string; bio: string | null; accent_color: string },
  form: LocalProfileForm,
): { display_name?: string; bio?: string; accent_color?: string } {
  const out: { display_name?: string; bio?: string; accent_color?: string } = {};
  if (form.name.trim() !== stored.display_name) out.display_name = form.name.trim();
  if (form.bio !== (stored.bio ?? "")) out.bio = form.bio;
  if (form.accent.toLowerCase() !== stored.accent_color.toLowerCase()) out.accent_color = form.accent;
  return out;
}

export function localProfileErrors(form: LocalProfileForm): Partial<Record<"name" | "bio", string>> {
  const errors: Partial<Record<"name" | "bio", string>> = {};
  const name = form.name.trim();
  if (!name) errors.name = "El nombre no puede quedar vacío";
  else if ([...name].length > NAME_MAX) errors.name = `El nombre admite hasta ${NAME_MAX} caracteres`;
  if ([...form.bio].length > BIO_MAX) errors.bio = `La biografía admite hasta ${BIO_MAX} caracteres`;
  return errors;
}

/** "marzo de 2024" for a stored RFC 3339 time; null when it does not parse. */
export function memberSince(createdAt: string): string | null {
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return null;
  return new Intl.DateTimeFormat("es-ES", { month: "long", year: "numeric" }).format(d);
}
