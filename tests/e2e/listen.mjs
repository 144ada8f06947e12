// Hearing what the window plays, for the scenarios and benchmarks that start lists as a person does: the
// null sink's recording read back (raw 48 kHz stereo floats, startSoundServer's), where each tone of it
// sounds, a recording whose frames have times on this process's clock, the pointer and keys through XTest
// (xdotool) aimed at the page's elements, and the ways into each kind of list.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { performance } from "node:perf_hooks";
import { until } from "./window_driver.mjs";

export const RATE = 48_000;
const FRAME_BYTES = 8;
// Tone blocks of 10 ms: a tone on a multiple of 100 Hz has whole periods in a block, so two such tones
// heard together (a crossfade) leak nothing into each other's measure.
export const BLOCK = RATE / 100;

/** The left channel of a recording from frame `from` on (to `to`, or its end). */
export function readLeft(file, from = 0, to = Infinity) {
  const data = fs.readFileSync(file);
  const frames = Math.min(Math.floor(data.length / FRAME_BYTES), to);
  const out = new Float32Array(Math.max(0, frames - from));
  for (let i = 0; i < out.length; i++) out[i] = data.readFloatLE((from + i) * FRAME_BYTES);
  return out;
}

export const framesIn = (file) => (fs.existsSync(file) ? Math.floor(fs.statSync(file).size / FRAME_BYTES) : 0);

