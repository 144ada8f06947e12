// Commands of the crash-recovery offer and the safe-mode view.
import type { CrashRecoveryStatus } from "./session";

/** What the update guard reports about the last starts (absent when the command does not exist). */
export interface UpdateRecovery {
  safeMode: boolean;
  installFailed: boolean;
  bootFailures: number;
  failureMessage: string | null;
  logTail: string | null;
  externalProgress: { phase: string; percent: number; message: string; updated_at: string } | null;
}

declare module "../../shell/commands" {
  interface Commands {
    get_crash_recovery_cmd: { args: NoArgs; result: CrashRecoveryStatus };
    dismiss_crash_recovery_cmd: { args: NoArgs; result: null };
    init_runtime_cmd: { args: NoArgs; result: null };
    begin_runtime_session_cmd: { args: NoArgs; result: null };
    clear_update_safe_mode_cmd: { args: NoArgs; result: null };
    // Builds without the update guard answer "Command get_update_recovery_cmd not found".
    get_update_recovery_cmd: { args: NoArgs; result: UpdateRecovery };
  }
}
