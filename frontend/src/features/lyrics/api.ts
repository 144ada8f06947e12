// Lyrics: the payload the back-end answers for a track (snake_case keys), its commands and its events.
import type { NoArgs } from "../../shell/commands";

export interface LyricWord {
  time: number | null;
  text: string;
}

/** A line as the panel shows it. */
export interface LyricCue {
  time: number | null;
  text: string;
  /** Present only on enhanced lines. */
  words?: LyricWord[];
}

/** A cue as the back-end sends it: its text by index into the record's `lines`, each text sent once. */
export interface LyricCueRef {
  time: number | null;
  line: number;
  /** Present only on enhanced lines. */
  words?: LyricWord[];
}

export interface TrackLyrics {
  track_id: string;
  plain_lyrics: string | null;
  synced_lyrics: string | null;
  source: string;
  synced: boolean;
  offset_ms: number;
  sync_quality: string;
  confidence: number | null;
  lyrics_confidence: number | null;
  engine_version: string;
  /** The cues' distinct texts, present with `cues`. */
  lines?: string[];
  cues?: LyricCueRef[];
  enhanced?: boolean;
}

export interface LyricsReady {
  trackId: string;
  hasContent: boolean;
  source: string;
}

export const LYRICS_READY_EVENT = "vornix-lyrics-ready";
export const LYRICS_PREFETCH_START_EVENT = "vornix-lyrics-prefetch-start";

declare module "../../shell/commands" {
  interface Commands {
    get_track_lyrics: { args: { trackId: string }; result: TrackLyrics | null };
    fetch_track_lyrics: { args: { trackId: string; forceFetch?: boolean | null }; result: TrackLyrics };
    prefetch_track_lyrics_cmd: { args: { trackIds: string[] }; result: null };
    save_track_lyrics: { args: { trackId: string; plainLyrics: string; syncedLyrics?: string | null }; result: TrackLyrics };
    import_lrc_file: { args: { trackId: string; filePath: string }; result: TrackLyrics };
    set_track_lyrics_offset_cmd: { args: { trackId: string; offsetMs: number }; result: TrackLyrics };
    auto_correct_lyrics_offset_cmd: { args: { trackId: string }; result: TrackLyrics };
  }
}

export type { NoArgs };
