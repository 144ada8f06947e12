// The library view's filtered list: while a filter is set, the whole library (with the pinned and the
// played ids) is loaded once per refresh and handed to the filter worker; each change of the filters is
// one small request against that list.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { invoke } from "../../../shell/client";
import type { Track } from "../api";
import type { LibraryFilters } from "./filter";
import { FilterClient } from "./filterClient";

/** Every played track: the listening history has no larger list. */
const ALL_PLAYED = 1_000_000;

export interface FilteredLibrary {
  tracks: Track[] | null;
  error: unknown;
  /** The filters `tracks` passed; until the answer to the newest ones arrives, older ones. */
  filters?: LibraryFilters;
}

export interface LibraryFilter extends FilteredLibrary {
  /** Sends filters the view is about to show, from the event that set them: the worker works while the view draws. */
  ask(filters: LibraryFilters): void;
}

export function useLibraryFilter(active: boolean, filters: LibraryFilters, refreshKey: number): LibraryFilter {
  const client = useRef<FilterClient<Track> | null>(null);
  // The request already sent for a filters value, and the list revision it was sent against.
  const asked = useRef<{ filters: LibraryFilters; revision: number; answer: Promise<Track[] | null> } | null>(null);
  const revision = useRef(0);
  const [listRevision, setListRevision] = useState(0);
  const [result, setResult] = useState<FilteredLibrary>({ tracks: null, error: null });
  // The refresh whose list the worker holds: clearing and setting filters again reuses it.
  const loadedFor = useRef<number | null>(null);

  useEffect(() => () => client.current?.close(), []);

  useEffect(() => {
    if (!active || loadedFor.current === refreshKey) return;
    let live = true;
    setResult({ tracks: null, error: null });
    void (async () => {
      try {
        const [all, pinned, played] = await Promise.all([
          invoke("get_tracks"),
          invoke("get_pinned_tracks"),
          invoke("get_recently_played_tracks", { limit: ALL_PLAYED }),
        ]);
        if (!live) return;
        loadedFor.current = refreshKey;
        client.current ??= new FilterClient<Track>();
        client.current.setList(
          all,
          pinned.map((t) => t.id),
          played.map((t) => t.id),
        );
        revision.current += 1;
        setListRevision(revision.current);
      } catch (error) {
        if (live) setResult({ tracks: null, error });
      }
    })();
    return () => {
      live = false;
    };
  }, [active, refreshKey]);

  useEffect(() => {
    if (!active || listRevision === 0 || !client.current) return;
    let live = true;
    const sent = asked.current;
    const answer = sent && sent.filters === filters && sent.revision === listRevision ? sent.answer : client.current.filter(filters);
    void answer.then((tracks) => {
      // null: a newer request or list took its place. The answer to a keystroke is drawn at once, not in a
      // task of its own that the engine may hold back until after its next frame.
      if (live && tracks) flushSync(() => setResult({ tracks, error: null, filters }));
    });
    return () => {
      live = false;
    };
  }, [active, filters, listRevision]);

  const ask = useCallback((next: LibraryFilters) => {
    if (!client.current || revision.current === 0) return;
    asked.current = { filters: next, revision: revision.current, answer: client.current.filter(next) };
  }, []);

  return useMemo(() => ({ ...result, ask }), [result, ask]);
}
