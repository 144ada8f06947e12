import { useState, type Dispatch, type SetStateAction } from "react";

type Draft<T> = [T, Dispatch<SetStateAction<T>>];

/**
 * An edit that starts from `source` and starts again from each new one (a fresh read, a save).
 * It starts again while rendering, not in an effect: a mount effect runs when the browser gets to it,
 * and an edit made before then (a quick click on a form just shown) was put back to where it began.
 */
export function useDraft<T>(source: T): Draft<T>;
export function useDraft<S, T>(source: S, make: (source: S) => T): Draft<T>;
export function useDraft<S, T>(source: S, make?: (source: S) => T): Draft<T> {
  const build = (s: S) => (make ? make(s) : (s as unknown as T));
  const [from, setFrom] = useState(source);
  const [draft, setDraft] = useState(() => build(source));
  if (!Object.is(from, source)) {
    setFrom(source);
    setDraft(build(source));
  }
  return [draft, setDraft];
}
