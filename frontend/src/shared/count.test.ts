import { describe, expect, it } from "vitest";
import { count } from "./count";

describe("count", () => {
  it("agrees in number, zero included, and groups thousands", () => {
    const cases: [number, string][] = [
      [0, "0 pistas"],
      [1, "1 pista"],
      [2, "2 pistas"],
      [12345, "12.345 pistas"],
    ];
    for (const [n, text] of cases) expect(count(n, "pista", "pistas")).toBe(text);
  });
});
