// What other features use of this one: they import it from here, never from its files.
export type { FlaggedTrack, Playlist, Track, TrackAudioQuality } from "./api";
export { libraryTrackRequest } from "./trackRequest";
export { PaintedTrackList, arrayRows, pagedTrackRows } from "./workers/PaintedTrackList";
