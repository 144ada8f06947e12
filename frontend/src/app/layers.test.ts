import { describe, expect, it } from "vitest";

// The layers, lowest first: a file may import its own layer and the ones below, never one above.
const LAYERS = ["shell", "shared", "features", "app"] as const;

const sources = import.meta.glob<string>(["../**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}"], {
  query: "?raw",
  import: "default",
  eager: true,
});

function layerOf(path: string): number {
  const top = path.replace(/^\/src\//, "").split("/")[0] ?? "";
  return LAYERS.indexOf(top as (typeof LAYERS)[number]);
}

describe("layers", () => {
  it("no shell, shared or feature file imports from a layer above it", () => {
    const upward: string[] = [];
    for (const [key, text] of Object.entries(sources)) {
      const file = new URL(key, "file:///src/app/").pathname;
      const own = layerOf(file);
      if (own < 0) continue;
      for (const m of text.matchAll(/(?:from|import)\s+"(\.[^"]+)"/g)) {
        const target = new URL(m[1] ?? "", `file://${file}`).pathname;
        if (layerOf(target) > own) upward.push(`${file} -> ${target}`);
      }
    }
    expect(Object.keys(sources).length).toBeGreaterThan(20);
    expect(upward).toEqual([]);
  });
});
