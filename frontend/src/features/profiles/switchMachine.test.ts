import { describe, expect, it } from "vitest";
import { IDLE, overlayVisible, stepStatuses, switchProgress, switchReducer, type SwitchAction, type SwitchState } from "./switchMachine";

const target = { name: "Ana", accentColor: "#7c3aed" };
const ev = (phase: string, detail?: string): SwitchAction => ({ type: "event", payload: detail ? { phase, detail } : { phase } });
const run = (actions: SwitchAction[], from: SwitchState = IDLE) => actions.reduce(switchReducer, from);
const startActivate: SwitchAction = { type: "start", kind: "activate", target };

describe("switch-phase state machine", () => {
  const cases: { name: string; actions: SwitchAction[]; status: SwitchState["status"]; phase?: string | null; detail?: string }[] = [
    { name: "phases advance in order", actions: [startActivate, ev("fading_audio"), ev("sealing_vault"), ev("loading_profile")], status: "running", phase: "loading_profile" },
    { name: "a late or repeated phase never moves back", actions: [startActivate, ev("loading_profile"), ev("sealing_vault"), ev("loading_profile")], status: "running", phase: "loading_profile" },
    { name: "a skipped phase is fine", actions: [startActivate, ev("fading_audio"), ev("unlocking_vault")], status: "running", phase: "unlocking_vault" },
    { name: "complete ends it", actions: [startActivate, ev("fading_audio"), ev("complete")], status: "done" },
    { name: "the answer may come before the events", actions: [startActivate, { type: "resolved" }, ev("fading_audio"), ev("complete")], status: "done" },
    { name: "error event carries the back-end detail", actions: [startActivate, ev("fading_audio"), ev("error", "VAULT_BUSY: vault ocupado durante cambio de perfil"), { type: "rejected", message: "otro" }], status: "failed", phase: "fading_audio", detail: "VAULT_BUSY: vault ocupado durante cambio de perfil" },
    { name: "refused before any phase goes back to idle", actions: [startActivate, { type: "rejected", message: "PROFILE_PIN_INVALID: PIN incorrecto" }], status: "idle" },
    { name: "refused after a phase without an error event fails with the answer", actions: [startActivate, ev("fading_audio"), ev("sealing_vault"), { type: "rejected", message: "PROFILE_BUSY: workspace ocupado — reintenta" }], status: "failed", phase: "sealing_vault", detail: "PROFILE_BUSY: workspace ocupado — reintenta" },
    { name: "events without a switch are ignored", actions: [ev("fading_audio"), ev("complete")], status: "idle" },
    { name: "unknown phases and malformed payloads are ignored", actions: [startActivate, ev("warp"), { type: "event", payload: "fading_audio" }, { type: "event", payload: null }], status: "running", phase: null },
    { name: "a return walks only its own phases", actions: [{ type: "start", kind: "return", target }, ev("fading_audio"), ev("loading_profile"), ev("sealing_vault")], status: "running", phase: "sealing_vault" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const s = run(c.actions);
      expect(s.status).toBe(c.status);
      if (c.phase !== undefined) expect("phase" in s ? s.phase : undefined).toBe(c.phase);
      if (c.detail !== undefined) expect(s.status === "failed" && s.detail).toBe(c.detail);
    });
  }

  it("draws progress, steps and the overlay from the state", () => {
    const waiting = run([startActivate]);
    expect(overlayVisible(waiting)).toBe(false);
    expect(switchProgress(waiting)).toBe(0);

    const sealing = run([startActivate, ev("fading_audio"), ev("sealing_vault")]);
    expect(overlayVisible(sealing)).toBe(true);
    expect(switchProgress(sealing)).toBeCloseTo(2 / 5);
    expect(stepStatuses(sealing).map((s) => s.status)).toEqual(["done", "active", "pending", "pending"]);

    const failed = switchReducer(sealing, ev("error", "x"));
    expect(stepStatuses(failed).map((s) => s.status)).toEqual(["done", "failed", "pending", "pending"]);

    const done = switchReducer(sealing, ev("complete"));
    expect(switchProgress(done)).toBe(1);
    expect(stepStatuses(done).every((s) => s.status === "done")).toBe(true);
    expect(switchReducer(done, { type: "reset" })).toBe(IDLE);
  });
});
