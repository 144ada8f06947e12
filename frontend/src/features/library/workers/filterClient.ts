// The page's side of the filter worker. `setList` sends the list when it changes; `filter` sends the
// filters with the list's revision and resolves with the passing tracks, or null when a newer request or
// list superseded it. Without workers (tests, an old engine) the same handler runs on the page.
import type { LibraryFilters, FilterTrack } from "./filter";
import { createFilterHandler, type FilterAnswer, type FilterInMessage } from "./filterProtocol";

export interface FilterPort {
  post(msg: FilterInMessage): void;
  onAnswer(cb: (answer: FilterAnswer) => void): void;
  close(): void;
}

/** The handler on the calling thread, answering asynchronously as a worker would. */
export function inlineFilterPort(): FilterPort {
  const handle = createFilterHandler();
  let listener: (a: FilterAnswer) => void = () => {};
  return {
    post(msg) {
      const answer = handle(msg);
      if (answer) queueMicrotask(() => listener(answer));
    },
    onAnswer(cb) {
      listener = cb;
    },
    close() {},
  };
}

/** Whether the page was opened asking for its filter on its own thread (a benchmark's comparison in the window). */
function pageThreadAsked(): boolean {
  try {
    return typeof location !== "undefined" && new URLSearchParams(location.search).get("filter-thread") === "page";
  } catch {
    return false;
  }
}

export function workerFilterPort(): FilterPort | null {
  if (typeof Worker === "undefined" || pageThreadAsked()) return null;
  let worker: Worker;
  try {
    worker = new Worker(new URL("./filter.worker.ts", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
  return {
    post: (msg) => worker.postMessage(msg),
    onAnswer: (cb) => {
      worker.onmessage = (e: MessageEvent<FilterAnswer>) => cb(e.data);
    },
    close: () => worker.terminate(),
  };
}

export class FilterClient<T extends FilterTrack> {
  private revision = 0;
  private nextId = 1;
  private latestId = 0;
  private tracks: readonly T[] = [];
  // The last answer taken and the list made of it: an answer that repeats it (a keystroke that changed nothing)
  // hands back the same list, and everything passing is the list itself.
  private last: { revision: number; runs: boolean; indices: Int32Array; out: T[] } | null = null;
  private readonly pending = new Map<number, (tracks: T[] | null) => void>();

  constructor(private readonly port: FilterPort = workerFilterPort() ?? inlineFilterPort()) {
    port.onAnswer((a) => this.answer(a));
  }

  /** A new list (or new pinned/played sets): sent once; requests made before it are answered with null. */
  setList(tracks: readonly T[], pinnedIds: readonly string[], playedIds: readonly string[]): void {
    this.revision += 1;
    this.tracks = tracks;
    this.port.post({
      kind: "list",
      revision: this.revision,
      tracks: tracks.map(filterFields),
      pinnedIds: [...pinnedIds],
      playedIds: [...playedIds],
    });
  }

  filter(filters: LibraryFilters, artistFilter = "", albumFilter = ""): Promise<T[] | null> {
    const id = this.nextId++;
    this.latestId = id;
    // An older request still waiting is superseded by this one.
    for (const [old, resolve] of this.pending) {
      this.pending.delete(old);
      resolve(null);
    }
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.port.post({ kind: "filter", id, revision: this.revision, artistFilter, albumFilter, filters });
    });
  }

  close(): void {
    this.port.close();
    for (const resolve of this.pending.values()) resolve(null);
    this.pending.clear();
  }

  private answer(a: FilterAnswer): void {
    const resolve = this.pending.get(a.id);
    if (!resolve) return;
    this.pending.delete(a.id);
    if (a.id !== this.latestId || a.revision !== this.revision || !a.indices) return resolve(null);
    const runs = a.runs === true;
    const last = this.last;
    if (last && last.revision === a.revision && last.runs === runs && sameNumbers(last.indices, a.indices)) return resolve(last.out);
    const out = runs ? this.fromRuns(a.indices) : Array.from(a.indices, (i) => this.tracks[i]!);
    this.last = { revision: a.revision, runs, indices: a.indices, out };
    resolve(out);
  }

  private fromRuns(runs: Int32Array): T[] {
    if (runs.length === 2 && runs[0] === 0 && runs[1] === this.tracks.length) return this.tracks as T[];
    const out: T[] = [];
    for (let r = 0; r < runs.length; r += 2) for (let i = runs[r]!; i < runs[r + 1]!; i++) out.push(this.tracks[i]!);
    return out;
  }
}

// Only what the filters read crosses to the worker: no cover paths, tags or fingerprints.
function filterFields(t: FilterTrack): FilterTrack {
  return {
    id: t.id,
    artist: t.artist,
    album: t.album,
    year: t.year,
    genre: t.genre,
    format: t.format,
    file_path: t.file_path,
    bpm: t.bpm ?? null,
    musical_key: t.musical_key ?? null,
    source_url: t.source_url ?? null,
  };
}

function sameNumbers(a: Int32Array, b: Int32Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
