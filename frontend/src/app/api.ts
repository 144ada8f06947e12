// Commands only the frame itself sends.

/** `get_vornix_health_cmd`: the usage figures of this data folder. */
export interface HealthFigures {
  activeHours: number;
  songsPlayed: number;
  listenHours: number;
  libraryScans: number;
  avgRamMb: number;
  avgCpuPct: number;
  sampleCount: number;
  lastSampleAt: string | null;
}

/** `get_start_notices_cmd`: what the start had to tell the user before the page listened. */
export interface StartNotice {
  level: "warn" | "info";
  message: string;
  source: string;
}

/** Sent with the whole list when a check beside the start adds to it after the page may have asked. */
export const START_NOTICES_EVENT = "vornix-start-notices";

/** How this window was started. */
export type LaunchMode = "primary" | "safe_mode" | "duplicate_notice";

declare module "../shell/commands" {
  interface Commands {
    get_app_launch_mode_cmd: { args: NoArgs; result: LaunchMode };
    get_vornix_health_cmd: { args: NoArgs; result: HealthFigures };
    get_start_notices_cmd: { args: NoArgs; result: StartNotice[] };
  }
}
