// The library view's filtered list: while a filter is set, the whole library (with the pinned and the
// played ids) is loaded once per refresh and handed to the filter worker; each change of the filters is
// one small request against that list.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../../shell/client";
import type { Track } from "../../library/api";
import type { LibraryFilters } from "./filter";
import { FilterClient } from "./filterClient";

/** Every played track: the listening history has no larger list. */
const ALL_PLAYED = 1_000_000;

export interface FilteredLibrary {
  tracks: Track[] | null;
  error: unknown;
}

export function useLibraryFilter(active: boolean, filters: LibraryFilters, refreshKey: number): FilteredLibrary {
  const client = useRef<FilterClient<Track> | null>(null);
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
        setListRevision((n) => n + 1);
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
    void client.current.filter(filters).then((tracks) => {
      // null: a newer request or list took its place.
      if (live && tracks) setResult({ tracks, error: null });
    });
    return () => {
      live = false;
    };
  }, [active, filters, listRevision]);

  // A user-timing mark once a filtered list is on screen: profiles and benchmarks read keystroke latency from it.
  useEffect(() => {
    if (result.tracks && typeof performance !== "undefined" && typeof performance.mark === "function")
      performance.mark("vornix-library-filtered");
  }, [result.tracks]);

  return result;
}
