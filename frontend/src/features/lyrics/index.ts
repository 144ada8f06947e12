// What other features use of this one: they import it from here, never from its files.
export { LYRICS_PREFETCH_AHEAD, LyricsView } from "./LyricsView";
