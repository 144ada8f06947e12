// Listening statistics as the back-end writes them, and the analyses the statistics view shows.
import type { Track } from "../../shared/tracks";

export interface TopTrackStat {
  track_id: string;
  title?: string;
  artist: string | null;
  play_count: number;
  total_secs: number;
}

export interface ListenSessionRow {
  id?: number;
  track_id: string;
  started_at: string;
  ended_at?: string | null;
  duration_secs: number;
  completed?: boolean;
}

export interface ListenStats {
  total_listens: number;
  total_hours: number;
  session_count: number;
  top_tracks: TopTrackStat[];
  recent_sessions: ListenSessionRow[];
}

export type Lang = "es" | "en";

export type StatTrack = Pick<Track, "id" | "title" | "artist" | "album" | "genre" | "cover_path" | "created_at"> &
  Pick<Track, "bpm">;

export interface StatsRequest {
  tracks: StatTrack[];
  stats: Pick<ListenStats, "top_tracks" | "recent_sessions">;
  lang?: Lang;
  /** The clock, in ms since the epoch (injected so the analyses are repeatable). */
  now?: number;
}

export interface DnaSlice {
  label: string;
  pct: number;
}

export interface Obsession {
  trackId: string;
  title: string;
  artist: string;
  playsInWindow: number;
  windowDays: number;
  obsessionPct: number;
}

export interface TimeMachineYear {
  yearsAgo: number;
  label: string;
  trackCount: number;
  topTracks: { title: string; artist: string; plays: number }[];
}

export interface EvolutionMonth {
  monthKey: string;
  label: string;
  newGenres: string[];
  discoveredArtists: { artist: string; plays: number }[];
  abandonedArtists: { artist: string; priorPlays: number; monthsSince: 1 | 2 }[];
  energyDelta: number;
  energyLevel: "calm" | "balanced" | "intense";
  avgBpm: number | null;
  totalHours: number;
  sessionCount: number;
}

export interface ArtistWiki {
  artist: string;
  discoveredAt: string;
  discoveredLabel: string;
  totalPlays: number;
  totalHours: number;
  favoriteAlbum: { album: string; plays: number };
  currentRank: number;
  peakRank: number;
  rankingHistory: { monthKey: string; rank: number }[];
  genre: string | null;
  coverPath: string | null;
  trackCount: number;
  bioParagraphs: string[];
}

export interface StatsAnswer {
  dna: { slices: DnaSlice[]; monthDeltaPct: number } | null;
  obsessions: Obsession[];
  timeMachine: TimeMachineYear[];
  evolution: EvolutionMonth[];
  artistWiki: ArtistWiki[];
}
