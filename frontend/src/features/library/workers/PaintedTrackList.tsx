// Every track list of the library: the rows on screen painted with their covers by the track-list worker on a
// canvas that stays in view while the spacer scrolls. Over the canvas lie the same rows as a grid without ink:
// the rows on screen only, each with its texts as cells, so that clicks, assistive technology and tests find
// them, and any controls a list puts at the end of its rows. Click selects, double click or Enter plays, the
// arrows, page keys, Home and End move the selection, Alt+arrows move a track where the list has an order.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { Track } from "../api";
import type { PagedRows } from "../../../shared/pagedRows";
import { rowWindow, pagesFor, scrollToShow } from "../../../shared/virtualWindow";
import { useCoverEpoch, decodePixels } from "../../covers";
import { qualityBadges, qualityStore } from "../../quality";
import { createTrackListPainter, type TrackListPainter } from "./trackListPainter";
import { formatDuration, type PaintRow, type PaintTag } from "./trackPaint";
import { rowCovers } from "./rowCovers";

export const PAINTED_ROW_HEIGHT = 56;
const FALLBACK_VIEWPORT = 480;
const OVERSCAN = 4;
// The painter's cover size; the bitmaps it is given are decoded at this size times the screen's ratio.
const COVER_PX = 40;
// Covers kept by the painter beyond those on screen, the least recently shown given back first.
const COVERS_KEPT = 120;

/** A list's rows: held in memory, or read from the server a page at a time. */
export interface TrackRows {
  readonly count: number;
  row(index: number): Track | undefined;
  /** Rows start..end-1 are about to be drawn. */
  want(start: number, end: number): void;
  /** Why a row is not there: its page is on its way, or the page came without it (the locked vault hid it). */
  missing(index: number): "loading" | "hidden";
}

export function arrayRows(tracks: readonly Track[]): TrackRows {
  return {
    count: tracks.length,
    row: (i) => tracks[i],
    want: () => {},
    missing: () => "hidden",
  };
}

/** Rows of server pages; a new object whenever a page arrived (`version`), so the list paints it. */
export function pagedTrackRows(rows: PagedRows<Track>, count: number, _version: number): TrackRows {
  return {
    count,
    row: (i) => rows.row(i),
    want: (start, end) => {
      for (const offset of pagesFor(start, end, rows.pageSize)) void rows.ensure(offset).catch(() => {});
    },
    missing: (i) => (rows.has(Math.floor(i / rows.pageSize) * rows.pageSize) ? "hidden" : "loading"),
  };
}

export interface PaintedTrackListProps {
  rows: TrackRows;
  label: string;
  selected: number | null;
  onSelect(index: number, track: Track | undefined): void;
  onActivate(track: Track): void;
  /** Alt+ArrowUp/Down: move the selected track one place (the list has a manual order). */
  onMove?(index: number, delta: -1 | 1): void;
  /** Rows with a grip and their place in the list's order (a playlist, the library's own order). */
  reorderable?: boolean;
  /** The number on a row's cover: its place in the list, or the track's number on its disc (albums). */
  numbering?: "place" | "track";
  /** Controls at the end of each row (a playlist's move and remove buttons), `actionsWidth` pixels wide. */
  actions?(track: Track, index: number): ReactNode;
  actionsWidth?: number;
  /** The list as tall as its rows (up to the room it has) instead of filling its place. */
  fit?: boolean;
  /** The height to draw for when the element has none of its own (tests). */
  viewportHeight?: number;
  /** Out of sight while the view says why it has no rows; its painter stays for when they come back. */
  hidden?: boolean;
  testId?: string;
}

function trackNumberText(t: Track): string | null {
  if (t.track_number == null) return null;
  return `${t.disc_number != null && t.disc_number > 1 ? `${t.disc_number}-` : ""}${t.track_number}. `;
}

/** The quality badges of a track as they are painted: class and lossless (the suspicious flag is the "SOS"). */
function qualityTags(id: string): PaintTag[] {
  return qualityBadges(qualityStore.peek(id), false).map((b) => ({ text: b.label, tone: b.tone }));
}

