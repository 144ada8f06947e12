import { createContext, useContext } from "react";
import type { DualState, ProfileSummary } from "./types";

export interface SwitchOutcome {
  ok: boolean;
  /** The back-end's text when the switch did not happen. */
  error?: string;
  /** The failure came after the switch had begun; the switch overlay has already shown it. */
  shown?: boolean;
}

/** What the identity gate offers the views behind it. */
export interface IdentityApi {
  dual: DualState | null;
  session: ProfileSummary | null;
  /** Leaves the active profile (when one is active) and shows the identity gate. */
  openGate(): Promise<SwitchOutcome>;
  refresh(): Promise<void>;
}

export const IdentityContext = createContext<IdentityApi | null>(null);

/** Null outside the identity gate (a frame started without it). */
export function useIdentity(): IdentityApi | null {
  return useContext(IdentityContext);
}
