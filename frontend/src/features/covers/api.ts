// Giving a track or a playlist a cover image: the bytes go to the back-end, which stores them.
import type { Playlist } from "../../shared/tracks";

declare module "../../shell/commands" {
  interface Commands {
    /** Answers the cover path written into the track's row (the folder's cover.jpg). */
    save_track_cover: { args: { trackId: string; imageBytes: number[] }; result: string };
    /** Answers the playlist as stored after the change, its cover as a loadable reference. */
    save_playlist_cover: { args: { playlistId: string; imageBytes: number[] }; result: Playlist };
  }
}