/** The amplitude of the `hz` tone in each 10 ms block of `samples` (Goertzel). */
export function toneLevels(samples, hz) {
  const k = (2 * Math.PI * hz) / RATE;
  const coeff = 2 * Math.cos(k);
  const out = new Float32Array(Math.floor(samples.length / BLOCK));
  for (let b = 0; b < out.length; b++) {
    let s1 = 0;
    let s2 = 0;
    for (let i = b * BLOCK; i < (b + 1) * BLOCK; i++) {
      const s = samples[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    out[b] = (2 * Math.sqrt(Math.max(0, power))) / BLOCK;
  }
  return out;
}

/**
 * Where the `hz` tone sounds in `samples`, as runs of blocks at or above `level` (seconds from the start):
 * [{ start, end }] in order. The blocks at a run's two edges count by how much of them sounds.
 */
export function toneRuns(samples, hz, level) {
  const levels = toneLevels(samples, hz);
  const runs = [];
  for (let b = 0; b < levels.length; ) {
    if (levels[b] < level) {
      b++;
      continue;
    }
    let e = b;
    while (e < levels.length && levels[e] >= level) e++;
    const full = levels[Math.min(b + 1, e - 1)] || level;
    const before = b > 0 ? Math.min(1, levels[b - 1] / full) : 0;
    const after = e < levels.length ? Math.min(1, levels[e] / full) : 0;
    runs.push({ start: (b - before) / 100, end: (e + after) / 100 });
    b = e;
  }
  return runs;
}

/** The first frame of `samples` at or above `level`, or -1. */
export function firstSound(samples, level = 1e-3) {
  for (let i = 0; i < samples.length; i++) if (Math.abs(samples[i]) >= level) return i;
  return -1;
}

/**
 * Records the sink's monitor (`address` of startSoundServer) into `file`, each chunk stamped on arrival:
 * timeOf(frame) is when that frame left the sink, on performance.now()'s clock, plus the recorder's own
 * least delay (its chunks' earliest arrival less what they hold). stop() ends it.
 */
export function timedRecording(address, file) {
  const out = fs.createWriteStream(file);
  const rec = spawn("parec", ["-d", "rec.monitor", "--format=float32le", `--rate=${RATE}`, "--channels=2", "--raw", "--latency-msec=5"], {
    env: { ...process.env, PULSE_SERVER: address },
    stdio: ["ignore", "pipe", "ignore"],
  });
  let bytes = 0;
  let origin = Infinity;
  rec.stdout.on("data", (chunk) => {
    const now = performance.now();
    bytes += chunk.length;
    out.write(chunk);
    origin = Math.min(origin, now - (bytes / FRAME_BYTES / RATE) * 1000);
  });
  return {
    frames: () => Math.floor(bytes / FRAME_BYTES),
    timeOf: (frame) => origin + (frame / RATE) * 1000,
    async stop() {
      rec.kill("SIGTERM");
      await new Promise((r) => rec.once("exit", r));
      await new Promise((r) => out.end(r));
    },
  };
}

/**
 * The pointer and the keyboard through XTest, as a person's: the page's own mouse events give where its
 * view lies on the screen (the window's frame, whatever the window manager or none).
 */
export async function xPointer(win) {
  const xdo = (...args) => {
    const r = spawnSync("xdotool", args, { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${r.stderr || r.status}`);
  };
  await win.script(`window.__vornixE2ePointer = null;
    addEventListener("mousemove", (e) => (window.__vornixE2ePointer = [e.clientX, e.clientY]), true); return true`);
  const rect = await win.cmd("GET", "/window/rect");
  let offset = null;
  for (const [dx, dy] of [[40, 60], [70, 90]]) {
    const x = rect.x + dx + 200;
    const y = rect.y + dy + 200;
    xdo("mousemove", "--sync", String(x), String(y));
    const at = await until("el puntero llega a la página", () => win.script("return window.__vornixE2ePointer"), 5_000);
    offset = [x - at[0], y - at[1]];
    await win.script("window.__vornixE2ePointer = null; return true");
  }
  const centre = async (el) => {
    await win.script('arguments[0].scrollIntoView({ block: "center", inline: "nearest" })', el);
    const [x, y] = await win.script("const r = arguments[0].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]", el);
    return [String(Math.round(x + offset[0])), String(Math.round(y + offset[1]))];
  };
  return {
    /** Moves the pointer onto the element; returns a function that presses and releases the button there. */
    async aim(el) {
      const [x, y] = await centre(el);
      xdo("mousemove", "--sync", x, y);
      return () => xdo("click", "1");
    },
    async click(el) {
      (await this.aim(el))();
    },
    async doubleClick(el) {
      const press = await this.aim(el);
      press();
      press();
    },
    key: (name) => xdo("key", name),
  };
}

// ---- the ways into each kind of list ----

/** The route of the bar's track (data-engine: "oxe" or "html"), or null. */
export const route = (win) => win.script('return document.querySelector("[data-testid=player-route]")?.dataset.engine ?? null');

/** A library tab (pistas, albumes, artistas, listas) shown from its start. */
export async function libraryTab(win, tab) {
  await win.click("nav-biblioteca");
  await win.click(`css:label:has([data-testid=library-tab-${tab}])`);
  const back = await win.script('return [...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Volver a")) || null');
  if (back) await win.click(back);
}

/** An album's or an artist's own page, by the name its tile shows. */
export async function openDetail(win, kind, name) {
  await libraryTab(win, kind === "album" ? "albumes" : "artistas");
  const grid = kind === "album" ? "albums-grid" : "artists-grid";
  await win.click(() =>
    win.findBy(
      `«${name}» en «${grid}»`,
      'return [...document.querySelectorAll("[data-testid=" + arguments[0] + "] button")].find((b) => b.textContent.includes(arguments[1])) || null',
      grid,
      name,
    ),
  );
}

/** A playlist made of `trackIds` in that order (the page's own commands), opened in «Listas». */
export async function openNewPlaylist(win, name, trackIds) {
  const list = await win.invoke("create_playlist", { input: { name } });
  for (const trackId of trackIds) await win.invoke("add_track_to_playlist", { playlistId: list.id, trackId });
  await openPlaylist(win, list.id);
  return list;
}

/** The playlist `id` opened in «Listas» (shown anew, so that a list made meanwhile is there). */
export async function openPlaylist(win, id) {
  await libraryTab(win, "albumes");
  await libraryTab(win, "listas");
  await win.click(() =>
    win.findBy(`la lista ${id}`, 'return document.querySelector("[data-testid=playlist-list] [data-playlist-id=\\"" + arguments[0] + "\\"]")', id),
  );
  await win.seen("playlist-play");
}

/** The grid of «Pistas» (the library's own list), and of an album's, artist's or playlist's page. */
export const TRACKS_GRID = 'section[aria-label="Pistas"] [role=grid]';
export const detailGrid = (name) => `[role=grid][aria-label="Pistas de ${name}"]`;

/** «Pistas», searched for `text` (or, with "", as it opens: the whole library), once its list shows `count` rows. */
export async function openTracks(win, text, count) {
  await libraryTab(win, "pistas");
  if (text) await win.type('css:input[aria-label="Buscar pistas"]', text);
  await until(`«Pistas» muestra ${count} filas`, async () => (await trackRows(win, TRACKS_GRID)).length === count, 30_000);
}

/** The rows of the painted list `grid` (a CSS selector): [{ el, title }] in the list's order. */
export async function trackRows(win, grid) {
  return win.script(
    `const grid = [...document.querySelectorAll(arguments[0])].find((g) => !g.hidden);
     if (!grid) return [];
     return [...grid.querySelectorAll("[role=row]")].map((r) => {
       const cell = r.querySelector("[role=gridcell]").cloneNode(true);
       cell.querySelector("[data-testid=row-track-number]")?.remove();
       return { el: r, title: cell.textContent.trim() };
     });`,
    grid,
  );
}
