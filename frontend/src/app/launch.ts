import { CommandError, ConnectionError, invoke, isCommandNotFound } from "../shell/client";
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

  let recovery: UpdateRecovery | null = null;
  try {
    recovery = await invoke("get_update_recovery_cmd");
  } catch (err) {
    // Builds without the update guard have no such command; that is not a failure of the start.
    if (!(err instanceof CommandError)) throw err;
  }
  const safe = mode === "safe_mode" || mode === "safe" || recovery?.safeMode === true;
  return { kind: safe ? "safe" : "primary", recovery };
}
