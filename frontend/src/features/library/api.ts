// Commands of the library views: listing and paging, playlists, pins, manual order, the track panel, import,
// health, the organiser and playback. Keys and shapes are the back-end's, byte for byte.
import type { FlaggedTrack, Playlist, Track, TrackAudioQuality } from "../../shared/tracks";

export type { FlaggedTrack, Playlist, Track, TrackAudioQuality };
export { chooseAudioFiles, chooseFolder } from "../../shared/dialogs";

export interface TracksPage {
  tracks: Track[];
  total: number;
  offset: number;
  limit: number;
}

export interface AlbumSummary {
  artist: string;
  album: string;
  track_count: number;
  cover_path: string | null;
  cover_track_id: string | null;
}

export interface ArtistSummary {
  artist: string;
  track_count: number;
  cover_path: string | null;
  cover_track_id: string | null;
}

export interface CreatePlaylistInput {
  name: string;
  description?: string | null;
  accent_color?: string | null;
}

/** Every key optional: an absent one keeps what is stored. */
export interface TrackMetadataUpdate {
  title?: string;
  artist?: string;
  album?: string;
  genre?: string;
  year?: number;
}

/** A file left out of the library, with why. */
export interface SkippedFile {
  path: string;
  reason: string;
}

export interface ImportSummary {
  added: number;
  removed: number;
  updated: number;
  skipped: number;
  /** The first files left out (absent when none was). */
  skippedFiles?: SkippedFile[];
}

/** The payload of the "library-import-progress" event. */
export interface ImportProgress {
  phase: string;
  done: number;
  total: number;
}

export interface RelinkResult {
  relinked: number;
  still_missing: number;
  new_root: string;
}

export interface CheckReport {
  ok: boolean;
  fixes_applied: {
    ingest_jobs_reconciled: number;
    listen_sessions_pruned: number;
    playback_queue_pruned: number;
    playlist_refs_pruned: number;
    pinned_pruned: number;
    fts_rebuilt: number;
    wal_checkpointed: boolean;
  };
  issues_remaining: {
    orphan_playback_track: boolean;
    missing_files: number;
    fts_drift: number;
    invalid_repeat_mode: boolean;
  };
  warnings: string[];
}

export interface HealthReport {
  configured_root: string;
  root_exists: boolean;
  total_tracks: number;
  accessible_tracks: number;
  missing_tracks: number;
  inconsistent_metadata: number;
  needs_relink: boolean;
  missing_covers: number;
  missing_genre: number;
  missing_bpm: number;
  missing_loudness: number;
  audio_corrupt: number;
}

export interface RepairReport {
  covers_updated: number;
  bpm_updated: number;
  genres_updated: number;
  files_restored: number;
  files_still_missing: number;
  paths_remapped: number;
}

export interface LoudnessScanResult {
  scanned: number;
  analyzed: number;
  skipped: number;
  remaining: number;
  /** "<title>: solo en la biblioteca: <why>" for each file that did not take its gains. */
  onlyInLibrary: string[];
}

export interface OrganizeItem {
  track_id: string;
  title: string;
  artist: string;
  from_path: string;
  to_path: string;
  action: string;
  reason: string | null;
}

export interface OrganizePreview {
  items: OrganizeItem[];
  would_move: number;
  duplicates: number;
  already_organized: number;
  skipped: number;
  template: string;
}

export interface OrganizeResult {
  moved: number;
  skipped_duplicates: number;
  skipped_other: number;
  skipped_busy: number;
}

export interface PlaybackTransport {
  kind: string;
  playing: boolean;
  position_secs: number;
  duration_secs: number;
}

