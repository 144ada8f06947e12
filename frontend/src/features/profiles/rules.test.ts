import { describe, expect, it } from "vitest";
import { coverCrop, pictureFileError } from "./images";
import {
  PIN_DIGITS_RULE,
  PIN_LENGTH_RULE,
  PIN_MISMATCH,
  describeProfileError,
  initials,
  pinRuleError,
  profileChanges,
  safeColor,
  sanitizePinInput,
  validateCreateForm,
} from "./rules";

describe("PIN rules", () => {
  it("takes 4 to 8 digits, length checked first", () => {
    const cases: [string, string | null][] = [
      ["", PIN_LENGTH_RULE],
      ["123", PIN_LENGTH_RULE],
      ["1234", null],
      ["12345678", null],
      ["123456789", PIN_LENGTH_RULE],
      ["12a4", PIN_DIGITS_RULE],
      ["１２３４", PIN_DIGITS_RULE],
    ];
    for (const [pin, want] of cases) expect(pinRuleError(pin), pin).toBe(want);
    expect(sanitizePinInput("12-a34 5678 9")).toBe("12345678");
  });

  it("checks the create form as a whole", () => {
    const ok = { name: "  Ana ", usePin: true, pin: "7391", pinConfirm: "7391", eulaAccepted: true };
    expect(validateCreateForm(ok)).toEqual({});
    expect(validateCreateForm({ ...ok, usePin: false, pin: "1" })).toEqual({});
    expect(validateCreateForm({ ...ok, pinConfirm: "7390" })).toEqual({ pinConfirm: PIN_MISMATCH });
    expect(validateCreateForm({ ...ok, pin: "73", pinConfirm: "73" })).toEqual({ pin: PIN_LENGTH_RULE });
    const bad = validateCreateForm({ ...ok, name: "   ", eulaAccepted: false });
    expect(Object.keys(bad).sort()).toEqual(["eula", "name"]);
    expect(validateCreateForm({ ...ok, name: "x".repeat(41) }).name).toMatch(/40/);
  });
});

describe("back-end error texts", () => {
  it("sorts by code and keeps the lock-out text as sent", () => {
    expect(describeProfileError("Demasiados intentos — espera 30 s")).toEqual({
      kind: "lockout",
      message: "Demasiados intentos — espera 30 s",
      retryAfter: 30,
    });
    expect(describeProfileError("PROFILE_PIN_INVALID: PIN incorrecto")).toEqual({ kind: "pin_invalid", message: "PIN incorrecto" });
    expect(describeProfileError("PROFILE_PIN_REQUIRED: Se requiere el PIN del perfil").kind).toBe("pin_required");
    expect(describeProfileError("PROFILE_DELETE_LAST: no puedes borrar el único perfil estándar")).toEqual({
      kind: "delete_last",
      message: "No puedes borrar el único perfil estándar",
    });
    expect(describeProfileError("VAULT_BUSY: vault ocupado durante cambio de perfil").kind).toBe("busy");
    expect(describeProfileError(PIN_DIGITS_RULE).kind).toBe("pin_rule");
    // Texts without a code reach the user untouched.
    expect(describeProfileError("perfil no encontrado: abc")).toEqual({ kind: "other", message: "perfil no encontrado: abc" });
    expect(describeProfileError("").message).not.toBe("");
  });
});

describe("profile page helpers", () => {
  it("sends only what changed", () => {
    const stored = { display_name: "Ana", bio: null, accent_color: "#E91429" };
    expect(profileChanges(stored, { name: " Ana ", bio: "", accent: "#e91429" })).toEqual({});
    expect(profileChanges(stored, { name: "Ana María", bio: "Jazz", accent: "#22c55e" })).toEqual({
      display_name: "Ana María",
      bio: "Jazz",
      accent_color: "#22c55e",
    });
  });

  it("draws names, colours and crops", () => {
    expect(initials(" ana  maría lópez ")).toBe("AL");
    expect(initials("Ñu")).toBe("Ñ");
    expect(initials("")).toBe("?");
    expect(safeColor("#7c3aed")).toBe("#7c3aed");
    expect(safeColor("red; background:url(x)")).toBe("#64748b");
    expect(coverCrop({ width: 2000, height: 1000 }, { width: 512, height: 512 })).toEqual({ sx: 500, sy: 0, sw: 1000, sh: 1000 });
    expect(coverCrop({ width: 1500, height: 1500 }, { width: 1500, height: 500 })).toEqual({ sx: 0, sy: 500, sw: 1500, sh: 500 });
    expect(pictureFileError({ type: "image/png", size: 10 })).toBeNull();
    expect(pictureFileError({ type: "application/pdf", size: 10 })).not.toBeNull();
    expect(pictureFileError({ type: "image/png", size: 0 })).not.toBeNull();
  });
});
