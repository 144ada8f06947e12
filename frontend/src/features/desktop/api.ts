// Desktop integration: the media controls (MPRIS on Linux), the tray icon and the Discord presence.

export interface DiscordPresence {
  title: string;
  artist: string;
  album: string | null;
  coverPath: string | null;
  positionSecs: number;
  durationSecs: number;
  isPlaying: boolean;
  profileSlug?: string;
}

export const THUMBBAR_STATE_EVENT = "vornix-thumbbar-state";

/** The presses of the desktop media controls (payload null). */
export const THUMBBAR_EVENTS = [
  "thumbbar-previous",
  "thumbbar-play-pause",
  "thumbbar-stop",
  "thumbbar-next",
  "thumbbar-shuffle",
  "thumbbar-repeat",
  "thumbbar-favorite",
  "thumbbar-add-playlist",
] as const;
export type ThumbbarEvent = (typeof THUMBBAR_EVENTS)[number];

/** What the desktop media controls ask of the player besides presses: a seek (seconds from the start), a volume. */
export const MPRIS_SEEK_EVENT = "vornix-mpris-seek";
export const MPRIS_VOLUME_EVENT = "vornix-mpris-volume";
export interface MprisSeek {
  positionSecs: number;
}
export interface MprisVolume {
  volume: number;
}

/** Files were handed to the program (a file manager's «Abrir con Vornix», a later start): take them (payload null). */
export const FILES_OPENED_EVENT = "vornix-files-opened";
/** One opening: its tracks in the order handed (files already in the library too) and the files left out; or why it failed. */
export interface OpenedBatch {
  trackIds: string[];
  handed: number;
  added: number;
  skipped: number;
  skippedFiles: { path: string; reason: string }[];
  error?: string | null;
}

declare module "../../shell/commands" {
  interface Commands {
    take_opened_files_cmd: { args: NoArgs; result: OpenedBatch[] };
    init_thumbbar_cmd: { args: NoArgs; result: null };
    update_thumbbar_cmd: { args: { isPlaying: boolean; shuffle: boolean; repeat?: string | null }; result: null };
    update_discord_presence_cmd: { args: { enabled: boolean; clientId?: string | null }; result: null };
    clear_discord_presence_cmd: { args: NoArgs; result: null };
    publish_discord_presence_cmd: { args: { presence: DiscordPresence }; result: null };
    set_tray_enabled: { args: { enabled: boolean }; result: null };
  }
}
