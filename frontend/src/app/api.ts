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

/** How this window was started. */
export type LaunchMode = "primary" | "safe_mode" | "duplicate_notice";

declare module "../shell/commands" {
  interface Commands {
    get_app_launch_mode_cmd: { args: NoArgs; result: LaunchMode };
    get_vornix_health_cmd: { args: NoArgs; result: HealthFigures };
  }
}
