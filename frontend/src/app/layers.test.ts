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

// What a source names of another file: an import or re-export (types included), a dynamic import, or a
// worker's URL (new URL("./x.worker.ts", import.meta.url)), which the bundler follows like an import.
const REFERENCE = /(?:\bfrom\s*|\bimport\s*\(?\s*|\bnew URL\(\s*)"(\.[^"]+)"/g;

// Every relative reference of the given sources, as [referring file, referred path].
function imports(texts: Record<string, string> = sources): [string, string][] {
  const out: [string, string][] = [];
  for (const [key, text] of Object.entries(texts)) {
    const file = new URL(key, "file:///src/app/").pathname;
    for (const m of text.matchAll(REFERENCE)) {
      out.push([file, new URL(m[1] ?? "", `file://${file}`).pathname]);
    }
  }
  return out;
}

// The features that reach another, each edge with the files that make it.
function featureGraph(refs: [string, string][]): Map<string, Map<string, Set<string>>> {
  const graph = new Map<string, Map<string, Set<string>>>();
  for (const [file, target] of refs) {
    const own = featureOf(file);
    const other = featureOf(target);
    if (own === undefined || other === undefined || own === other) continue;
    const edges = graph.get(own) ?? new Map<string, Set<string>>();
    graph.set(own, edges);
    const files = edges.get(other) ?? new Set<string>();
    edges.set(other, files);
    files.add(`${file} -> ${target}`);
  }
  return graph;
}

// One shortest cycle through each feature that lies on one, each printed with the imports of its every step
// (`a -> b -> a` and below it the files); a cycle is reported once, from its first feature in name order.
function featureCycles(graph: Map<string, Map<string, Set<string>>>): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const start of [...graph.keys()].sort()) {
    // Breadth first from start's successors back to start: the shortest way round.
    const from = new Map<string, string>();
    const queue = [...(graph.get(start)?.keys() ?? [])].sort();
    for (const n of queue) from.set(n, start);
    let found = false;
    for (let i = 0; i < queue.length; i++) {
      const node = queue[i] as string;
      if ((found = node === start)) break;
      for (const next of [...(graph.get(node)?.keys() ?? [])].sort()) {
        if (from.has(next)) continue;
        from.set(next, node);
        queue.push(next);
      }
    }
    if (!found) continue;
    const path = [start];
    for (let n = from.get(start) as string; n !== start; n = from.get(n) as string) path.unshift(n);
    path.unshift(start);
    const key = path.slice(1).sort().join(" ");
    if (seen.has(key)) continue;
    seen.add(key);
    const steps = path.slice(1).map((to, k) => [...(graph.get(path[k] as string)?.get(to) ?? [])].sort().map((f) => `    ${f}`).join("\n"));
    out.push(`${path.join(" -> ")}\n${steps.join("\n")}`);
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

  // Two features that import each other are one feature in two folders: a change to either rebuilds and
  // retests both, and neither can be read alone. So the features form layers too; the player sits below
  // the library (the library gives it tracks to play), and whatever both use lives below features/.
  it("no feature reaches itself again through other features", () => {
    expect(featureCycles(featureGraph(imports()))).toEqual([]);
  });

  it("the cycle finder names every cycle once, with the files of each step", () => {
    const graph = (files: Record<string, string>) => featureCycles(featureGraph(imports(files)));
    const cases: { name: string; files: Record<string, string>; cycles: string[] }[] = [
      { name: "one way", files: { "../features/a/x.ts": 'import { b } from "../b";' }, cycles: [] },
      {
        name: "both ways, through a type and a dynamic import",
        files: { "../features/a/x.ts": 'import type { B } from "../b";', "../features/b/y.ts": 'const a = () => import("../a/z");' },
        cycles: ["a -> b -> a\n    /src/features/a/x.ts -> /src/features/b\n    /src/features/b/y.ts -> /src/features/a/z"],
      },
      {
        name: "three round, closed by a worker's URL",
        files: {
          "../features/a/x.ts": 'export { b } from "../b";',
          "../features/b/y.ts": 'import "../c/api";',
          "../features/c/z.ts": 'new Worker(new URL("../a/w.worker.ts", import.meta.url));',
        },
        cycles: ["a -> b -> c -> a\n    /src/features/a/x.ts -> /src/features/b\n    /src/features/b/y.ts -> /src/features/c/api\n    /src/features/c/z.ts -> /src/features/a/w.worker.ts"],
      },
    ];
    for (const c of cases) expect(graph(c.files), c.name).toEqual(c.cycles);
  });
});
