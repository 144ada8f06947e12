// What other features use of this one: they import it from here, never from its files.
export { Cover } from "./Cover";
export { FlaggedTable } from "./FlaggedTable";
export { chooseFolder } from "./api";
export type { FlaggedTrack, Playlist, Track, TrackAudioQuality } from "./api";
export { libraryTrackRequest } from "./trackRequest";
