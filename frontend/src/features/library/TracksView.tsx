// The library's tracks: all of them (server pages of 200, searched as one types), the pinned ones, the recently
// added and the recently played. Enter plays; Alt+arrows change the library's manual order.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../../shell/client";
import { describeError, useNotices } from "../../shared/notices";
import { Button, ErrorState, Segmented, TextInput } from "../../shared/ui";
import { LIBRARY_SECTION, PAGE_SIZE, type Track } from "./api";
import type { Page, PageFetcher } from "../../shared/pagedRows";
import { usePlayer, ListPlayButtons } from "../player";
import { filtersActive, NO_FILTERS, type LibraryFilters } from "./workers/filter";
import { arrayRows, PaintedTrackList, pagedTrackRows } from "./workers/PaintedTrackList";
import { useLibraryFilter } from "./workers/useLibraryFilter";
import { usePagedRows } from "../../shared/usePagedRows";
import { LibraryFilterBar } from "./LibraryFilterBar";
import { ImportView } from "./ImportView";
import { useSameRowDoubleClick } from "./sameRowDoubleClick";

export type TrackMode = "todas" | "fijadas" | "recientes" | "escuchadas";

const MODES: { value: TrackMode; label: string }[] = [
  { value: "todas", label: "Todas" },
  { value: "fijadas", label: "Fijadas" },
  { value: "recientes", label: "Añadidas" },
  { value: "escuchadas", label: "Escuchadas" },
];

function wholeList(load: () => Promise<Track[]>): PageFetcher<Track> {
  let all: Promise<Track[]> | null = null;
  return async (offset, limit): Promise<Page<Track>> => {
    all ??= load();
    const list = await all;
    return { rows: list.slice(offset, offset + limit), total: list.length };
  };
}

export function fetcherFor(mode: TrackMode, query: string): PageFetcher<Track> {
  switch (mode) {
    case "fijadas":
      return wholeList(() => invoke("get_pinned_tracks"));
    case "recientes":
      return wholeList(() => invoke("get_recent_tracks", { limit: 200 }));
    case "escuchadas":
      return wholeList(() => invoke("get_recently_played_tracks", { limit: 200 }));
    case "todas":
      break;
  }
  const q = query.trim();
  return async (offset, limit) => {
    const page = q
      ? await invoke("search_tracks_page", { query: q, offset, limit })
      : await invoke("get_tracks_page", { offset, limit });
    return { rows: page.tracks, total: page.total };
  };
}

/** The first `max` rows a fetcher gives, read page by page. */
export async function firstRows(fetch: PageFetcher<Track>, max: number): Promise<Track[]> {
  const out: Track[] = [];
  while (out.length < max) {
    const page = await fetch(out.length, Math.min(PAGE_SIZE, max - out.length));
    out.push(...page.rows);
    if (page.rows.length === 0 || out.length >= page.total) break;
  }
  return out.slice(0, max);
}

export function trackCountText(count: number): string {
  return `${count.toLocaleString("es-ES")} ${count === 1 ? "pista" : "pistas"}`;
}

export interface TracksViewProps {
  selected: Track | null;
  onSelect(track: Track | null): void;
  /** Changes when tracks changed elsewhere (an edit, a delete, an import): the pages are read again. */
  refreshKey: number;
  viewportHeight?: number;
  /** An empty library offers the import in its place; called once an import there has written its tracks. */
  onImported?(): void;
}

