import { describe, expect, it } from "vitest";
import { pagesFor, rowWindow, scrollToShow } from "./virtualWindow";

describe("rowWindow", () => {
  const cases = [
    { name: "top of a long list", input: { count: 100_000, rowHeight: 36, viewport: 360, scrollTop: 0, overscan: 2 }, start: 0, end: 13 },
    { name: "middle", input: { count: 100_000, rowHeight: 36, viewport: 360, scrollTop: 36 * 4_000, overscan: 2 }, start: 3_998, end: 4_013 },
    { name: "last screenful", input: { count: 100_000, rowHeight: 36, viewport: 360, scrollTop: 36 * 100_000, overscan: 2 }, start: 99_988, end: 100_000 },
    { name: "list shorter than the viewport", input: { count: 3, rowHeight: 36, viewport: 360, scrollTop: 0 }, start: 0, end: 3 },
    { name: "a scroll position left from a longer list", input: { count: 10, rowHeight: 36, viewport: 180, scrollTop: 9_999, overscan: 0 }, start: 5, end: 10 },
    { name: "empty", input: { count: 0, rowHeight: 36, viewport: 360, scrollTop: 50 }, start: 0, end: 0 },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const w = rowWindow(c.input);
      expect([w.start, w.end]).toEqual([c.start, c.end]);
      expect(w.offsetTop).toBe(c.start * c.input.rowHeight);
      expect(w.totalHeight).toBe(c.input.count * c.input.rowHeight);
    });
  }

  it("never draws more than a screenful and its overscan, however long the list", () => {
    for (const scrollTop of [0, 1, 17, 36 * 50_000 + 5, 36 * 99_990]) {
      const w = rowWindow({ count: 100_000, rowHeight: 36, viewport: 640, scrollTop, overscan: 6 });
      expect(w.end - w.start).toBeLessThanOrEqual(Math.ceil(640 / 36) + 1 + 12);
      expect(w.start).toBeLessThanOrEqual(Math.floor(Math.min(scrollTop, 36 * 100_000 - 640) / 36));
    }
  });
});

describe("pagesFor", () => {
  it("names each server page that holds a drawn row", () => {
    expect(pagesFor(0, 13, 200)).toEqual([0]);
    expect(pagesFor(190, 215, 200)).toEqual([0, 200]);
    expect(pagesFor(99_988, 100_000, 200)).toEqual([99_800]);
    expect(pagesFor(5, 5, 200)).toEqual([]);
  });
});

describe("scrollToShow", () => {
  it("scrolls only when the row is out of view", () => {
    expect(scrollToShow(5, 36, 360, 0)).toBeNull();
    expect(scrollToShow(10, 36, 360, 0)).toBe(36 * 11 - 360);
    expect(scrollToShow(2, 36, 360, 36 * 5)).toBe(72);
  });
});
