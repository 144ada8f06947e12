// A list of any length with only the rows on screen in the document. Rows come from server pages; the
// keyboard moves the selection (arrows, page keys, Home, End), Enter plays and Alt+arrows move a track.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import type { Track } from "./api";
import { QualityBadges } from "../quality/QualityBadges";
import { Cover } from "./Cover";
import { formatTime } from "../player/PlayerProvider";
import { pagesFor, rowWindow, scrollToShow } from "./virtualWindow";
import type { PagedRows } from "./pagedRows";

export const ROW_HEIGHT = 36;
const FALLBACK_VIEWPORT = 480;

export interface VirtualTrackListProps {
  rows: PagedRows<Track>;
  /** Rows in the whole list (the server's total). */
  count: number;
  label: string;
  selected: number | null;
  onSelect(index: number, track: Track | undefined): void;
  onActivate(track: Track): void;
  /** Alt+ArrowUp/Down: move the selected track one place (manual order). */
  onMove?(index: number, delta: -1 | 1): void;
  /** The height to draw for when the element has none of its own (tests). */
  viewportHeight?: number;
  testId?: string;
}

export function VirtualTrackList({
  rows,
  count,
  label,
  selected,
  onSelect,
  onActivate,
  onMove,
  viewportHeight,
  testId = "track-list",
}: VirtualTrackListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(viewportHeight ?? FALLBACK_VIEWPORT);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || viewportHeight) return;
    const measure = () => setViewport(el.clientHeight || FALLBACK_VIEWPORT);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [viewportHeight]);

  const win = rowWindow({ count, rowHeight: ROW_HEIGHT, viewport, scrollTop });

  useEffect(() => {
    for (const offset of pagesFor(win.start, win.end, rows.pageSize)) void rows.ensure(offset).catch(() => {});
  }, [rows, win.start, win.end]);

  const select = useCallback(
    (index: number) => {
      if (count === 0) return;
      const i = Math.min(Math.max(0, index), count - 1);
      onSelect(i, rows.row(i));
      const el = scroller.current;
      const top = scrollToShow(i, ROW_HEIGHT, viewport, el?.scrollTop ?? scrollTop);
      if (top !== null) {
        if (el) el.scrollTop = top;
        setScrollTop(top);
      }
    },
    [count, onSelect, rows, viewport, scrollTop],
  );

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = selected ?? -1;
    const pageRows = Math.max(1, Math.floor(viewport / ROW_HEIGHT) - 1);
    if (e.altKey && onMove && selected !== null && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
      e.preventDefault();
      onMove(selected, e.key === "ArrowUp" ? -1 : 1);
      return;
    }
    const moves: Record<string, number> = {
      ArrowDown: at + 1,
      ArrowUp: at - 1,
      PageDown: at + pageRows,
      PageUp: at - pageRows,
      Home: 0,
      End: count - 1,
    };
    if (e.key in moves) {
      e.preventDefault();
      select(moves[e.key]!);
    } else if (e.key === "Enter" && selected !== null) {
      const track = rows.row(selected);
      if (track) {
        e.preventDefault();
        onActivate(track);
      }
    }
  };

  const drawn = [];
  for (let i = win.start; i < win.end; i++) {
    const t = rows.row(i);
    drawn.push(
      <div
        key={i}
        role="row"
        aria-rowindex={i + 1}
        aria-selected={selected === i}
        className={`vl-row${selected === i ? " is-selected" : ""}${t?.file_missing ? " is-missing" : ""}`}
        style={{ height: ROW_HEIGHT }}
        data-track-id={t?.id}
        onClick={() => select(i)}
        onDoubleClick={() => t && onActivate(t)}
      >
        {t ? (
          <>
            <span role="gridcell" className="vl-cover">
              <Cover trackId={t.id} coverPath={t.cover_path} label={t.album ?? t.title} size={28} testId="row-cover" />
            </span>
            <span role="gridcell" className="vl-title">
              {t.title}
            </span>
            <span role="gridcell" className="vl-artist">
              {t.artist ?? ""}
            </span>
            <span role="gridcell" className="vl-album">
              {t.album ?? ""}
            </span>
            <span role="gridcell" className="vl-time">
              {formatTime(t.duration_secs)}
            </span>
            <span role="gridcell" className="vl-quality">
              <QualityBadges track={t} />
            </span>
          </>
        ) : (
          <span role="gridcell" className="vl-loading">
            {/* A page the locked vault thinned holds fewer rows than its place in the list. */}
            {rows.has(Math.floor(i / rows.pageSize) * rows.pageSize) ? "Pista no disponible" : "Cargando…"}
          </span>
        )}
      </div>,
    );
  }

  return (
    <div
      ref={scroller}
      className="vl-scroller"
      role="grid"
      aria-label={label}
      aria-rowcount={count}
      aria-activedescendant={undefined}
      tabIndex={0}
      data-testid={testId}
      onKeyDown={onKeyDown}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <div className="vl-spacer" style={{ height: win.totalHeight, position: "relative" }}>
        <div className="vl-rows" style={{ transform: `translateY(${win.offsetTop}px)` }}>
          {drawn}
        </div>
      </div>
    </div>
  );
}
