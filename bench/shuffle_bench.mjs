// The smart shuffle of the page's queue code (features/player/queue.ts, compiled as it is) in Node, on lists of
// 1,000 to 300,000 tracks: the whole weighted order with the likeness to the track before switched on, the
// learnt skips, plays and recent tracks of player_bench.mjs's queue figures, and the time a draw takes on average.
// player_bench.mjs measures the same shuffle at 10,000 inside the browser, spread over the page's turns.
//
//   node bench/shuffle_bench.mjs [--sizes 1000,10000,100000,300000] [--runs 3] [--source frontend/src/features/player/queue.ts]
//
// Ends with: RESULT smart_shuffle_<size>_ms and RESULT smart_shuffle_draw_<size>_us for each size.

import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, "..");

function args(argv) {
  const o = { sizes: [1000, 10_000, 100_000, 300_000], runs: 3, source: path.join(REPO, "frontend/src/features/player/queue.ts") };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--sizes") o.sizes = argv[++i].split(",").map(Number);
    else if (argv[i] === "--runs") o.runs = Number(argv[++i]);
    else if (argv[i] === "--source") o.source = path.resolve(argv[++i]);
    else throw new Error(`argumento desconocido: ${argv[i]}`);
  }
  return o;
}

/** queue.ts as plain JavaScript (its imports are types only), imported as a module. */
async function compiledQueue(source) {
  const ts = createRequire(path.join(REPO, "frontend/package.json"))("typescript");
  const src = fs.readFileSync(source, "utf8");
  const code = ts.transpileModule(src, { compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext } }).outputText;
  return import(`data:text/javascript;base64,${Buffer.from(code).toString("base64")}`);
}

const genres = ["Rock", "Jazz", "Folk", "Electrónica", "Pop", "Hard Rock", "Ambient"];
function makeTracks(n) {
  return Array.from({ length: n }, (_, i) => ({
    id: `t${i}`, title: `Pista ${i}`, artist: `Artista ${i % 700}`, album: `Álbum ${i % 900}`, year: null,
    genre: genres[i % genres.length], duration_secs: 120 + (i % 240), file_path: `/m/${i}.flac`, cover_path: null,
    bitrate: null, format: "flac", created_at: "", bpm: 80 + (i % 90), semantic_tags: i % 3 ? ["chill"] : ["focus"],
  }));
}

const fmt = (v) => (Math.round(v * 100) / 100).toFixed(2);

async function main() {
  const o = args(process.argv.slice(2));
  const q = await compiledQueue(o.source);
  for (const n of o.sizes) {
    const tracks = makeTracks(n);
    let learning = q.emptyLearning();
    for (let i = 0; i < Math.min(300, Math.floor(n / 7)); i++) learning = q.recordSkip(learning, tracks[i * 7]);
    for (let i = 0; i < 12; i++) learning = q.markStarted(learning, tracks[(i * 11) % n]);
    const top = Array.from({ length: Math.min(200, Math.floor(n / 13)) }, (_, i) => ({ track_id: `t${i * 13}`, play_count: 1 + (i % 9), total_secs: 600 }));
    const env = q.scoreEnv(learning, { topTracks: top, labNewAlgorithms: true, now: Date.now() });
    let x = 12345;
    const random = () => ((x = (x * 16807) % 2147483647) - 1) / 2147483646;
    const times = [];
    for (let r = 0; r < o.runs; r++) {
      const t0 = performance.now();
      const order = q.shuffledOrder(tracks, env, random);
      times.push(performance.now() - t0);
      if (order.length !== n || new Set(order.map((t) => t.id)).size !== n) throw new Error(`el orden de ${n} no tiene cada pista una vez`);
    }
    const best = Math.min(...times);
    const size = n % 1000 === 0 ? `${n / 1000}k` : String(n);
    console.log(`shuffle of ${n} tracks: ${times.map(fmt).join(", ")} ms (${o.runs} runs)`);
    console.log(`RESULT smart_shuffle_${size}_ms=${fmt(best)} ms`);
    console.log(`RESULT smart_shuffle_draw_${size}_us=${fmt((best * 1000) / n)} us`);
  }
}

await main();
