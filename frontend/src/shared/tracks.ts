// The library's records as the back-end writes them, shared by every feature that shows or plays tracks.

/** A library track as the back-end writes it (snake_case; later optional fields may be absent). */
export interface Track {
  id: string;
  title: string;
  artist: string | null;
  album: string | null;
  year: number | null;
  genre: string | null;
  duration_secs: number;
  file_path: string;
  cover_path: string | null;
  bitrate: number | null;
  format: string | null;
  created_at: string;
  replaygain_lufs?: number | null;
  replaygain_track_peak?: number | null;
  replaygain_track_gain_db?: number | null;
  replaygain_album_lufs?: number | null;
  replaygain_album_peak?: number | null;
  replaygain_album_gain_db?: number | null;
  bpm?: number | null;
  musical_key?: string | null;
  source_url?: string | null;
  lead_trim_secs?: number | null;
  tail_trim_secs?: number | null;
  audio_suspicious?: boolean | null;
  sample_rate?: number | null;
  channels?: number | null;
  musicbrainz_id?: string | null;
  /** Whether the library holds an acoustic fingerprint for it; the text itself stays in the library. */
  has_fingerprint?: boolean;
  file_missing?: boolean | null;
  audio_corrupt?: boolean | null;
  semantic_tags?: string[] | null;
  /** Measured whole with no loudness at all: silence, or shorter than one 0.4 s block. */
  loudness_absent?: boolean | null;
  /** Why the file does not hold the gains above ("solo en la biblioteca: …"); absent when it does. */
  replaygain_file_note?: string | null;
  /** An album's answer only: the place in the release its file's tags give. */
  disc_number?: number | null;
  track_number?: number | null;
}

export interface Playlist {
  id: string;
  name: string;
  track_ids: string[];
  created_at: string;
  cover_path: string | null;
  description: string | null;
  accent_color: string | null;
}

export interface TrackAudioQuality {
  trackId: string;
  sourceQuality: string;
  dspProfile: string;
  codecKind: string;
  isLossless: boolean;
  engineVersion: number;
  lufs: number | null;
  truePeakDb: number | null;
  dynamicRangeEst: number | null;
  notes: string[];
  persisted: boolean;
}

/** A track flagged for the sound of its file, with the reason (camelCase, unlike the track record). */
export interface FlaggedTrack {
  id: string;
  title: string;
  artist: string;
  filePath: string;
  format: string | null;
  reason: string;
}
