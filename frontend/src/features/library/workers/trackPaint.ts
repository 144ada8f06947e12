// Painting the rows of a track list onto a 2D canvas. The same painter runs in the track-list worker on
// an OffscreenCanvas and, where a page cannot hand its canvas over, on the page's own canvas.

export interface PaintRow {
  id: string;
  index: number;
  displayIndex?: number;
  title: string;
  artist: string;
  album: string;
  durationSecs: number;
  gradientSeed: string;
  selected: boolean;
  dropTarget: boolean;
  dragging: boolean;
  reorderable: boolean;
  audioSuspicious: boolean;
  fileMissing: boolean;
  /** Further badges after "SOS" and "MISSING" (the source's quality), in this order. */
  tags?: PaintTag[];
}

export type PaintTone = "success" | "accent" | "warning" | "danger" | "neutral";

export interface PaintTag {
  text: string;
  tone: PaintTone;
}

// The badges' tones on the list's dark ground: a tint of the colour behind a light text of it.
const TONES: Record<PaintTone, { bg: string; fg: string }> = {
  success: { bg: "rgba(34, 197, 94, 0.15)", fg: "rgba(187, 247, 208, 0.9)" },
  accent: { bg: "rgba(233, 20, 41, 0.15)", fg: "rgba(254, 205, 211, 0.9)" },
  warning: { bg: "rgba(245, 158, 11, 0.15)", fg: "rgba(253, 230, 138, 0.9)" },
  danger: { bg: "rgba(239, 68, 68, 0.15)", fg: "rgba(254, 202, 202, 0.9)" },
  neutral: { bg: "rgba(255, 255, 255, 0.08)", fg: "rgba(255, 255, 255, 0.7)" },
};

export interface PaintTheme {
  accentTint: string;
  hoverBg: string;
  textPrimary: string;
  textSecondary: string;
  textMuted: string;
  amberBg: string;
  amberText: string;
  redBg: string;
  redText: string;
}

export const DEFAULT_THEME: PaintTheme = {
  accentTint: "rgba(233, 20, 41, 0.18)",
  hoverBg: "rgba(255, 255, 255, 0.06)",
  textPrimary: "rgba(255, 255, 255, 0.98)",
  textSecondary: "rgba(255, 255, 255, 0.38)",
  textMuted: "rgba(255, 255, 255, 0.32)",
  amberBg: "rgba(245, 158, 11, 0.15)",
  amberText: "rgba(253, 230, 138, 0.9)",
  redBg: "rgba(239, 68, 68, 0.15)",
  redText: "rgba(254, 202, 202, 0.9)",
};

const DROP_OUTLINE = "rgba(233, 20, 41, 0.45)";

export interface PaintRequest {
  rows: PaintRow[];
  scrollTop: number;
  viewportHeight: number;
  width: number;
  rowHeight: number;
  theme?: Partial<PaintTheme>;
  hoverIndex?: number | null;
  dpr?: number;
  /** Pixels at the right of each row left free for the page's own controls (a playlist's buttons). */
  trailingWidth?: number;
}

/** The part of a 2D context the painter uses (both canvas kinds have it; tests record it). */
export interface PaintContext {
  canvas: { width: number; height: number };
  globalAlpha: number;
  fillStyle: string | CanvasGradient | CanvasPattern;
  strokeStyle: string | CanvasGradient | CanvasPattern;
  lineWidth: number;
  font: string;
  textAlign: CanvasTextAlign;
  textBaseline: CanvasTextBaseline;
  setTransform(a: number, b: number, c: number, d: number, e: number, f: number): void;
  clearRect(x: number, y: number, w: number, h: number): void;
  fillRect(x: number, y: number, w: number, h: number): void;
  beginPath(): void;
  roundRect(x: number, y: number, w: number, h: number, r: number): void;
  arc(x: number, y: number, r: number, start: number, end: number): void;
  fill(): void;
  stroke(): void;
  clip(): void;
  save(): void;
  restore(): void;
  fillText(text: string, x: number, y: number): void;
  measureText(text: string): { width: number };
  drawImage(image: CanvasImageSource, x: number, y: number, w: number, h: number): void;
  createLinearGradient(x0: number, y0: number, x1: number, y1: number): CanvasGradient;
}

