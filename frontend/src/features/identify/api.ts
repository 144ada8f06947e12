// Commands of acoustic identification and of the music pipeline's figures. Keys and shapes are the
// back-end's, byte for byte.

export type IdentityTier = "confirmed" | "probable" | "unknown";

/** The answer of an identification, stored or fresh; `source` is a source or a status code. */
export interface IdentificationResult {
  trackId: string;
  confidence: number;
  confidenceTier: IdentityTier;
  compositionConfidence: number;
  compositionTier: IdentityTier;
  recordingConfidence: number;
  recordingTier: IdentityTier;
  engineVersion: string;
  fromCache: boolean;
  isCover: boolean;
  compositionId: string | null;
  compositionTitle: string | null;
  compositionArtist: string | null;
  recordingId: string | null;
  recordingArtist: string | null;
  recordingAlbum: string | null;
  musicbrainzRecordingId: string | null;
  source: string;
  message: string;
}

export interface LastCalibrate {
  trackId: string;
  offsetMs: number;
  source: string;
  atUnixMs: number;
}

export interface PipelineMetrics {
  idMs: number;
  idAvgMs: number;
  idCalls: number;
  idCacheHits: number;
  idCacheHitRate: number;
  lyricsMs: number;
  lyricsAvgMs: number;
  lyricsCalls: number;
  lyricsCacheHits: number;
  lyricsCacheHitRate: number;
  fpCpuMs: number;
  fpAvgMs: number;
  fpCalls: number;
  lastCalibrate: LastCalibrate | null;
}

/** The message of a result made without fpcalc on the machine. */
export const NO_FPCALC_MESSAGE = "fpcalc no disponible";

declare module "../../shell/commands" {
  interface Commands {
    identify_song_cmd: { args: { trackId: string; force?: boolean }; result: IdentificationResult };
    get_track_identity_cmd: { args: { trackId: string }; result: IdentificationResult | null };
    mark_identity_incorrect_cmd: { args: { trackId: string }; result: null };
    get_music_pipeline_metrics_cmd: { args: NoArgs; result: PipelineMetrics };
  }
}
