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

// The feature a path lies in ("library" for /src/features/library/api), or undefined.
function featureOf(path: string): string | undefined {
  const m = /^\/src\/features\/([^/]+)/.exec(path);
  return m?.[1];
}

// Every relative import of every source file, as [importing file, imported path].
function imports(): [string, string][] {
  const out: [string, string][] = [];
  for (const [key, text] of Object.entries(sources)) {
    const file = new URL(key, "file:///src/app/").pathname;
    for (const m of text.matchAll(/(?:from|import)\s+"(\.[^"]+)"/g)) {
      out.push([file, new URL(m[1] ?? "", `file://${file}`).pathname]);
    }
  }
  return out;
}

describe("layers", () => {
  it("no shell, shared or feature file imports from a layer above it", () => {
    const upward: string[] = [];
    for (const [file, target] of imports()) {
      const own = layerOf(file);
      if (own >= 0 && layerOf(target) > own) upward.push(`${file} -> ${target}`);
    }
    expect(Object.keys(sources).length).toBeGreaterThan(20);
    expect(upward).toEqual([]);
  });

  // What two features share lives below shared/, or in the one feature's index.ts that others import.
  it("a feature reaches another feature only through that feature's index", () => {
    const across: string[] = [];
    for (const [file, target] of imports()) {
      const own = featureOf(file);
      const other = featureOf(target);
      if (own === undefined || other === undefined || own === other) continue;
      const index = `/src/features/${other}`;
      if (target !== index && target !== `${index}/index`) across.push(`${file} -> ${target}`);
    }
    expect(across).toEqual([]);
  });
});