export function toPaintRow(
  t: Track,
  index: number,
  selected: boolean,
  options: { reorderable?: boolean; numbering?: "place" | "track"; tags?: PaintTag[] } = {},
): PaintRow {
  return {
    id: t.id,
    index,
    displayIndex: options.numbering === "track" && t.track_number != null ? t.track_number : undefined,
    title: t.title,
    artist: t.artist ?? "",
    album: t.album ?? "",
    durationSecs: t.duration_secs,
    gradientSeed: t.album || t.id,
    selected,
    dropTarget: false,
    dragging: false,
    reorderable: options.reorderable ?? false,
    audioSuspicious: Boolean(t.audio_suspicious),
    fileMissing: Boolean(t.file_missing),
    tags: options.tags,
  };
}

function placeholderRow(index: number, text: string, selected: boolean): PaintRow {
  return {
    id: `#${index}`,
    index,
    title: text,
    artist: "",
    album: "",
    durationSecs: 0,
    gradientSeed: "",
    selected,
    dropTarget: false,
    dragging: false,
    reorderable: false,
    audioSuspicious: false,
    fileMissing: false,
  };
}

const MISSING_TEXT = { loading: "Cargando…", hidden: "Pista no disponible" } as const;

export const PaintedTrackList = memo(function PaintedTrackList({
  rows,
  label,
  selected,
  onSelect,
  onActivate,
  onMove,
  reorderable = false,
  numbering = "place",
  actions,
  actionsWidth = 0,
  fit = false,
  viewportHeight,
  hidden = false,
  testId = "track-list",
}: PaintedTrackListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [painter, setPainter] = useState<TrackListPainter | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(viewportHeight ?? FALLBACK_VIEWPORT);
  const [width, setWidth] = useState(640);
  const [hover, setHover] = useState<number | null>(null);
  const [qualityTick, setQualityTick] = useState(0);
  // What the painter was last asked to paint: the same picture is not asked for again (a keystroke in a filter
  // that leaves the rows on screen as they were costs the painter nothing).
  const lastPaint = useRef<{ painter: TrackListPainter; key: string } | null>(null);
  const coverEpoch = useCoverEpoch();
  const count = rows.count;

  useEffect(() => {
    if (!canvas.current) return;
    const p = createTrackListPainter(canvas.current);
    setPainter(p);
    return () => {
      p.close();
      setPainter(null);
    };
  }, []);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => {
      if (!viewportHeight) setViewport(el.clientHeight || FALLBACK_VIEWPORT);
      setWidth(el.clientWidth || 640);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    // Measured at the next frame, not inside the observer's own delivery: the new size lays the list out again
    // (a scroll bar comes or goes), which inside it would be a resize loop the page reports as an error.
    let frame = 0;
    const ro = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(measure);
    });
    ro.observe(el);
    return () => {
      cancelAnimationFrame(frame);
      ro.disconnect();
    };
  }, [viewportHeight]);

  // A record read for a row on screen shows at the next paint; reads that land together paint once.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const off = qualityStore.subscribe(() => {
      timer ??= setTimeout(() => {
        timer = null;
        setQualityTick((n) => n + 1);
      }, 16);
    });
    return () => {
      off();
      if (timer !== null) clearTimeout(timer);
    };
  }, []);

  const win = rowWindow({ count, rowHeight: PAINTED_ROW_HEIGHT, viewport, scrollTop, overscan: OVERSCAN });

  useEffect(() => rows.want(win.start, win.end), [rows, win.start, win.end]);

  const onScreen = useMemo(() => {
    const out: { index: number; track: Track | undefined }[] = [];
    for (let i = win.start; i < win.end; i++) out.push({ index: i, track: rows.row(i) });
    return out;
  }, [rows, win.start, win.end]);

  useEffect(() => {
    for (const { track } of onScreen) if (track) qualityStore.want(track.id);
  }, [onScreen]);

  useEffect(() => {
    if (!painter) return;
    const painted: PaintRow[] = onScreen.map(({ index, track }) =>
      track
        ? toPaintRow(track, index, selected === index, { reorderable, numbering, tags: qualityTags(track.id) })
        : placeholderRow(index, MISSING_TEXT[rows.missing(index)], selected === index),
    );
    const req = {
      rows: painted,
      scrollTop: Math.min(scrollTop, Math.max(0, win.totalHeight - viewport)),
      viewportHeight: viewport,
      width,
      rowHeight: PAINTED_ROW_HEIGHT,
      hoverIndex: hover,
      dpr: typeof devicePixelRatio === "number" ? devicePixelRatio : 1,
      trailingWidth: actions ? actionsWidth : 0,
    };
    const key = JSON.stringify(req);
    if (lastPaint.current?.painter === painter && lastPaint.current.key === key) return;
    lastPaint.current = { painter, key };
    painter.paint(req);
  }, [painter, onScreen, rows, scrollTop, viewport, width, selected, hover, reorderable, numbering, qualityTick, actions, actionsWidth, win.totalHeight]);

  const coversHeld = useRowCovers(painter, onScreen, coverEpoch);

  // A click names the track the row showed: the rows may have been read anew since (a reload forgets its pages
  // before the list draws again), and the one under the pointer is the one meant.
  const select = (index: number, shown?: Track) => {
    if (count === 0) return;
    const i = Math.min(Math.max(0, index), count - 1);
    onSelect(i, shown ?? rows.row(i));
    const el = scroller.current;
    const top = scrollToShow(i, PAINTED_ROW_HEIGHT, viewport, el?.scrollTop ?? scrollTop);
    if (top !== null) {
      if (el) el.scrollTop = top;
      setScrollTop(top);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = selected ?? -1;
    if (e.altKey && onMove && selected !== null && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
      e.preventDefault();
      onMove(selected, e.key === "ArrowUp" ? -1 : 1);
      return;
    }
    const page = Math.max(1, Math.floor(viewport / PAINTED_ROW_HEIGHT) - 1);
    const moves: Record<string, number> = {
      ArrowDown: at + 1,
      ArrowUp: at - 1,
      PageDown: at + page,
      PageUp: at - page,
      Home: 0,
      End: count - 1,
    };
    if (e.key in moves) {
      e.preventDefault();
      select(moves[e.key]!);
    } else if (e.key === "Enter" && selected !== null) {
      const t = rows.row(selected);
      if (t) {
        e.preventDefault();
        onActivate(t);
      }
    }
  };

  const height = fit ? count * PAINTED_ROW_HEIGHT : undefined;
  return (
    <div
      ref={scroller}
      className={`vl-scroller painted-list${fit ? " is-fit" : ""}`}
      role="grid"
      aria-label={label}
      aria-rowcount={count}
      tabIndex={0}
      data-testid={testId}
      data-painter={painter?.where ?? ""}
      data-count={count}
      hidden={hidden}
      style={viewportHeight ? { height: viewportHeight } : height !== undefined ? { height } : undefined}
      onKeyDown={onKeyDown}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      onMouseLeave={() => setHover(null)}
    >
      <div className="pt-spacer" style={{ height: win.totalHeight }}>
        <canvas ref={canvas} aria-hidden="true" className="pt-canvas" style={{ height: viewport }} />
        {onScreen.map(({ index, track: t }) => (
          <div
            key={index}
            role="row"
            aria-rowindex={index + 1}
            aria-selected={selected === index}
            className={`pt-row${selected === index ? " is-selected" : ""}${t?.file_missing ? " is-missing" : ""}`}
            style={{ top: index * PAINTED_ROW_HEIGHT, height: PAINTED_ROW_HEIGHT }}
            data-track-id={t?.id}
            data-cover-url={t ? coversHeld(t.id) : undefined}
            onClick={() => select(index, t)}
            onDoubleClick={() => t && onActivate(t)}
            onMouseEnter={() => setHover(index)}
          >
            {t ? (
              <>
                <span role="gridcell" className="pt-cell lib-row-title">
                  {numbering === "track" && trackNumberText(t) !== null && <span data-testid="row-track-number">{trackNumberText(t)}</span>}
                  <span>{t.title}</span>
                </span>
                <span role="gridcell" className="pt-cell">
                  {t.artist ?? ""}
                </span>
                <span role="gridcell" className="pt-cell">
                  {t.album ?? ""}
                </span>
                <span role="gridcell" className="pt-cell">
                  {formatDuration(t.duration_secs)}
                </span>
                <span role="gridcell" className="pt-cell" data-testid="quality-badges">
                  {qualityBadges(qualityStore.peek(t.id), t.audio_suspicious === true)
                    .map((b) => b.label)
                    .join(" ")}
                </span>
                {actions && (
                  <span role="gridcell" className="pt-actions" style={{ width: actionsWidth }}>
                    {actions(t, index)}
                  </span>
                )}
              </>
            ) : (
              <span role="gridcell" className="pt-cell">
                {MISSING_TEXT[rows.missing(index)]}
              </span>
            )}
          </div>
        ))}
      </div>
    </div>
  );
});

