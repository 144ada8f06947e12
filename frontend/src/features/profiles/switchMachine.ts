// The profile-switch animation as a pure state machine: the command's start and end, and the
// `profile-switch-phase` events between them, which may arrive before or after the command's answer.

import type { SwitchPhasePayload } from "./types";

export type SwitchKind = "activate" | "return";

/** Who the switch is about, for the overlay. */
export interface SwitchTarget {
  name: string;
  accentColor: string;
  avatarRef?: string | null;
}

export type StepPhase = "fading_audio" | "sealing_vault" | "loading_profile" | "unlocking_vault";

export const STEPS: Record<SwitchKind, StepPhase[]> = {
  activate: ["fading_audio", "sealing_vault", "loading_profile", "unlocking_vault"],
  return: ["fading_audio", "sealing_vault"],
};

export type SwitchState =
  | { status: "idle" }
  | { status: "running"; kind: SwitchKind; target: SwitchTarget | null; phase: StepPhase | null }
  | { status: "done"; kind: SwitchKind; target: SwitchTarget | null }
  | { status: "failed"; kind: SwitchKind; target: SwitchTarget | null; phase: StepPhase | null; detail: string };

export type SwitchAction =
  | { type: "start"; kind: SwitchKind; target: SwitchTarget | null }
  | { type: "event"; payload: unknown }
  | { type: "resolved" }
  | { type: "rejected"; message: string }
  | { type: "reset" };

export const IDLE: SwitchState = { status: "idle" };

function parsePayload(payload: unknown): SwitchPhasePayload | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (typeof p["phase"] !== "string") return null;
  return { phase: p["phase"], detail: typeof p["detail"] === "string" ? p["detail"] : undefined };
}

export function switchReducer(state: SwitchState, action: SwitchAction): SwitchState {
  switch (action.type) {
    case "start":
      return { status: "running", kind: action.kind, target: action.target, phase: null };
    case "reset":
      return IDLE;
    case "event": {
      // Events outside a switch this page started, or after its end, change nothing.
      if (state.status !== "running") return state;
      const p = parsePayload(action.payload);
      if (!p) return state;
      if (p.phase === "complete") return { status: "done", kind: state.kind, target: state.target };
      if (p.phase === "error")
        return { ...state, status: "failed", detail: p.detail || "El cambio de perfil falló." };
      const steps = STEPS[state.kind];
      const next = steps.indexOf(p.phase as StepPhase);
      if (next < 0) return state;
      // Phases only move forward: a late or repeated event never winds the animation back.
      const current = state.phase ? steps.indexOf(state.phase) : -1;
      return next > current ? { ...state, phase: steps[next]! } : state;
    }
    case "resolved":
      if (state.status !== "running") return state;
      return { status: "done", kind: state.kind, target: state.target };
    case "rejected":
      if (state.status === "failed") return state;
      if (state.status !== "running") return state;
      // Refused before any phase (PIN, terms, busy registry): nothing changed, the caller shows it.
      if (state.phase === null) return IDLE;
      return { ...state, status: "failed", detail: action.message };
  }
}

/** Fraction of the animation to draw, 0 to 1. */
export function switchProgress(state: SwitchState): number {
  if (state.status === "done") return 1;
  if (state.status !== "running" || state.phase === null) return 0;
  const steps = STEPS[state.kind];
  return (steps.indexOf(state.phase) + 1) / (steps.length + 1);
}

export type StepStatus = "pending" | "active" | "done" | "failed";

/** Each step of the kind with its look: steps before the current one are done. */
export function stepStatuses(state: SwitchState): { phase: StepPhase; status: StepStatus }[] {
  if (state.status === "idle") return [];
  const steps = STEPS[state.kind];
  if (state.status === "done") return steps.map((phase) => ({ phase, status: "done" }));
  const current = state.phase ? steps.indexOf(state.phase) : -1;
  const here: StepStatus = state.status === "failed" ? "failed" : "active";
  // A failure before the first phase shows on the first step.
  const at = state.status === "failed" ? Math.max(current, 0) : current;
  return steps.map((phase, i) => ({ phase, status: i < at ? "done" : i === at ? here : "pending" }));
}

/** Whether the overlay shows: once the back-end reported a phase, and until the page hides it. */
export function overlayVisible(state: SwitchState): boolean {
  if (state.status === "running") return state.phase !== null;
  return state.status === "done" || state.status === "failed";
}
