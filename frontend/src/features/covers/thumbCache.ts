// Covers decoded at the size they are drawn, kept in a cache of bounded length (least recently used goes
// first). A cached cover is a small image of its own behind an object URL, so a grid of 48 tiles never holds
// 48 full-size pictures; the object URL of an entry that leaves is released.

export type Decoder = (url: string, px: number) => Promise<Blob | null>;

export interface ObjectUrls {
  create(blob: Blob): string;
  revoke(url: string): void;
}

interface Entry {
  promise: Promise<string>;
  objectUrl: string | null;
  gone: boolean;
}

export const THUMB_CAPACITY = 240;

export class ThumbCache {
  private readonly entries = new Map<string, Entry>();

  constructor(
    private readonly decode: Decoder,
    readonly capacity = THUMB_CAPACITY,
    private readonly urls: ObjectUrls = { create: (b) => URL.createObjectURL(b), revoke: (u) => URL.revokeObjectURL(u) },
  ) {}

  get size(): number {
    return this.entries.size;
  }

  has(url: string, px: number): boolean {
    return this.entries.has(keyOf(url, px));
  }

  /**
   * The address to draw `url` at `px` pixels: the cached small copy, or `url` itself when it cannot be made
   * (the image element then shows what it can, or its error).
   */
  get(url: string, px: number): Promise<string> {
    const key = keyOf(url, px);
    const hit = this.entries.get(key);
    if (hit) {
      // Map order is insertion order: moving the entry to the end marks it the most recently used.
      this.entries.delete(key);
      this.entries.set(key, hit);
      return hit.promise;
    }
    const entry: Entry = { promise: Promise.resolve(url), objectUrl: null, gone: false };
    entry.promise = this.decode(url, px).then(
      (blob) => {
        if (!blob) return this.failed(key, entry, url);
        const made = this.urls.create(blob);
        if (entry.gone) {
          // Pushed out while decoding: nobody will release it later.
          this.urls.revoke(made);
          return url;
        }
        entry.objectUrl = made;
        return made;
      },
      () => this.failed(key, entry, url),
    );
    this.entries.set(key, entry);
    this.trim();
    return entry.promise;
  }

  /** Forgets every entry whose source address passes `test` (a replaced cover). */
  drop(test: (url: string) => boolean): void {
    for (const key of [...this.entries.keys()]) if (test(urlOf(key))) this.remove(key);
  }

  private failed(key: string, entry: Entry, url: string): string {
    // A failure is not kept: the next request tries again.
    if (this.entries.get(key) === entry) this.entries.delete(key);
    entry.gone = true;
    return url;
  }

  private trim(): void {
    while (this.entries.size > this.capacity) {
      const oldest = this.entries.keys().next().value;
      if (oldest === undefined) break;
      this.remove(oldest);
    }
  }

  private remove(key: string): void {
    const entry = this.entries.get(key);
    this.entries.delete(key);
    if (!entry) return;
    entry.gone = true;
    if (entry.objectUrl) this.urls.revoke(entry.objectUrl);
    entry.objectUrl = null;
  }
}

function keyOf(url: string, px: number): string {
  return `${px}|${url}`;
}

function urlOf(key: string): string {
  return key.slice(key.indexOf("|") + 1);
}
