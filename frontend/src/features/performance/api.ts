// Commands and events of the performance governor and of the program in front. The optimizer state
// and the foreground record keep the back-end's snake_case keys; the budget is camelCase.

import type { Track } from "../library";

export interface OptimizationProfile {
  max_cache_items: number;
  disable_blur: boolean;
  disable_shadows: boolean;
  fps_limit: number;
  library_overscan: number;
  library_preload_rows: number;
  animation_rate: number;
  audio_priority_boost: boolean;
  idle_precompute: boolean;
  max_visible_library_rows: number;
}

export interface OptimizerState {
  active_profile: string;
  profile: OptimizationProfile;
  ram_available_gb: number;
  cpu_percent: number;
  vornix_foreground: boolean;
  vornix_minimized: boolean;
  hardware_tier: string;
  frame_stressed: boolean;
  startup_saver_mode: boolean;
  main_thread_recovery: boolean;
  tiv_boot_tier: string;
  tiv_effective_tier: string;
  on_battery: boolean;
  idle_batch_size: number;
  oxe_buffer_ms: number;
}

export interface TivBudget {
  budget: "kill_switch" | "playback_protected" | "light_background" | "full_background";
  playbackActive: boolean;
  cpuPercent: number;
  ramAvailableGb: number;
  userIdleSecs: number;
  frameStressed: boolean;
  onBattery: boolean;
  allowsP4Light: boolean;
  allowsP5Heavy: boolean;
  allowsLyricsNetwork: boolean;
  reason: string;
}

export interface ForegroundProcess {
  exe_name: string;
  exe_path: string;
  window_title: string;
  pid: number;
  is_fullscreen: boolean;
}

export const OPTIMIZER_STATE_EVENT = "vornix-optimizer-state";
export const RECOVERY_EVENT = "vornix-main-thread-recovery";
export const FOREGROUND_EVENT = "vornix-foreground-changed";

/** The machine as the program sees it at start (snake_case, as the back-end writes it). */
export interface HardwareProfile {
  cpu_cores: number;
  cpu_brand: string;
  ram_total_gb: number;
  disk_total_gb: number;
  disk_free_gb: number;
  performance_tier: string;
  rotational_disk: boolean;
  on_battery: boolean;
}

export interface SystemResources {
  vornix_ram_mb: number;
  vornix_cpu_percent: number;
  system_ram_used_gb: number;
  system_ram_total_gb: number;
  cpu_usage_percent: number;
}

export interface TopProcess {
  exe_name: string;
  memory_mb: number;
  cpu_percent: number;
}

declare module "../../shell/commands" {
  interface Commands {
    get_hardware_profile_cmd: { args: NoArgs; result: HardwareProfile };
    get_system_resources_cmd: { args: NoArgs; result: SystemResources };
    get_top_processes_cmd: { args: { limit?: number }; result: TopProcess[] };
    /** The flight recorder's last entries as a pretty-printed JSON document. */
    export_flight_recorder_cmd: { args: NoArgs; result: string };
    reload_optimizer_rules_cmd: { args: NoArgs; result: OptimizerState };
    set_frame_budget_stress_cmd: { args: { stressed: boolean }; result: null };
    trigger_main_thread_recovery_cmd: { args: NoArgs; result: null };
    get_optimizer_state_cmd: { args: NoArgs; result: OptimizerState };
    set_audio_playback_active_cmd: { args: { playing: boolean }; result: null };
    get_scheduler_snapshot_cmd: { args: NoArgs; result: TivBudget };
    touch_user_activity_cmd: { args: NoArgs; result: null };
    get_foreground_process_cmd: { args: NoArgs; result: ForegroundProcess | null };
  }
}

/** A track's precomputed values, snake_case as the back-end keeps them. */
export interface TrackPrecompute {
  track_id: string;
  cover_palette: string[] | null;
  audio_peak_db: number | null;
  audio_rms: number | null;
  computed_at: string;
}

declare module "../../shell/commands" {
  interface Commands {
    get_track_precompute_cmd: { args: { trackId: string }; result: TrackPrecompute | null };
    save_track_precompute_cmd: {
      args: { trackId: string; coverPalette?: string[] | null; audioPeakDb?: number | null; audioRms?: number | null };
      result: null;
    };
    ensure_track_audio_precompute_cmd: { args: { trackId: string }; result: Track | null };
  }
}
