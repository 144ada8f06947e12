// A list of tracks held in memory, its visible rows painted by the track-list worker on a canvas that
// stays in view while the spacer scrolls. Click selects, double click or Enter plays, arrows move.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import type { Track } from "../../library/api";
import { createTrackListPainter, type TrackListPainter } from "./trackListPainter";
import type { PaintRow } from "./trackPaint";
import { scrollToShow } from "../../library/virtualWindow";

export const PAINTED_ROW_HEIGHT = 56;
const FALLBACK_VIEWPORT = 480;
const OVERSCAN = 4;
const HIDDEN = { position: "absolute", width: 1, height: 1, overflow: "hidden", clipPath: "inset(50%)" } as const;

export interface PaintedTrackListProps {
  tracks: readonly Track[];
  label: string;
  selected: number | null;
  onSelect(index: number, track: Track | undefined): void;
  onActivate(track: Track): void;
  viewportHeight?: number;
  testId?: string;
}

export function toPaintRow(t: Track, index: number, selected: boolean): PaintRow {
  return {
    id: t.id,
    index,
    title: t.title,
    artist: t.artist ?? "",
    album: t.album ?? "",
    durationSecs: t.duration_secs,
    gradientSeed: t.album || t.id,
    selected,
    dropTarget: false,
    dragging: false,
    reorderable: false,
    audioSuspicious: Boolean(t.audio_suspicious),
    fileMissing: Boolean(t.file_missing),
  };
}

export function PaintedTrackList({
  tracks,
  label,
  selected,
  onSelect,
  onActivate,
  viewportHeight,
  testId = "painted-track-list",
}: PaintedTrackListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const painter = useRef<TrackListPainter | null>(null);
  const [where, setWhere] = useState<"worker" | "page" | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(viewportHeight ?? FALLBACK_VIEWPORT);
  const [width, setWidth] = useState(640);
  const [hover, setHover] = useState<number | null>(null);

  useEffect(() => {
    if (!canvas.current) return;
    const p = createTrackListPainter(canvas.current);
    painter.current = p;
    setWhere(p.where);
    return () => {
      p.close();
      painter.current = null;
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
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [viewportHeight]);

  useEffect(() => {
    const first = Math.max(0, Math.floor(scrollTop / PAINTED_ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(tracks.length, Math.ceil((scrollTop + viewport) / PAINTED_ROW_HEIGHT) + OVERSCAN);
    const rows: PaintRow[] = [];
    for (let i = first; i < last; i++) rows.push(toPaintRow(tracks[i]!, i, selected === i));
    painter.current?.paint({
      rows,
      scrollTop,
      viewportHeight: viewport,
      width,
      rowHeight: PAINTED_ROW_HEIGHT,
      hoverIndex: hover,
      dpr: typeof devicePixelRatio === "number" ? devicePixelRatio : 1,
    });
  }, [tracks, scrollTop, viewport, width, selected, hover, where]);

  const indexAt = (clientY: number) => {
    const el = scroller.current;
    if (!el) return -1;
    const y = clientY - el.getBoundingClientRect().top + el.scrollTop;
    const i = Math.floor(y / PAINTED_ROW_HEIGHT);
    return i >= 0 && i < tracks.length ? i : -1;
  };

  const select = (index: number) => {
    if (tracks.length === 0) return;
    const i = Math.min(Math.max(0, index), tracks.length - 1);
    onSelect(i, tracks[i]);
    const el = scroller.current;
    const top = scrollToShow(i, PAINTED_ROW_HEIGHT, viewport, el?.scrollTop ?? scrollTop);
    if (top !== null) {
      if (el) el.scrollTop = top;
      setScrollTop(top);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = selected ?? -1;
    const page = Math.max(1, Math.floor(viewport / PAINTED_ROW_HEIGHT) - 1);
    const moves: Record<string, number> = {
      ArrowDown: at + 1,
      ArrowUp: at - 1,
      PageDown: at + page,
      PageUp: at - page,
      Home: 0,
      End: tracks.length - 1,
    };
    if (e.key in moves) {
      e.preventDefault();
      select(moves[e.key]!);
    } else if (e.key === "Enter" && selected !== null && tracks[selected]) {
      e.preventDefault();
      onActivate(tracks[selected]);
    }
  };

  const current = selected !== null ? tracks[selected] : undefined;
  return (
    <div
      ref={scroller}
      className="vl-scroller painted-list"
      role="listbox"
      aria-label={label}
      aria-activedescendant={current ? "painted-current" : undefined}
      tabIndex={0}
      data-testid={testId}
      data-painter={where ?? ""}
      data-count={tracks.length}
      style={viewportHeight ? { height: viewportHeight } : undefined}
      onKeyDown={onKeyDown}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      onClick={(e) => {
        const i = indexAt(e.clientY);
        if (i >= 0) select(i);
      }}
      onDoubleClick={(e) => {
        const i = indexAt(e.clientY);
        if (i >= 0) onActivate(tracks[i]!);
      }}
      onMouseMove={(e) => {
        const i = indexAt(e.clientY);
        setHover(i >= 0 ? i : null);
      }}
      onMouseLeave={() => setHover(null)}
    >
      <div style={{ height: tracks.length * PAINTED_ROW_HEIGHT, position: "relative" }}>
        <canvas
          ref={canvas}
          aria-hidden="true"
          style={{ position: "sticky", top: 0, display: "block", width: "100%", height: viewport }}
        />
      </div>
      {/* The canvas is a picture: the selected track is also text for assistive technology and tests. */}
      {current && (
        <div id="painted-current" role="option" aria-selected="true" style={HIDDEN} data-testid="painted-selected" data-track-id={current.id}>
          {current.title} — {current.artist ?? ""}
        </div>
      )}
    </div>
  );
}
