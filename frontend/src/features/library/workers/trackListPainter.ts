// The page's side of the track-list worker. The canvas is handed to the worker as an OffscreenCanvas;
// where the engine cannot do that, the same painter draws on the page's canvas.
import { createTrackListHandler, DEFAULT_THEME, type PaintRequest, type PaintTheme, type TrackListMessage } from "./trackPaint";

export interface TrackListPainter {
  readonly where: "worker" | "page";
  paint(req: PaintRequest): void;
  cover(id: string, bitmap: ImageBitmap): void;
  releaseCover(id: string): void;
  close(): void;
}

export type TrackListPainterFactory = (canvas: HTMLCanvasElement, theme?: Partial<PaintTheme>) => TrackListPainter;

let factory: TrackListPainterFactory | null = null;

/** Tests record what the lists paint; null puts the worker (or the page's own painter) back. */
export function setTrackListPainterFactory(next: TrackListPainterFactory | null): void {
  factory = next;
}

export function createTrackListPainter(canvas: HTMLCanvasElement, theme: Partial<PaintTheme> = DEFAULT_THEME): TrackListPainter {
  if (factory) return factory(canvas, theme);
  const worker = offscreenWorker(canvas, theme);
  if (worker) {
    return {
      where: "worker",
      paint: (req) => worker.postMessage({ kind: "paint", ...req } satisfies TrackListMessage),
      cover: (id, bitmap) => worker.postMessage({ kind: "cover", id, bitmap } satisfies TrackListMessage, [bitmap]),
      releaseCover: (id) => worker.postMessage({ kind: "releaseCover", id } satisfies TrackListMessage),
      close: () => worker.terminate(),
    };
  }
  const handle = createTrackListHandler();
  if (canvas.getContext("2d")) handle({ kind: "init", canvas, theme });
  return {
    where: "page",
    paint: (req) => handle({ kind: "paint", ...req }),
    cover: (id, bitmap) => handle({ kind: "cover", id, bitmap }),
    releaseCover: (id) => handle({ kind: "releaseCover", id }),
    close: () => {},
  };
}

function offscreenWorker(canvas: HTMLCanvasElement, theme: Partial<PaintTheme>): Worker | null {
  if (typeof Worker === "undefined" || typeof canvas.transferControlToOffscreen !== "function") return null;
  try {
    const worker = new Worker(new URL("./trackList.worker.ts", import.meta.url), { type: "module" });
    const offscreen = canvas.transferControlToOffscreen();
    worker.postMessage({ kind: "init", canvas: offscreen, theme }, [offscreen]);
    return worker;
  } catch {
    return null;
  }
}
