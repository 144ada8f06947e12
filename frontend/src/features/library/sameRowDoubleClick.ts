// A double click plays a row only when its first press was on that row too, as a toolkit's list view counts
// one: a row that came under the pointer between the two presses (a view the first click opened, a list drawn
// anew) was not the one meant.
import { useEffect, type MouseEvent as ReactMouseEvent } from "react";

// The newest first press of the primary button anywhere on the page: the row it was on (null: none) and when.
let firstPress: { row: Element | null; trackId: string | null; at: number } | null = null;
let watching = false;
// Beyond any desktop's double-click time: a press older than this began no double click.
const PAIR_MS = 2_000;

const rowOf = (target: EventTarget | null): Element | null =>
  target instanceof Element ? target.closest("[role=row]") : null;

function watchPresses() {
  if (watching || typeof document === "undefined") return;
  watching = true;
  document.addEventListener(
    "mousedown",
    (e) => {
      if (e.button !== 0 || e.detail > 1) return;
      const row = rowOf(e.target);
      firstPress = { row, trackId: row?.getAttribute("data-track-id") ?? null, at: e.timeStamp };
    },
    true,
  );
}

/** Whether the double click `e` on a row began on that same row (unknown presses count as the same). */
export function beganOnSameRow(e: { target: EventTarget | null; timeStamp: number }): boolean {
  if (!firstPress || e.timeStamp - firstPress.at > PAIR_MS) return true;
  const row = rowOf(e.target);
  return row !== null && row === firstPress.row && row.getAttribute("data-track-id") === firstPress.trackId;
}

/**
 * Starts following the page's presses (once, for good) and gives the handler for a list's wrapper's
 * double-click capture: one that did not begin on its row stops there, before the row plays.
 */
export function useSameRowDoubleClick(): (e: ReactMouseEvent) => void {
  useWatchedPresses();
  return (e) => {
    if (!beganOnSameRow(e)) e.stopPropagation();
  };
}

/** Follows the presses from the start (the library's page calls it, so a tile's press is seen). */
export function useWatchedPresses() {
  useEffect(watchPresses, []);
}
