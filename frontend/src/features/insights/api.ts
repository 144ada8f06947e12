// Commands of the listening insights: the music biography, the listening figures, the living library,
// the decay feed, similar tracks and curation from a prompt. Keys are the back-end's, byte for byte
// (these payloads are snake_case; similar tracks and the living library are as the back-end writes them).
import type { Track } from "../../shared/tracks";

export const INSIGHTS_UPDATED = "vornix-insights-updated";

export interface MonthlyTrend {
  year: number;
  month: number;
  top_artist: string | null;
  top_artist_id: string | null;
  top_genre: string | null;
  total_seconds: number;
  total_hours: number;
  session_count: number;
  avg_bpm: number | null;
}

export interface AnchorMoment {
  event_type: "month_story" | "artist_discovery" | "rhythm_shift" | string;
  target_id: string;
  target_label: string | null;
  secondary_label: string | null;
  moment_at: string;
  narrative_es: string | null;
  narrative_en: string | null;
}

export interface MusicBiography {
  monthly_trends: MonthlyTrend[];
  anchor_moments: AnchorMoment[];
  last_computed_at: string | null;
  rhythm_shift_pct: number | null;
}

export interface GenreWeight {
  genre: string;
  play_count: number;
  total_secs: number;
}
export interface ListenAggregates {
  genre_weights: GenreWeight[];
  bpm_weights: { bucket: string; play_count: number }[];
  key_weights: { key: string; play_count: number }[];
}

export interface TopTrackStat {
  track_id: string;
  title: string;
  artist: string;
  play_count: number;
  total_secs: number;
}

export interface IdentityStats {
  unique_artists: number;
  flac_hours: number;
  night_sessions: number;
  total_listens: number;
  distinct_albums: number;
  weekly_listens: number;
  monthly_hours: number;
  monthly_top: TopTrackStat[];
  library_tracks: number;
  playlist_count: number;
  total_hours: number;
  longest_session_secs: number;
  morning_sessions: number;
  weekend_sessions: number;
  unique_formats: number;
  streak_days: number;
  distinct_genres: number;
  completed_listens: number;
}

export interface DecayFeedItem {
  track: Track;
  score: number;
}

export interface ArtistLivingStats {
  artist: string;
  discovered_at: string;
  last_listen_at: string | null;
  total_plays: number;
  total_hours: number;
  current_rank: number;
  peak_rank: number;
  best_era_month: string | null;
  best_era_plays: number;
  track_count: number;
  cover_path: string | null;
  favorite_album: string | null;
  favorite_album_plays: number;
}

export interface SimilarTrack {
  track: Track;
  score: number;
}

export interface ListeningProfile {
  dayOfWeek: number;
  hourOfDay: number;
  patterns: { genre: string | null; artist: string; weight: number }[];
  moodLabelEs: string;
  moodLabelEn: string;
  stationPrompt: string;
}

export interface CuratedPick {
  track_id: string;
  title: string;
  artist: string;
  score: number;
  reason: string;
}

export interface CuratedPlaylist {
  prompt: string;
  picks: CuratedPick[];
  total_duration_secs: number;
  generated_at: string;
}

declare module "../../shell/commands" {
  interface Commands {
    get_music_biography_cmd: { args: NoArgs; result: MusicBiography };
    refresh_music_biography_cmd: { args: NoArgs; result: MusicBiography };
    get_listen_aggregates: { args: NoArgs; result: ListenAggregates };
    get_identity_stats: { args: NoArgs; result: IdentityStats };
    get_decay_feed_cmd: { args: { limit?: number }; result: DecayFeedItem[] };
    get_living_library_cmd: { args: { limit?: number }; result: ArtistLivingStats[] };
    get_artist_living_stats_cmd: { args: { artist: string }; result: ArtistLivingStats | null };
    get_similar_tracks_cmd: { args: { trackId: string; limit?: number }; result: SimilarTrack[] };
    get_listening_profile_cmd: { args: NoArgs; result: ListeningProfile };
    curate_from_prompt_cmd: { args: { prompt: string; limit?: number; targetDurationSecs?: number }; result: CuratedPlaylist };
  }
}

const MONTHS_ES = ["enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre", "noviembre", "diciembre"];

/** "mar 2025": the short month label of a bar. */
export function monthLabel(year: number, month: number): string {
  return `${(MONTHS_ES[month - 1] ?? "mes").slice(0, 3)} ${year}`;
}

/** Hours with one decimal and a decimal comma, as the figures are shown. */
export function hoursText(hours: number): string {
  return `${hours.toFixed(1).replace(".", ",")} h`;
}