/** "3:07" for 187 s; "—" when not above 0. */
export function formatDuration(secs: number): string {
  if (!(secs > 0)) return "—";
  const whole = Math.floor(secs);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/** The cover gradient's hue: an unsigned 32-bit string hash (h × 31 + code) modulo 360. */
export function gradientHue(seed: string): number {
  let h = 0;
  for (let i = 0; i < seed.length; i++) h = (Math.imul(h, 31) + seed.charCodeAt(i)) >>> 0;
  return h % 360;
}

/** The text cut with "…" to fit `max` pixels, the length found by halving; "—" for an empty text. */
export function fitText(ctx: Pick<PaintContext, "measureText">, text: string, max: number): string {
  if (!text) return "—";
  if (ctx.measureText(text).width <= max) return text;
  let lo = 0;
  let hi = text.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (ctx.measureText(`${text.slice(0, mid)}…`).width <= max) lo = mid;
    else hi = mid - 1;
  }
  return `${text.slice(0, lo)}…`;
}

/** Rows whose band overlaps the viewport. */
export function visibleRows(rows: readonly PaintRow[], scrollTop: number, viewportHeight: number, rowHeight: number): PaintRow[] {
  return rows.filter((r) => {
    const top = r.index * rowHeight - scrollTop;
    return top + rowHeight > 0 && top < viewportHeight;
  });
}

const COVER = 40;
const PAD = 12;
const GRIP_SPACE = 52;

export function paintTrackList(ctx: PaintContext, req: PaintRequest, covers: ReadonlyMap<string, CanvasImageSource>): void {
  const dpr = req.dpr && req.dpr > 0 ? req.dpr : 1;
  const theme = { ...DEFAULT_THEME, ...req.theme };
  ctx.canvas.width = Math.max(1, Math.round(req.width * dpr));
  ctx.canvas.height = Math.max(1, Math.round(req.viewportHeight * dpr));
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, req.width, req.viewportHeight);
  ctx.textBaseline = "middle";
  for (const row of visibleRows(req.rows, req.scrollTop, req.viewportHeight, req.rowHeight))
    paintRow(ctx, row, row.index * req.rowHeight - req.scrollTop, req, theme, covers);
}

