// Messages between the library view and the filter worker. The list travels once per change (a new
// revision); each keystroke's request carries only the filters and the revision it was made against.
import { filterTrackIndices, type FilterTrack, type LibraryFilters } from "./filter";

export interface FilterListMessage {
  kind: "list";
  revision: number;
  tracks: FilterTrack[];
  pinnedIds: string[];
  playedIds: string[];
}

export interface FilterQueryMessage {
  kind: "filter";
  id: number;
  revision: number;
  artistFilter: string;
  albumFilter: string;
  filters: LibraryFilters;
}

export type FilterInMessage = FilterListMessage | FilterQueryMessage;

/** `indices` are positions in the list of `revision`; null when the worker holds another revision. */
export interface FilterAnswer {
  id: number;
  revision: number;
  indices: Int32Array | null;
}

/** The worker's whole state: the last list it was sent. */
export function createFilterHandler() {
  let list: { revision: number; tracks: FilterTrack[]; pinned: Set<string>; played: Set<string> } | null = null;
  return (msg: FilterInMessage): FilterAnswer | null => {
    if (msg.kind === "list") {
      list = { revision: msg.revision, tracks: msg.tracks, pinned: new Set(msg.pinnedIds), played: new Set(msg.playedIds) };
      return null;
    }
    if (!list || list.revision !== msg.revision) return { id: msg.id, revision: msg.revision, indices: null };
    const indices = filterTrackIndices({
      tracks: list.tracks,
      artistFilter: msg.artistFilter,
      albumFilter: msg.albumFilter,
      filters: msg.filters,
      pinnedIds: list.pinned,
      playedIds: list.played,
    });
    return { id: msg.id, revision: msg.revision, indices: Int32Array.from(indices) };
  };
}
