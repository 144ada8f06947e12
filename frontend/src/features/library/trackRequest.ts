import { createHandoff } from "../../shared/handoff";
import type { Track } from "./api";

/** A track to show in the library from elsewhere (the search palette), played through the library's player when asked. */
export interface TrackRequest {
  track: Track;
  play: boolean;
}

export const libraryTrackRequest = createHandoff<TrackRequest>();
