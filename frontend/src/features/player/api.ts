// Commands and events of the player: the native engine, the saved player state, the tray, and the
// listening intelligence's shuffle figures (best effort). The listening statistics and profile commands are
// typed by the statistics and insights features.
import { createHandoff } from "../../shared/handoff";
import type { Track } from "../../shared/tracks";
import type { SoundProfileArg } from "./sound/profile";

/** A smart crate's tracks for the player: ordered by the brain, often-skipped tracks left out when the crate asks. */
export interface CrateForPlayer {
  crateId: string;
  name: string;
  tracks: Track[];
  total: number;
}

/** The engine's fuller status; the player reads the playback fields. */
export interface OxeStatus {
  active: boolean;
  current_path: string | null;
  preset: string;
  last_error: string | null;
  position_secs: number;
  duration_secs: number;
  gain_linear: number;
  crossfading: boolean;
  last_tta_ms: number;
  /** The device the output is open on; none: the system's default. */
  output_device_id?: string | null;
  /** Wall-clock ms since the epoch of the last play's request and of its first samples at the output. */
  play_requested_at_ms?: number | null;
  first_audio_at_ms?: number | null;
  /** Counts the tracks the engine started, one more for each, a track handed ahead taking over included. */
  track_serial?: number;
  /** The track id of the track that plays, and of the one handed ahead while it waits. */
  current_tag?: string | null;
  next_tag?: string | null;
}

/** The saved player state (one row). */
export interface PlaybackState {
  track_id: string | null;
  position_secs: number;
  queue: string[];
  shuffle: boolean;
  repeat: string;
  is_playing: boolean;
}

export interface AffinityEntry {
  id: string;
  score: number;
}

declare module "../../shell/commands" {
  interface Commands {
    /** `soundProfile`: the processing the engine applies to the track's samples; null or absent plays it untouched. */
    oxe_play_track_cmd: {
      args: { trackId: string; preset?: string | null; startSecs?: number | null; gainLinear?: number | null; soundProfile?: SoundProfileArg | null };
      result: null;
    };
    oxe_crossfade_track_cmd: {
      args: {
        trackId: string;
        preset?: string | null;
        startSecs?: number | null;
        fadeMs: number;
        gainLinear?: number | null;
        soundProfile?: SoundProfileArg | null;
      };
      result: null;
    };
    /** The track to follow the current one, joined by the engine at its end (fadeMs 0) or crossfaded; trackId null takes it back. */
    oxe_queue_next_track_cmd: {
      args: {
        trackId: string | null;
        preset?: string | null;
        startSecs?: number | null;
        endSecs?: number | null;
        fadeMs?: number;
        gainLinear?: number | null;
        afterTrackId?: string | null;
        soundProfile?: SoundProfileArg | null;
      };
      result: null;
    };
    /** Changes the processing of the track that plays, without a click; null plays it untouched. */
    oxe_set_sound_profile_cmd: { args: { soundProfile: SoundProfileArg | null }; result: null };
    oxe_seek_cmd: { args: { secs: number }; result: null };
    oxe_stop_cmd: { args: NoArgs; result: null };
    oxe_set_gain_cmd: { args: { gainLinear: number }; result: null };
    get_oxe_status_cmd: { args: NoArgs; result: OxeStatus };
    get_playback_state: { args: NoArgs; result: PlaybackState };
    save_playback_state: { args: { statePayload: PlaybackState }; result: null };
    touch_playback_activity_cmd: { args: NoArgs; result: null };
    update_tray_now_playing: { args: { title: string | null; artist: string | null; isPlaying: boolean }; result: null };
    get_shuffle_affinity_cmd: { args: NoArgs; result: { tracks: AffinityEntry[]; artists: AffinityEntry[] } };
    bump_shuffle_affinity_cmd: { args: { trackId: string; delta: number }; result: unknown };
    import_shuffle_affinity_cmd: { args: { payload: { trackAffinity: AffinityEntry[]; artistAffinity: AffinityEntry[] } }; result: unknown };
    load_smart_crate_into_player_cmd: { args: { id: string; limit?: number | null }; result: CrateForPlayer };
    get_crossfade_dj_duration_cmd: { args: { fromTrackId: string; toTrackId: string; fallbackMs: number }; result: { duration_ms: number } };
  }
}

export const PLAYBACK_STATE_EVENT = "vornix-playback-state-updated";
export const BRAIN_UPDATED_EVENT = "vornix-brain-updated";
export const TRAY_EVENTS = { playPause: "tray-play-pause", next: "tray-next", previous: "tray-previous" } as const;
/** A command of the command-line tool, forwarded by the back-end's local command server. */
export const CLI_COMMAND_EVENT = "cli-command";
export interface CliCommand {
  action: string;
  url?: string;
}

/** Player actions asked for from elsewhere (the search palette's quick commands). */
export type PlayerCommand =
  | { kind: "playPause" }
  | { kind: "next" }
  | { kind: "previous" }
  | { kind: "volume"; value: number }
  | { kind: "nowPlaying" };

export const playerCommandRequest = createHandoff<PlayerCommand>();
