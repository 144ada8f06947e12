// What the party's guests see of the player and what they may do to it: the published snapshot (only
// when something a guest notices changed) and the remote commands carried out on the player.
import type { Track } from "../library";
import type { PlayerSnapshot } from "../player";

export const PARTY_COMMAND_EVENT = "party-command";
// At most this many entries of the queue, from the current one on.
export const PARTY_QUEUE_LIMIT = 48;

export interface PartyCommand {
  action: string;
  value?: number | null;
  track_id?: string | null;
  requester_name?: string | null;
}

export interface PartyQueueItem {
  track_id: string;
  title: string;
  artist: string | null;
  duration_secs: number;
  is_current: boolean;
}

export interface PublishedSnapshot {
  track_id?: string;
  track_title?: string;
  track_artist?: string;
  cover_path?: string;
  is_playing: boolean;
  position_secs: number;
  duration_secs: number;
  volume: number;
  is_favorite: boolean;
  queue: PartyQueueItem[];
  shuffle: boolean;
  repeat_mode: string;
}

export function partySnapshot(s: PlayerSnapshot, position: number): PublishedSnapshot {
  const t = s.current;
  const from = Math.max(0, s.index);
  const queue = s.queue.slice(from, from + PARTY_QUEUE_LIMIT).map((q, i) => ({
    track_id: q.id,
    title: q.title,
    artist: q.artist,
    duration_secs: q.duration_secs,
    is_current: i === 0 && t !== null,
  }));
  return {
    ...(t ? { track_id: t.id, track_title: t.title, ...(t.artist ? { track_artist: t.artist } : {}), ...(t.cover_path ? { cover_path: t.cover_path } : {}) } : {}),
    is_playing: s.playing,
    position_secs: position,
    duration_secs: s.durationSecs,
    volume: s.muted ? 0 : s.volume,
    is_favorite: false,
    queue,
    shuffle: s.shuffle,
    repeat_mode: s.repeat,
  };
}

/** What must change for a new publication: track, playing, quarter seconds, hundredths of volume, shuffle, repeat, queue. */
export function publicationKey(p: PublishedSnapshot): string {
  return [
    p.track_id ?? "",
    p.is_playing,
    Math.round(p.position_secs * 4),
    Math.round(p.volume * 100),
    p.shuffle,
    p.repeat_mode,
    p.queue.map((q) => q.track_id).join(","),
  ].join("|");
}

/** The player's side of a remote command. */
export interface RemotePlayer {
  snapshot(): PlayerSnapshot;
  togglePlay(): Promise<void>;
  next(): Promise<void>;
  previous(): Promise<void>;
  seek(secs: number): Promise<void>;
  setVolume(v: number): void;
  jump(index: number): Promise<void>;
  playNext(track: Track): void;
  lookup(id: string): Promise<Track | null>;
  // The current track's favourite mark: the same pin the page and the tray set.
  toggleFavorite(): Promise<void>;
}

export async function runPartyCommand(player: RemotePlayer, c: PartyCommand): Promise<void> {
  const value = typeof c.value === "number" && Number.isFinite(c.value) ? c.value : null;
  switch (c.action) {
    case "toggle_play":
      return player.togglePlay();
    case "next":
      return player.next();
    case "previous":
      return player.previous();
    case "seek":
      if (value !== null) await player.seek(Math.max(0, value));
      return;
    case "set_volume":
      if (value !== null) player.setVolume(Math.min(1, Math.max(0, value)));
      return;
    case "toggle_favorite":
      return player.toggleFavorite();
    case "play_queue_index": {
      // The guests' queue starts at the current entry.
      const s = player.snapshot();
      if (value === null || value < 0) return;
      const index = Math.max(0, s.index) + Math.floor(value);
      if (index < s.queue.length) await player.jump(index);
      return;
    }
    case "play_track_id": {
      if (!c.track_id) return;
      const s = player.snapshot();
      const at = s.queue.findIndex((t) => t.id === c.track_id);
      if (at >= 0) return player.jump(at);
      const track = await player.lookup(c.track_id);
      if (!track) return;
      player.playNext(track);
      return player.next();
    }
    default:
      return;
  }
}
