import { CommandError, ConnectionError, invoke, isCommandNotFound, shellClient } from "../shell/client";
import type { CommandName } from "../shell/commands";
import type { UpdateRecovery } from "../features/recovery/api";

export type LaunchKind = "primary" | "notice" | "safe";

export interface LaunchInfo {
  kind: LaunchKind;
  recovery: UpdateRecovery | null;
}

export interface LaunchOptions {
  /** How often to ask again while the back-end is still setting up. */
  attempts?: number;
  delayMs?: number;
  sleep?: (ms: number) => Promise<void>;
}

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/**
 * What the application's first view reads as it mounts, one view after the other: the preferences, then
 * the identity gate's profiles and first-run question and the crash-recovery offer. Asked together as soon
 * as the start is known not to be a second copy, so the first view waits for one answer instead of a chain.
 */
export const FIRST_VIEW_READS: readonly CommandName[] = [
  "get_app_preferences_cmd",
  "get_dual_state",
  "get_dual_onboarding_state_cmd",
  "get_crash_recovery_cmd",
];

/**
 * Asks the back-end how this window was started. Set-up may still be running when the page loads,
 * so a refused answer is asked again for a few seconds before it counts as a failure.
 */
export async function detectLaunch(opts: LaunchOptions = {}): Promise<LaunchInfo> {
  const attempts = opts.attempts ?? 20;
  const sleep = opts.sleep ?? wait;
  let mode: unknown;
  for (let i = 0; ; i++) {
    try {
      mode = await invoke("get_app_launch_mode_cmd");
      break;
    } catch (err) {
      if (err instanceof ConnectionError || isCommandNotFound(err) || i + 1 >= attempts) throw err;
      await sleep(opts.delayMs ?? 250);
    }
  }
  if (mode === "duplicate_notice") return { kind: "notice", recovery: null };
  const client = shellClient();
  const safeMode = mode === "safe_mode" || mode === "safe";
  if (!safeMode) client.readAhead(FIRST_VIEW_READS);

  let recovery: UpdateRecovery | null = null;
  try {
    recovery = await invoke("get_update_recovery_cmd");
  } catch (err) {
    // Builds without the update guard have no such command; that is not a failure of the start.
    if (!(err instanceof CommandError)) {
      client.dropReadAhead();
      throw err;
    }
  }
  const safe = safeMode || recovery?.safeMode === true;
  if (safe) client.dropReadAhead();
  return { kind: safe ? "safe" : "primary", recovery };
}