function paintRow(
  ctx: PaintContext,
  row: PaintRow,
  top: number,
  req: PaintRequest,
  theme: PaintTheme,
  covers: ReadonlyMap<string, CanvasImageSource>,
): void {
  const h = req.rowHeight;
  const full = req.width;
  const w = Math.max(0, full - Math.max(0, req.trailingWidth ?? 0));
  const mid = top + h / 2;
  const hovered = req.hoverIndex === row.index;
  ctx.save();
  ctx.globalAlpha = row.dragging ? 0.45 : 1;
  if (row.selected) {
    ctx.fillStyle = theme.accentTint;
    ctx.beginPath();
    ctx.roundRect(0, top, full, h, 12);
    ctx.fill();
  } else if (hovered) {
    ctx.fillStyle = theme.hoverBg;
    ctx.beginPath();
    ctx.roundRect(0, top, full, h, 12);
    ctx.fill();
  }
  if (row.dropTarget) {
    ctx.strokeStyle = DROP_OUTLINE;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.roundRect(0.5, top + 0.5, full - 1, h - 1, 12);
    ctx.stroke();
  }

  const number = String(row.displayIndex ?? row.index + 1);
  let x = PAD;
  if (row.reorderable) {
    ctx.fillStyle = theme.textMuted;
    for (const dx of [0, 5])
      for (const dy of [-5, 0, 5]) {
        ctx.beginPath();
        ctx.arc(x + dx + 1.5, mid + dy, 1.5, 0, Math.PI * 2);
        ctx.fill();
      }
    ctx.font = "11px sans-serif";
    ctx.textAlign = "left";
    ctx.fillText(number, x + 14, mid);
    x += GRIP_SPACE;
  }

  const coverTop = mid - COVER / 2;
  ctx.save();
  ctx.beginPath();
  ctx.roundRect(x, coverTop, COVER, COVER, 6);
  ctx.clip();
  const image = covers.get(row.id);
  if (image) ctx.drawImage(image, x, coverTop, COVER, COVER);
  else {
    const hue = gradientHue(row.gradientSeed);
    const g = ctx.createLinearGradient(x, coverTop, x + COVER, coverTop + COVER);
    g.addColorStop(0, `hsl(${hue}, 62%, 38%)`);
    g.addColorStop(1, `hsl(${(hue + 38) % 360}, 48%, 18%)`);
    ctx.fillStyle = g;
    ctx.fillRect(x, coverTop, COVER, COVER);
  }
  ctx.restore();
  if (!row.reorderable) {
    ctx.font = "10px sans-serif";
    const bw = ctx.measureText(number).width + 6;
    ctx.fillStyle = "rgba(0, 0, 0, 0.7)";
    ctx.beginPath();
    ctx.roundRect(x, coverTop + COVER - 14, bw, 14, 4);
    ctx.fill();
    ctx.fillStyle = theme.textPrimary;
    ctx.textAlign = "left";
    ctx.fillText(number, x + 3, coverTop + COVER - 7);
  }

  const textX = x + COVER + PAD;
  ctx.font = "13px monospace";
  const duration = formatDuration(row.durationSecs);
  const durationRight = w - PAD - (hovered ? 16 : 0);
  const durationWidth = ctx.measureText(duration).width;
  let textMax = durationRight - durationWidth - PAD - textX;

  const badges: { text: string; bg: string; fg: string }[] = [];
  if (row.audioSuspicious) badges.push({ text: "SOS", bg: theme.amberBg, fg: theme.amberText });
  if (row.fileMissing) badges.push({ text: "MISSING", bg: theme.redBg, fg: theme.redText });
  for (const tag of row.tags ?? []) badges.push({ text: tag.text, ...TONES[tag.tone] });
  ctx.font = "10px sans-serif";
  const badgeWidths = badges.map((b) => ctx.measureText(b.text).width + 10);
  textMax -= badgeWidths.reduce((a, b) => a + b + 6, 0);
  textMax = Math.max(0, textMax);

  ctx.textAlign = "left";
  ctx.font = "500 14px sans-serif";
  ctx.fillStyle = theme.textPrimary;
  const title = fitText(ctx, row.title, textMax);
  ctx.fillText(title, textX, mid - 8);
  const titleWidth = ctx.measureText(title).width;
  ctx.font = "12px sans-serif";
  ctx.fillStyle = theme.textSecondary;
  const sub = row.album ? `${row.artist} · ${row.album}` : row.artist;
  ctx.fillText(fitText(ctx, sub, textMax), textX, mid + 9);

  let bx = textX + titleWidth + 8;
  ctx.font = "10px sans-serif";
  badges.forEach((b, i) => {
    const bw = badgeWidths[i]!;
    ctx.fillStyle = b.bg;
    ctx.beginPath();
    ctx.roundRect(bx, mid - 16, bw, 16, 4);
    ctx.fill();
    ctx.fillStyle = b.fg;
    ctx.fillText(b.text, bx + 5, mid - 8);
    bx += bw + 6;
  });

  ctx.font = "13px monospace";
  ctx.fillStyle = theme.textMuted;
  ctx.textAlign = "right";
  ctx.fillText(duration, durationRight, mid);
  if (hovered) {
    ctx.fillStyle = theme.textSecondary;
    for (const dy of [-5, 0, 5]) {
      ctx.beginPath();
      ctx.arc(w - PAD - 2, mid + dy, 1.5, 0, Math.PI * 2);
      ctx.fill();
    }
  }
  ctx.restore();
}

// ---- the worker's message handler ----

export type TrackListMessage =
  | { kind: "init"; canvas: { getContext(kind: "2d"): unknown }; theme?: Partial<PaintTheme> }
  | ({ kind: "paint" } & PaintRequest)
  | { kind: "cover"; id: string; bitmap: ImageBitmap }
  | { kind: "releaseCover"; id: string };

/** The painter's state: the context, the covers by row id and the last request, painted again when a
 * cover arrives or the canvas is (re)initialised. */
export function createTrackListHandler() {
  let ctx: PaintContext | null = null;
  let theme: Partial<PaintTheme> | undefined;
  let last: PaintRequest | null = null;
  const covers = new Map<string, ImageBitmap>();
  const repaint = () => {
    if (ctx && last) paintTrackList(ctx, { ...last, theme: last.theme ?? theme }, covers);
  };
  return (msg: TrackListMessage): void => {
    switch (msg.kind) {
      case "init":
        ctx = msg.canvas.getContext("2d") as PaintContext | null;
        theme = msg.theme;
        repaint();
        break;
      case "paint": {
        const { kind: _kind, ...req } = msg;
        last = req;
        repaint();
        break;
      }
      case "cover":
        covers.get(msg.id)?.close();
        covers.set(msg.id, msg.bitmap);
        repaint();
        break;
      case "releaseCover":
        covers.get(msg.id)?.close();
        covers.delete(msg.id);
        break;
    }
  };
}
