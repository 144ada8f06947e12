// Rows fetched from the server a page at a time, kept while the list (its query) stays the same.

export interface Page<T> {
  rows: T[];
  total: number;
}

export type PageFetcher<T> = (offset: number, limit: number) => Promise<Page<T>>;

export class PagedRows<T> {
  private readonly pages = new Map<number, T[]>();
  private readonly inFlight = new Map<number, Promise<void>>();
  private total_: number | null = null;
  private generation = 0;

  constructor(
    private fetcher: PageFetcher<T>,
    readonly pageSize: number,
    private readonly onChange: () => void = () => {},
  ) {}

  /** Rows in the whole list; null until the first page came back. */
  get total(): number | null {
    return this.total_;
  }

  /** The row, when its page is here. */
  row(index: number): T | undefined {
    const offset = Math.floor(index / this.pageSize) * this.pageSize;
    return this.pages.get(offset)?.[index - offset];
  }

  has(offset: number): boolean {
    return this.pages.has(offset);
  }

  /** Fetches the page at `offset` unless it is here or on its way. */
  ensure(offset: number): Promise<void> {
    if (this.pages.has(offset) && !this.replacing) return Promise.resolve();
    const pending = this.inFlight.get(offset);
    if (pending) return pending;
    const generation = this.generation;
    const job = this.fetcher(offset, this.pageSize).then(
      (page) => {
        // A page asked for before a reset belongs to the old list.
        if (generation !== this.generation) return;
        this.inFlight.delete(offset);
        if (this.replacing) {
          // The new list's first answer: the rows of the list it replaces go now.
          this.replacing = false;
          this.pages.clear();
        }
        this.pages.set(offset, page.rows);
        this.total_ = page.total;
        this.onChange();
      },
      (err: unknown) => {
        if (generation === this.generation) {
          this.inFlight.delete(offset);
          // The replacing list failed: the old rows must not stand in for its failure.
          if (this.replacing) {
            this.replacing = false;
            this.pages.clear();
            this.total_ = null;
            this.onChange();
          }
        }
        throw err;
      },
    );
    this.inFlight.set(offset, job);
    return job;
  }

  /** Forgets every page (a new query, or rows changed on the server); `fetcher` replaces the source. */
  reset(fetcher?: PageFetcher<T>): void {
    if (fetcher) this.fetcher = fetcher;
    this.generation += 1;
    this.replacing = false;
    this.pages.clear();
    this.inFlight.clear();
    this.total_ = null;
    this.onChange();
  }

  /**
   * A new list from `fetcher` that takes the place of this one when its first page comes back: until then the rows
   * shown stay (a search asked at every key never flashes an empty list), and an answer to an older list is dropped.
   */
  replace(fetcher: PageFetcher<T>): void {
    if (this.total_ === null) return this.reset(fetcher);
    this.fetcher = fetcher;
    this.generation += 1;
    this.replacing = true;
    this.inFlight.clear();
  }

  private replacing = false;
}