/**
 * Hands the painter the covers of the rows on screen, each once per version, and gives back those long gone.
 * Answers the address of the cover the painter holds for a row (the rows name it, for tests and profiles).
 */
function useRowCovers(painter: TrackListPainter | null, onScreen: { track: Track | undefined }[], epoch: number): (id: string) => string | undefined {
  // What the current painter holds and what is on its way to it.
  const state = useRef<CoverState | null>(null);
  const [, setHeldTick] = useState(0);
  const tick = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (tick.current !== null) clearTimeout(tick.current);
    },
    [],
  );
  const heldChanged = () => {
    tick.current ??= setTimeout(() => {
      tick.current = null;
      setHeldTick((n) => n + 1);
    }, 16);
  };
  useEffect(() => {
    const mine: CoverState = { sent: new Map(), loading: new Map(), shown: new Set(), closed: false };
    state.current = mine;
    return () => {
      mine.closed = true;
    };
  }, [painter]);

  useEffect(() => {
    const st = state.current;
    if (!painter || !st) return;
    const source = rowCovers();
    const px = decodePixels(COVER_PX);
    st.shown = new Set();
    for (const { track } of onScreen) {
      if (!track) continue;
      st.shown.add(track.id);
      const had = st.sent.get(track.id);
      if (had !== undefined) {
        st.sent.delete(track.id);
        st.sent.set(track.id, had);
      }
      void source.url(track).then(async (url) => {
        if (st.closed || !url || st.sent.get(track.id) === url || st.loading.get(track.id) === url) return;
        st.loading.set(track.id, url);
        const bitmap = await source.bitmap(url, px);
        if (st.loading.get(track.id) === url) st.loading.delete(track.id);
        if (!bitmap) return;
        if (st.closed) {
          bitmap.close();
          return;
        }
        st.sent.delete(track.id);
        st.sent.set(track.id, url);
        painter.cover(track.id, bitmap);
        trimCovers(st, painter);
        heldChanged();
      });
    }
    trimCovers(st, painter);
  }, [painter, onScreen, epoch]);

  return (id) => state.current?.sent.get(id);
}

interface CoverState {
  /** By row id, the address of the cover the painter holds, the most recently shown last. */
  sent: Map<string, string>;
  /** By row id, the address of a cover on its way. */
  loading: Map<string, string>;
  shown: Set<string>;
  closed: boolean;
}

function trimCovers(st: CoverState, painter: TrackListPainter): void {
  for (const id of [...st.sent.keys()]) {
    if (st.sent.size <= COVERS_KEPT + st.shown.size) break;
    if (st.shown.has(id)) continue;
    st.sent.delete(id);
    painter.releaseCover(id);
  }
}
