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

export function workerFilterPort(): FilterPort | null {
  if (typeof Worker === "undefined") return null;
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
    const out: T[] = new Array(a.indices.length);
    for (let i = 0; i < a.indices.length; i++) out[i] = this.tracks[a.indices[i]!]!;
    resolve(out);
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