declare module "../../shell/commands" {
  interface Commands {
    // listing and paging
    get_tracks_page: { args: { offset: number; limit: number }; result: TracksPage };
    search_tracks_page: { args: { query: string; offset: number; limit: number }; result: TracksPage };
    get_recently_played_tracks: { args: { limit: number }; result: Track[] };
    get_recent_tracks: { args: { limit: number }; result: Track[] };
    get_tracks_by_artist: { args: { artist: string }; result: Track[] };
    get_tracks: { args: NoArgs; result: Track[] };
    get_album_summaries: { args: { offset: number; limit: number }; result: AlbumSummary[] };
    get_track: { args: { id: string }; result: Track | null };
    // query commands
    get_artist_summaries: { args: { offset: number; limit: number }; result: ArtistSummary[] };
    get_track_count: { args: NoArgs; result: number };
    get_tracks_by_ids: { args: { ids: string[] }; result: Track[] };
    get_tracks_by_album: { args: { artist: string; album: string }; result: Track[] };
    // listening records
    record_play: { args: { trackId: string }; result: null };
    start_listen_session: { args: { trackId: string }; result: number };
    update_listen_session: { args: { sessionId: number; durationSecs: number; completed: boolean }; result: null };
    // playlists
    create_playlist: { args: { input: CreatePlaylistInput }; result: Playlist };
    get_playlists: { args: NoArgs; result: Playlist[] };
    get_playlist_tracks: { args: { playlistId: string }; result: Track[] };
    add_track_to_playlist: { args: { playlistId: string; trackId: string }; result: Playlist };
    remove_track_from_playlist: { args: { playlistId: string; trackId: string }; result: Playlist };
    reorder_playlist_tracks: { args: { playlistId: string; trackIds: string[] }; result: Playlist };
    delete_playlist: { args: { playlistId: string }; result: null };
    // pins
    toggle_pin: { args: { trackId: string }; result: boolean };
    toggle_pin_album: { args: { artist: string; album: string; coverPath?: string | null }; result: boolean };
    is_album_pinned: { args: { artist: string; album: string }; result: boolean };
    get_pinned_tracks: { args: NoArgs; result: Track[] };
    get_pinned_albums: { args: NoArgs; result: AlbumSummary[] };
    // keys: the Camelot codes that mix with a key (itself first)
    get_harmonic_neighbors_cmd: { args: { key: string }; result: string[] };
    // manual order
    reorder_section_tracks_cmd: { args: { sectionId: string; trackIds: string[] }; result: null };
    section_has_manual_order_cmd: { args: { sectionId: string }; result: boolean };
    // organiser
    get_organize_template: { args: NoArgs; result: string };
    set_organize_template: { args: { template: string }; result: string };
    preview_organize_cmd: { args: { template?: string | null }; result: OrganizePreview };
    apply_organize_cmd: { args: { template?: string }; result: OrganizeResult };
    // check, health and repair
    vornix_check_db_cmd: { args: { fix?: boolean }; result: CheckReport };
    get_library_health: { args: NoArgs; result: HealthReport };
    repair_library_cmd: { args: NoArgs; result: RepairReport };
    scan_library_loudness_cmd: { args: { limit?: number }; result: LoudnessScanResult };
    scan_suspicious_audio_cmd: { args: { limit?: number }; result: FlaggedTrack[] };
    analyze_track_cmd: { args: { trackId: string }; result: Track };
    // track files
    relink_library_root: { args: { newRoot: string }; result: RelinkResult };
    verify_track_file_cmd: { args: { trackId: string }; result: Track };
    delete_track_cmd: { args: { trackId: string }; result: null };
    get_music_root: { args: NoArgs; result: string };
    set_music_root: { args: { newRoot: string }; result: string };
    // audio quality and damaged tracks
    ensure_track_audio_quality_cmd: { args: { trackId: string; force?: boolean }; result: TrackAudioQuality };
    get_track_audio_quality_cmd: { args: { trackId: string }; result: TrackAudioQuality | null };
    get_suspicious_tracks_cmd: { args: { limit?: number }; result: Track[] };
    get_corrupt_tracks_cmd: { args: { limit?: number }; result: Track[] };
    // tag editing
    update_track_metadata: { args: { id: string; fields: TrackMetadataUpdate }; result: Track };
    // import
    scan_library_cmd: { args: NoArgs; result: ImportSummary };
    import_folder_cmd: { args: { folderPath: string; typed?: boolean }; result: ImportSummary };
    import_audio_files_cmd: { args: { paths: string[] }; result: ImportSummary };
    // the engine's transport (the player's own commands are declared by the player)
    get_playback_transport_cmd: { args: NoArgs; result: PlaybackTransport };
  }
}

/** The manual order of the whole library. */
export const LIBRARY_SECTION = "vornix:section:library";
export const PAGE_SIZE = 200;
export const IMPORT_PROGRESS_EVENT = "library-import-progress";
