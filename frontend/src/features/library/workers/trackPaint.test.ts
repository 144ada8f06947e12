import { describe, expect, it } from "vitest";
import {
  createTrackListHandler,
  fitText,
  formatDuration,
  gradientHue,
  paintTrackList,
  visibleRows,
  type PaintContext,
  type PaintRow,
} from "./trackPaint";

// A 2D context that records what is drawn; text is 7 px a character.
function recorder() {
  const calls: { op: string; args: unknown[]; fill?: unknown; font?: string; alpha?: number }[] = [];
  const ctx = {
    canvas: { width: 0, height: 0 },
    globalAlpha: 1,
    fillStyle: "" as unknown,
    strokeStyle: "" as unknown,
    lineWidth: 1,
    font: "",
    textAlign: "left",
    textBaseline: "alphabetic",
    measureText: (t: string) => ({ width: t.length * 7 }),
    createLinearGradient: (...args: number[]) => {
      const stops: [number, string][] = [];
      const g = { args, stops, addColorStop: (o: number, c: string) => stops.push([o, c]) };
      return g;
    },
  } as Record<string, unknown>;
  for (const op of ["setTransform", "clearRect", "fillRect", "beginPath", "roundRect", "arc", "fill", "stroke", "clip", "save", "restore", "fillText", "drawImage"])
    ctx[op] = (...args: unknown[]) => calls.push({ op, args, fill: ctx.fillStyle, font: ctx.font as string, alpha: ctx.globalAlpha as number });
  return { ctx: ctx as unknown as PaintContext, calls };
}

function row(index: number, over: Partial<PaintRow> = {}): PaintRow {
  return {
    id: `t${index}`,
    index,
    title: `Title ${index}`,
    artist: "Artist",
    album: "Album",
    durationSecs: 187,
    gradientSeed: `seed${index}`,
    selected: false,
    dropTarget: false,
    dragging: false,
    reorderable: false,
    audioSuspicious: false,
    fileMissing: false,
    ...over,
  };
}

const texts = (calls: ReturnType<typeof recorder>["calls"]) => calls.filter((c) => c.op === "fillText").map((c) => c.args[0]);

describe("track-list painter", () => {
  it("formats durations", () => {
    const cases: [number, string][] = [
      [187, "3:07"],
      [0, "—"],
      [Number.NaN, "—"],
      [-4, "—"],
      [59.9, "0:59"],
      [3600, "60:00"],
    ];
    for (const [secs, text] of cases) expect(formatDuration(secs), String(secs)).toBe(text);
  });

  it("hashes the gradient seed as an unsigned 32-bit h × 31 + code", () => {
    expect(gradientHue("")).toBe(0);
    expect(gradientHue("a")).toBe(97);
    // Long seeds overflow 32 bits: the hash wraps, unsigned, before the modulo.
    let h = 0;
    const seed = "a much longer seed that overflows";
    for (const ch of seed) h = (h * 31 + ch.charCodeAt(0)) % 2 ** 32;
    expect(gradientHue(seed)).toBe(h % 360);
  });

  it("cuts text with an ellipsis to the width, and writes — for an empty text", () => {
    const { ctx } = recorder();
    expect(fitText(ctx, "abcdefghij", 70)).toBe("abcdefghij");
    expect(fitText(ctx, "abcdefghij", 42)).toBe("abcde…");
    expect(fitText(ctx, "abcdefghij", 3)).toBe("…");
    expect(fitText(ctx, "", 100)).toBe("—");
  });

  it("paints only the rows whose band overlaps the viewport", () => {
    const rows = Array.from({ length: 10 }, (_, i) => row(i));
    expect(visibleRows(rows, 100, 120, 50).map((r) => r.index)).toEqual([2, 3, 4]);
    expect(visibleRows(rows, 0, 50, 50).map((r) => r.index)).toEqual([0]);
  });

  it("sizes the canvas by dpr and paints a row's texts, number, badges and duration", () => {
    const { ctx, calls } = recorder();
    paintTrackList(
      ctx,
      {
        rows: [row(0, { audioSuspicious: true, fileMissing: true, album: "" }), row(1, { durationSecs: 0, title: "" })],
        scrollTop: 0,
        viewportHeight: 120,
        width: 600,
        rowHeight: 56,
        dpr: 2,
      },
      new Map(),
    );
    expect(ctx.canvas).toEqual({ width: 1200, height: 240 });
    expect(calls[0]).toMatchObject({ op: "setTransform", args: [2, 0, 0, 2, 0, 0] });
    expect(texts(calls)).toEqual(["1", "Title 0", "Artist", "SOS", "MISSING", "3:07", "2", "—", "Artist · Album", "—"]);
  });

  it("marks selection, drag, drop target and hover, and numbers reorderable rows by displayIndex", () => {
    const { ctx, calls } = recorder();
    paintTrackList(
      ctx,
      {
        rows: [row(0, { selected: true, dragging: true }), row(1, { reorderable: true, displayIndex: 7, dropTarget: true })],
        scrollTop: 0,
        viewportHeight: 200,
        width: 400,
        rowHeight: 56,
        hoverIndex: 1,
        theme: { accentTint: "red" },
      },
      new Map(),
    );
    const fills = calls.filter((c) => c.op === "fill");
    expect(fills[0]).toMatchObject({ fill: "red", alpha: 0.45 });
    expect(calls.some((c) => c.op === "stroke")).toBe(true);
    expect(texts(calls)).toContain("7");
    // The grip: two columns of three dots, and three more dots on the hovered row's right edge.
    expect(calls.filter((c) => c.op === "arc")).toHaveLength(9);
  });

  it("draws an arrived cover instead of the gradient and repaints the last request when it arrives", () => {
    const handle = createTrackListHandler();
    const { ctx, calls } = recorder();
    handle({ kind: "init", canvas: { getContext: () => ctx } });
    handle({ kind: "paint", rows: [row(0)], scrollTop: 0, viewportHeight: 56, width: 300, rowHeight: 56 });
    expect(calls.some((c) => c.op === "drawImage")).toBe(false);
    let closed = 0;
    const bitmap = { close: () => closed++ } as unknown as ImageBitmap;
    calls.length = 0;
    handle({ kind: "cover", id: "t0", bitmap });
    expect(calls.filter((c) => c.op === "drawImage")).toHaveLength(1);
    handle({ kind: "cover", id: "t0", bitmap });
    expect(closed).toBe(1);
    handle({ kind: "releaseCover", id: "t0" });
    expect(closed).toBe(2);
  });
});
