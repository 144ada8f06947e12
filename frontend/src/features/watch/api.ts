// Watched playlists: the stored list, the scheduler's settings and the polls.

export interface WatchedPlaylist {
  id: string;
  label: string;
  url: string;
  knownUrls: string[];
  lastPolledAt?: string;
  lastQueued: number;
  lastError?: string;
}

export interface PlaylistWatchScheduler {
  enabled: boolean;
  intervalMin: number;
  lastRunAt?: string;
}

export interface PlaylistPollResult {
  playlistId: string;
  newUrls: string[];
  queued: number;
  error?: string;
}

export interface PlaylistPollSummary {
  playlists: PlaylistPollResult[];
  totalQueued: number;
}

declare module "../../shell/commands" {
  interface Commands {
    get_watched_playlists_cmd: { args: NoArgs; result: WatchedPlaylist[] };
    set_watched_playlists_cmd: { args: { items: WatchedPlaylist[] }; result: null };
    get_playlist_watch_scheduler_cmd: { args: NoArgs; result: PlaylistWatchScheduler };
    set_playlist_watch_scheduler_cmd: { args: { enabled: boolean; intervalMin: number }; result: null };
    poll_watched_playlist_cmd: { args: { playlistId: string }; result: PlaylistPollResult };
    poll_all_watched_playlists_cmd: { args: NoArgs; result: PlaylistPollSummary };
  }
}
