// Which rows of a long list are on screen, and which server pages hold them.

export interface WindowInput {
  /** Rows in the whole list. */
  count: number;
  rowHeight: number;
  /** Height of the scrolling viewport. */
  viewport: number;
  scrollTop: number;
  /** Rows kept beyond each edge so a short scroll shows rows already drawn. */
  overscan?: number;
}

export interface RowWindow {
  /** First row drawn (inclusive). */
  start: number;
  /** Row after the last one drawn (exclusive). */
  end: number;
  /** Offset of the first drawn row from the top of the list. */
  offsetTop: number;
  /** Height of the whole list, drawn or not. */
  totalHeight: number;
}

export function rowWindow({ count, rowHeight, viewport, scrollTop, overscan = 6 }: WindowInput): RowWindow {
  const totalHeight = Math.max(0, count) * rowHeight;
  if (count <= 0 || rowHeight <= 0) return { start: 0, end: 0, offsetTop: 0, totalHeight };
  // A scroll position beyond the list (the list shrank under it) shows its last screenful.
  const maxTop = Math.max(0, totalHeight - viewport);
  const top = Math.min(Math.max(0, scrollTop), maxTop);
  const first = Math.floor(top / rowHeight);
  const visible = Math.ceil(Math.max(viewport, rowHeight) / rowHeight) + 1;
  const start = Math.max(0, first - overscan);
  const end = Math.min(count, first + visible + overscan);
  return { start, end, offsetTop: start * rowHeight, totalHeight };
}

/** The offsets of the pages of `pageSize` rows that hold rows start..end-1. */
export function pagesFor(start: number, end: number, pageSize: number): number[] {
  if (end <= start || pageSize <= 0) return [];
  const pages: number[] = [];
  for (let p = Math.floor(start / pageSize) * pageSize; p < end; p += pageSize) pages.push(p);
  return pages;
}

/** The scroll position that brings `row` into view, or null when it already is. */
export function scrollToShow(row: number, rowHeight: number, viewport: number, scrollTop: number): number | null {
  const top = row * rowHeight;
  if (top < scrollTop) return top;
  if (top + rowHeight > scrollTop + viewport) return top + rowHeight - viewport;
  return null;
}