export function TracksView({ onSelect, refreshKey, viewportHeight, onImported }: TracksViewProps) {
  const [mode, setMode] = useState<TrackMode>("todas");
  const [typed, setTyped] = useState("");
  // Asked at every key: the answer takes a few milliseconds, and the rows shown stay until it is here.
  const query = typed;
  const [index, setIndex] = useState<number | null>(null);
  const [orderEpoch, setOrderEpoch] = useState(0);
  const player = usePlayer();
  const notices = useNotices();
  const [showFilters, setShowFilters] = useState(false);
  const [filters, setFilters] = useState<LibraryFilters>(NO_FILTERS);
  const filtering = mode === "todas" && filtersActive(filters);
  const filtered = useLibraryFilter(filtering, filters, refreshKey);

  const effectiveQuery = mode === "todas" ? query.trim() : "";
  const key = `${mode}\u0000${effectiveQuery}\u0000${refreshKey}\u0000${orderEpoch}`;
  const fetcher = useMemo(() => fetcherFor(mode, effectiveQuery), [mode, effectiveQuery]);
  const { rows, total, version, error: pageError, retry } = usePagedRows(fetcher, PAGE_SIZE, key, { keepShown: true });
  const count = total ?? 0;
  const pagedList = useMemo(() => pagedTrackRows(rows, count, version), [rows, count, version]);
  const filteredList = useMemo(() => arrayRows(filtered.tracks ?? []), [filtered.tracks]);

  // A user-timing mark once the list the filters ask for is on screen: the filtered one, or the whole library
  // again once no filter is left. Profiles and benchmarks read the keystroke latency from it.
  // Each answer to the newest filters is one (it may hand back the very list that is already shown).
  const shown = filtering ? (filtered.filters === filters && filtered.tracks ? filtered : null) : showFilters ? "library" : null;
  useEffect(() => {
    if (shown !== null && typeof performance !== "undefined" && typeof performance.mark === "function")
      performance.mark("vornix-library-filtered");
  }, [shown]);

  const choose = useCallback(
    (i: number, t: Track | undefined) => {
      setIndex(i);
      onSelect(t ?? null);
    },
    [onSelect],
  );

  // Swapping two neighbours: the order store puts the given ids, in the given order, in the places they held.
  const move = useCallback(
    async (i: number, delta: -1 | 1) => {
      const a = rows.row(i);
      const b = rows.row(i + delta);
      if (!a || !b) return;
      try {
        await invoke("reorder_section_tracks_cmd", {
          sectionId: LIBRARY_SECTION,
          trackIds: delta < 0 ? [a.id, b.id] : [b.id, a.id],
        });
        setIndex(i + delta);
        setOrderEpoch((n) => n + 1);
      } catch (err) {
        notices.reportError(err, "No se pudo cambiar el orden");
      }
    },
    [rows, notices],
  );

  // The list draws again only when its own rows or state change, not with every change of the player.
  const playerNow = useRef(player);
  playerNow.current = player;
  const activate = useCallback((t: Track) => void playerNow.current.play(t), []);
  const moveOne = useCallback((i: number, d: -1 | 1) => void move(i, d), [move]);

  const sameRow = useSameRowDoubleClick();
  const canReorder = mode === "todas" && !effectiveQuery && !filtering;
  return (
    <section className="lib-tracks" aria-label="Pistas">
      <div className="lib-toolbar is-one-line">
        <Segmented
          label="Vista de pistas"
          testId="track-mode"
          value={mode}
          options={MODES}
          onChange={(m: TrackMode) => {
            setMode(m);
            setIndex(null);
            onSelect(null);
          }}
        />
        <TextInput
          type="search"
          placeholder="Buscar título, artista, álbum…"
          aria-label="Buscar pistas"
          value={typed}
          disabled={mode !== "todas" || filtering}
          onChange={(e) => setTyped(e.target.value)}
        />
        {mode === "todas" && (
          <Button
            size="sm"
            icon="sliders"
            aria-pressed={showFilters}
            data-testid="toggle-filters"
            aria-label="Filtros"
            onClick={() => {
              if (showFilters) setFilters(NO_FILTERS);
              setShowFilters(!showFilters);
              setIndex(null);
              onSelect(null);
            }}
          >
            Filtros
          </Button>
        )}
        <span className="lib-count" role="status" data-testid="track-count">
          {filtering
            ? filtered.tracks === null
              ? "Cargando…"
              : trackCountText(filtered.tracks.length)
            : total === null
              ? pageError
                ? ""
                : "Cargando…"
              : trackCountText(count)}
        </span>
        <ListPlayButtons
          tracks={filtering ? filtered.tracks : count === 0 ? [] : () => firstRows(fetcher, Number.POSITIVE_INFINITY)}
          testId="tracks"
          shuffleOnly
        />
      </div>
      {mode === "todas" && showFilters && (
        <LibraryFilterBar
          value={filters}
          onChange={(f) => {
            if (mode === "todas" && filtersActive(f)) filtered.ask(f);
            setFilters(f);
            setIndex(null);
            onSelect(null);
          }}
        />
      )}
      {filtering && filtered.error ? (
        <p className="lib-empty">No se pudo cargar la biblioteca para filtrarla.</p>
      ) : filtering && filtered.tracks?.length === 0 ? (
        <p className="lib-empty">Ninguna pista pasa los filtros.</p>
      ) : !filtering && pageError ? (
        <ErrorState compact title="No se pudo cargar la biblioteca" message={describeError(pageError)} onRetry={retry} />
      ) : !filtering && total === 0 ? (
        <>
          <p className="lib-empty">{effectiveQuery ? "Ninguna pista coincide con la búsqueda." : "No hay pistas aquí."}</p>
          {/* The whole library is empty: the way in is right here. */}
          {mode === "todas" && !effectiveQuery && onImported && <ImportView onImported={onImported} />}
        </>
      ) : null}
      {/* One list for the library's tracks, filtered or not: its painter stays while the filters come and go. */}
      <div className="lib-list-guard" onDoubleClickCapture={sameRow}>
        <PaintedTrackList
          rows={filtering ? filteredList : pagedList}
          label={filtering ? "Pistas filtradas" : canReorder ? "Pistas de la biblioteca (Alt+flechas cambia el orden)" : "Pistas"}
          selected={index}
          onSelect={choose}
          onActivate={activate}
          onMove={canReorder ? moveOne : undefined}
          reorderable={canReorder}
          hidden={filtering ? !!filtered.error || filtered.tracks?.length === 0 : total === 0 || !!pageError}
          viewportHeight={viewportHeight}
        />
      </div>
    </section>
  );
}
