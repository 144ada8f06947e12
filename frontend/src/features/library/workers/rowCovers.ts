// The covers of a painted list's rows: a track's cover found as every cover view finds it (its reference,
// resolved and versioned), decoded at the row's size through the bounded thumbnail cache, and handed to the
// painter as a bitmap of its own. Tests put their own source in its place.
import type { Track } from "../api";
import { referenceOf, coverFileUrl, resolveCover, thumbs } from "../../covers";

export interface RowCoverSource {
  /** The versioned address of the track's cover; null when it has none. */
  url(track: Track): Promise<string | null>;
  /** A bitmap of the cover at `px` pixels, one per call (the painter closes what it is given). */
  bitmap(url: string, px: number): Promise<ImageBitmap | null>;
}

export const pageCovers: RowCoverSource = {
  async url(track) {
    const reference = referenceOf({ kind: "track", trackId: track.id, coverPath: track.cover_path });
    if (!reference) return null;
    const path = await resolveCover(reference);
    return path ? coverFileUrl(path) : null;
  },
  async bitmap(url, px) {
    if (typeof createImageBitmap !== "function" || typeof fetch !== "function") return null;
    try {
      const small = await thumbs.get(url, px);
      const res = await fetch(small);
      if (!res.ok) return null;
      return await createImageBitmap(await res.blob());
    } catch {
      // A cover that cannot be read leaves the row its gradient.
      return null;
    }
  },
};

let source: RowCoverSource = pageCovers;

export function rowCovers(): RowCoverSource {
  return source;
}

/** Tests swap the source; null puts the page's own back. */
export function setRowCoverSource(next: RowCoverSource | null): void {
  source = next ?? pageCovers;
}
