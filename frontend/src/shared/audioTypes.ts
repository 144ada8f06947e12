/**
 * The file types the engine plays, by extension: the file chooser offers these, and the back end's import takes
 * exactly the same list (so a file that can be picked can be played).
 */
export const PLAYABLE_AUDIO_EXTENSIONS = [
  "mp3", "mpeg", "mpga", "wav", "wave", "aif", "aiff", "aifc", "flac", "aac", "m4a", "m4b", "mp4",
  "alac", "ogg", "oga", "opus", "webm", "mka", "mkv", "wma", "wv", "ape", "tta",
] as const;
