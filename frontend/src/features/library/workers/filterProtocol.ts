// Messages between the library view and the filter worker. The list travels once per change (a new
// revision); each keystroke's request carries only the filters and the revision it was made against.
import { expandRuns, filterPreparedRuns, prepareFilterList, type FilterTrack, type LibraryFilters, type PreparedFilterList } from "./filter";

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

/**
 * `indices` are positions in the list of `revision`, in order; null when the worker holds another revision.
 * With `runs` they come as [start, end) pairs, for answers that are mostly long runs (everything passes).
 */
export interface FilterAnswer {
  id: number;
  revision: number;
  indices: Int32Array | null;
  runs?: boolean;
}

/** The answer for runs of passing positions: the runs themselves, or the positions when those are shorter. */
export function packRuns(runs: Int32Array): { indices: Int32Array; runs?: boolean } {
  let count = 0;
  for (let r = 0; r < runs.length; r += 2) count += runs[r + 1]! - runs[r]!;
  return runs.length < count ? { indices: runs, runs: true } : { indices: expandRuns(runs) };
}

/** The same answer for a list of positions. */
export function packIndices(indices: Int32Array): { indices: Int32Array; runs?: boolean } {
  const runs: number[] = [];
  for (let i = 0; i < indices.length; i++) {
    if (i === 0 || indices[i] !== indices[i - 1]! + 1) runs.push(indices[i]!, indices[i]! + 1);
    else runs[runs.length - 1] = indices[i]! + 1;
  }
  return packRuns(Int32Array.from(runs));
}

/** The worker's whole state: the last list it was sent, prepared for the requests against it. */
export function createFilterHandler() {
  let list: { revision: number; prepared: PreparedFilterList } | null = null;
  return (msg: FilterInMessage): FilterAnswer | null => {
    if (msg.kind === "list") {
      list = { revision: msg.revision, prepared: prepareFilterList(msg.tracks, new Set(msg.pinnedIds), new Set(msg.playedIds)) };
      return null;
    }
    if (!list || list.revision !== msg.revision) return { id: msg.id, revision: msg.revision, indices: null };
    return { id: msg.id, revision: msg.revision, ...packRuns(filterPreparedRuns(list.prepared, msg.artistFilter, msg.albumFilter, msg.filters)) };
  };
}

/**
 * The worker's intake: a list is taken at once; of the requests that arrive before `later` runs, only the
 * newest is filtered and answered. Messages already queued run before `later`'s task, so the requests that
 * queued up behind a long one cost nothing but the newest.
 */
export function newestRequestOnly(
  handle: (msg: FilterInMessage) => FilterAnswer | null,
  send: (answer: FilterAnswer) => void,
  later: (run: () => void) => void,
): (msg: FilterInMessage) => void {
  let newest: FilterQueryMessage | null = null;
  return (msg) => {
    if (msg.kind === "list") {
      handle(msg);
      return;
    }
    const scheduled = newest !== null;
    newest = msg;
    if (scheduled) return;
    later(() => {
      const m = newest!;
      newest = null;
      const answer = handle(m);
      if (answer) send(answer);
    });
  };
}
