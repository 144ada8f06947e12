// Library filter figures on the real program with 100,000 seeded tracks, first in the real window (WebKitGTK
// under Xvfb): a key pressed through XTest in the genre filter to the first change of the list's pixels as
// the X server holds them, with the filter in its worker and then on the page's thread (the window opened
// with the page's query for it); then in headless Chromium through the test bridge, the stand-in: the latency of a keystroke in the genre filter, from the key going down to the list the
// filters ask for in the page (the page's "vornix-library-filtered" mark: the filtered list, or the whole
// library again for the key that empties the field), with the filter in its worker and then, on a
// page without workers, the same filter on the page's thread; and, while typing, the interval between
// animation frames and the long tasks (over 50 ms) the page ran.
//
//   VORNIX_X11_WINDOW=build/dev/tests/e2e/vornix_x11_window xvfb-run -a -s "-screen 0 1920x1080x24" \
//     node bench/library_filter.mjs --app build/dev/app/bin/vornix [--chromium /usr/bin/chromium] [--artifacts DIR]
//
// The window's keys alternate "x" (no genre holds it: the list empties) and BackSpace (back to the "s" typed
// first: the whole library again), so that every key changes the list. The pixels read are the window's own (its
// composite pixmap: the genre field's suggestion popup, a window of its own over the list, stays out) on a strip
// of the list's rows found in the window by what differs between the whole library and the empty list. A
// self-check presses keys that move only the popup's highlight and counts the changes they make to the popup
// and to that strip (the strip's must be 0). Ends with:
// RESULT filter_keystroke_window_pixels_p95_ms (worker, the headline; bound 33 ms, two frames),
// filter_keystroke_window_pixels_main_p95_ms (page thread), filter_window_first_keys_max_ms (the slowest key
// while the library is still being loaded into the filter, before the keys measured), window_pixel_read_max_ms
// (how late a read of the list's pixels can see a change), filter_window_popup_probe_strip_changes and
// filter_window_popup_probe_popup_changes (the self-check), then the Chromium figures: RESULT filter_keystroke_100k_p95_ms (worker), filter_keystroke_100k_main_p95_ms (page thread),
// frame_interval_p95_ms (worker, while typing), frame_interval_main_p95_ms, long_tasks_typing (worker)
// and long_tasks_typing_main. The worker's keystroke is also given in two parts. Chromium holds the page's
// tasks back from a key until the frame after it is drawn, a worker's answer among them: a message the page
// posts itself at each keydown shows how long (filter_keystroke_100k_tasks_held_p95_ms), and the rest is the
// time from that moment to the list (filter_keystroke_100k_after_hold_p95_ms).

import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { runScenario, expectText, expectVisible, expectCleanExit, invokeDirect, runProgram } from "../tests/e2e/harness.mjs";
import { centreOf, windowDriver } from "../tests/e2e/steps.mjs";

const SEEDED = 100_000;
const WORD = "synthetic";
const ROUNDS = 3;
const KEY_DELAY_MS = 70;
const WINDOW = { width: 1280, height: 800 };
const TITLE = "Vornix";
const WINDOW_PAIRS = 20;
const WARM_PAIRS_MAX = 40;
const LIST_STRIP_PX = 120;
// The self-check: keys that move only the genre field's suggestion popup (its highlight).
const POPUP_PROBE_KEYS = ["Down", "Up", "Down", "Up", "Down", "Up"];
// How long the X helper waits for a key's change.
const KEY_WAIT_MS = 2000;

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// Installed in the page before typing: keydown times on the genre field, frame intervals, long tasks.
function installProbes() {
  const probe = { keys: [], released: [], frames: [], longTasks: 0, running: true };
  window.__filterProbe = probe;
  // A task posted at the key runs as soon as the page runs tasks again: as early as any answer could.
  const hold = new MessageChannel();
  hold.port1.onmessage = (e) => (probe.released[e.data] = performance.now());
  document.addEventListener(
    "keydown",
    () => {
      hold.port2.postMessage(probe.keys.length);
      probe.keys.push(performance.now());
    },
    true,
  );
  let last = 0;
  const tick = (t) => {
    if (last) probe.frames.push(t - last);
    last = t;
    if (probe.running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.duration > 50) probe.longTasks += 1;
    }).observe({ type: "longtask" });
  } catch {}
  performance.clearMarks("vornix-library-filtered");
}

function collectProbes() {
  const probe = window.__filterProbe;
  probe.running = false;
  const marks = performance.getEntriesByName("vornix-library-filtered").map((m) => m.startTime);
  // Each keystroke's latency: from its keydown to the first filtered list shown after it; and its parts
  // before and after the page ran tasks again.
  const latencies = [];
  const held = [];
  const afterHold = [];
  probe.keys.forEach((k, i) => {
    const done = marks.find((m) => m >= k);
    if (done === undefined) return;
    latencies.push(done - k);
    const released = probe.released[i];
    if (released === undefined) return;
    held.push(released - k);
    afterHold.push(Math.max(0, done - released));
  });
  return { latencies, held, afterHold, frames: probe.frames, longTasks: probe.longTasks };
}

async function openLibrary(page) {
  await expectVisible(page.getByTestId("app-frame"), "la aplicación");
  await page.getByTestId("nav-biblioteca").click();
  await expectVisible(page.getByTestId("library"), "la biblioteca");
}

// Another tab and back: the tracks view starts over (a fresh count, a fresh filter client).
async function remountTracks(page) {
  await page.getByTestId("library-tab-albumes").check();
  await page.getByTestId("library-tab-pistas").check();
  await expectText(page.getByTestId("track-count"), `${SEEDED.toLocaleString("es-ES")} pistas`, "el recuento");
}

async function typeFilter(page) {
  await page.getByTestId("toggle-filters").click();
  const genre = page.getByLabel("Género", { exact: true });
  // The first filter loads the library into the worker; typing starts once it is shown.
  await genre.fill("s");
  await expectText(page.getByTestId("track-count"), `${SEEDED.toLocaleString("es-ES")} pistas`, "la lista filtrada");
  await genre.fill("");
  await genre.click();
  await page.evaluate(installProbes);
  for (let r = 0; r < ROUNDS; r++) {
    await page.keyboard.type(WORD, { delay: KEY_DELAY_MS });
    for (let i = 0; i < WORD.length; i++) await page.keyboard.press("Backspace", { delay: KEY_DELAY_MS });
  }
  // The last answer.
  await page.waitForTimeout(500);
  return page.evaluate(collectProbes);
}

// Where the window's controls are: the same front-end laid out by Chromium at the window's size. The list is
// found in the window itself (the engines lay the filters out in a different number of lines).
async function windowSpots(page) {
  await page.setViewportSize(WINDOW);
  await openLibrary(page);
  await remountTracks(page);
  const centre = centreOf;
  const spots = { biblioteca: await centre(page.getByTestId("nav-biblioteca"), "Biblioteca"), filtros: await centre(page.getByTestId("toggle-filters"), "Filtros") };
  await page.getByTestId("toggle-filters").click();
  spots.genero = await centre(page.getByLabel("Género", { exact: true }), "Género");
  await page.getByTestId("toggle-filters").click();
  return spots;
}

// One run of the window: the library, its filters, "s" typed and the keys measured.
async function windowKeystrokes(helper, home, spots, artifacts) {
  const { x11, click, changing } = windowDriver(helper, TITLE, path.join(home.home, "antes.rgb"));
  // The helper's lines for the keys: one per key, its latency and the longest read of the list.
  const keysOut = (keys, rect = spots.lista, verb = "keys") =>
    new Promise((resolve, reject) =>
      execFile(helper, [verb, TITLE, ...(rect ?? []).map(String), ...keys], (err, stdout, stderr) =>
        err ? reject(new Error(`${helper} keys: ${stderr || err.message}`)) : resolve(String(stdout)),
      ),
    );
  await x11("wait-painted", TITLE, 120);
  await x11("wait-view", TITLE, 120);
  await changing(() => click(spots.biblioteca));
  await changing(() => click(spots.filtros));
  await click(spots.genero);
  // The whole library as the list shows it before any filter, to find the list's rows by what the empty list
  // changes.
  const fullView = await grabView(x11, path.join(home.home, "lista-llena.rgb"));
  // The first filter loads the whole library into the filter (read, parsed and handed to the worker); keys
  // pressed meanwhile wait for it. Pairs of keys go on until three pairs in a row each change the list within
  // 100 ms: the wait until then is its own figure, as the Chromium run waits for the loaded count.
  const whole = [0, 0, WINDOW.width, WINDOW.height];
  await changing(() => x11("keys", TITLE, ...whole, "s"));
  spots = { ...spots, lista: await listStrip(x11, whole, fullView, path.join(home.home, "lista-vacia.rgb")) };
  console.log(`the list's rows read at ${spots.lista.join(",")} (x, y, width, height)`);
  let settledPairs = 0;
  let warmMax = 0;
  let warmKeys = 0;
  while (settledPairs < 3 && warmKeys < 2 * WARM_PAIRS_MAX) {
    const lines = (await keysOut(["x", "BackSpace"])).trim().split("\n");
    const times = lines.map((l) => l.split(" ")[1]).map((t) => (t === "-" ? KEY_WAIT_MS : Number(t)));
    warmKeys += times.length;
    warmMax = Math.max(warmMax, ...times);
    settledPairs = times.every((t) => t < 100) ? settledPairs + 1 : 0;
  }
  console.log(`warm-up: ${warmKeys} keys until the list followed the keys, the slowest ${warmMax.toFixed(1)} ms`);
  const keys = [];
  for (let i = 0; i < WINDOW_PAIRS; i++) keys.push("x", "BackSpace");
  const out = await keysOut(keys);
  await x11("shot", TITLE, path.join(artifacts, `window-filter-${Date.now()}.png`));
  console.log(String(out).trim().split("\n").join(" | "));
  const latencies = [];
  let readMax = 0;
  let missed = 0;
  for (const line of String(out).trim().split("\n")) {
    const [, latency, read] = line.split(" ");
    readMax = Math.max(readMax, Number(read));
    // A key whose change took longer than the tool waits counts at that bound, never left out.
    if (latency === "-") missed += 1;
    latencies.push(latency === "-" ? KEY_WAIT_MS : Number(latency));
  }
  // The self-check: with "s" in the field its suggestions show; Down and Up move their highlight and change
  // nothing else. Read over the popup they must change it (or the check proves nothing); read on the strip
  // measured they must change nothing.
  const changed = (out) => out.trim().split("\n").filter((l) => l.split(" ")[1] !== "-").length;
  const probe = {
    keys: POPUP_PROBE_KEYS.length,
    popup: await keysOut(POPUP_PROBE_KEYS, null, "keys-popup").then(changed, (err) => (console.log(`popup probe: ${err.message}`), NaN)),
    list: changed(await keysOut(POPUP_PROBE_KEYS)),
  };
  console.log(`popup probe: ${probe.keys} keys moving the suggestions' highlight changed the popup ${probe.popup} times, the list's strip ${probe.list} times`);
  return { latencies, readMax, missed, warmMax, warmKeys, probe };
}

async function grabView(x11, file) {
  await x11("grab", TITLE, file);
  return fs.readFileSync(file);
}

// The rows of the window (WINDOW.width wide) where `a` and `b` differ in at least 50 pixels.
function differingRows(a, b) {
  const width = WINDOW.width;
  const height = Math.floor(a.length / (3 * width));
  if (a.length !== b.length || height < 100) throw new Error(`capturas de la ventana inesperadas (${a.length}, ${b.length})`);
  const rows = [];
  for (let y = 0; y < height; y++) {
    let n = 0;
    let left = width;
    let right = -1;
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3;
      if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) {
        n += 1;
        left = Math.min(left, x);
        right = Math.max(right, x);
      }
    }
    if (n >= 50) rows.push({ y, left, right });
  }
  return { rows, height };
}

// The window's list: "x" after the "s" typed empties it once the library is loaded into the filter (seconds at
// first); the rows that then differ from the whole library in the window's lower half are the list's, far from
// the filter fields and their popup. The strip is the lowest LIST_STRIP_PX of them, across the columns that
// differ there. Back to "s" afterwards.
async function listStrip(x11, whole, fullView, file) {
  await x11("keys", TITLE, ...whole, "x");
  const until = Date.now() + 120_000;
  let lower = [];
  let last = null;
  for (;;) {
    const view = await grabView(x11, file);
    const { rows, height } = differingRows(fullView, view);
    const now = rows.filter((r) => r.y >= height / 2);
    // Emptied and still: the same rows differ in two reads in a row.
    if (now.length > LIST_STRIP_PX && last !== null && now.length === last) {
      lower = now;
      break;
    }
    last = now.length;
    if (Date.now() > until) throw new Error("la lista de la ventana no se vació con «x» en 2 minutos");
    await new Promise((r) => setTimeout(r, 250));
  }
  await x11("keys", TITLE, ...whole, "BackSpace");
  const strip = lower.slice(-LIST_STRIP_PX);
  const left = Math.min(...strip.map((r) => r.left));
  const right = Math.max(...strip.map((r) => r.right));
  const top = strip[0].y;
  return [left, top, right - left + 1, strip[strip.length - 1].y - top + 1];
}

function windowSummary(label, m) {
  const p95 = percentile(m.latencies, 95);
  console.log(
    `${label}: ${m.latencies.length} keys (${m.missed} changed nothing within 2 s, counted at 2 s), p50 ` +
      `${percentile(m.latencies, 50).toFixed(1)} ms, p95 ${p95.toFixed(1)} ms, max ${Math.max(...m.latencies).toFixed(1)} ms; ` +
      `a read of the list's pixels took up to ${m.readMax.toFixed(1)} ms`,
  );
  return { p95, readMax: m.readMax, warmMax: m.warmMax, probe: m.probe };
}

function summary(label, m) {
  const p50 = percentile(m.latencies, 50);
  const p95 = percentile(m.latencies, 95);
  console.log(
    `${label}: ${m.latencies.length} keystrokes, p50 ${p50.toFixed(1)} ms, p95 ${p95.toFixed(1)} ms; frames ${m.frames.length}, ` +
      `interval p95 ${percentile(m.frames, 95).toFixed(1)} ms, long tasks ${m.longTasks}; tasks held p95 ` +
      `${percentile(m.held, 95).toFixed(1)} ms, after the hold p95 ${percentile(m.afterHold, 95).toFixed(1)} ms`,
  );
  return {
    p95,
    frameP95: percentile(m.frames, 95),
    longTasks: m.longTasks,
    heldP95: percentile(m.held, 95),
    afterHoldP95: percentile(m.afterHold, 95),
  };
}

runScenario(async ({ home, step, start }) => {
  const helper = process.env.VORNIX_X11_WINDOW;
  if (!helper || !process.env.DISPLAY) throw new Error("hace falta VORNIX_X11_WINDOW y una pantalla X (xvfb-run)");
  let app;
  let page;
  let worker;
  let main;
  let spots;
  const windows = {};
  await step("arranque y 100.000 pistas sembradas; dónde están los filtros a 1280×800", async () => {
    ({ app, page } = await start(1));
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
    await page.getByTestId("dual-onboarding-skip").click();
    await openLibrary(page);
    const seeded = await invokeDirect(page, "seed_synthetic_library_cmd", { count: SEEDED, prefix: "bench" });
    if (seeded.inserted !== SEEDED) throw new Error(`sembradas ${seeded.inserted}`);
    spots = await windowSpots(page);
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
    await page.close();
  });
  let run = 2;
  for (const [name, env] of [
    ["worker", {}],
    ["page thread", { VORNIX_E2E_PAGE_QUERY: "filter-thread=page" }],
  ]) {
    await step(`en la ventana: teclas del filtro de género hasta los píxeles de la lista (${name})`, async () => {
      ({ app, page } = await start(run++, env, { window: true }));
      // The bridge's own page would be a second player: only its cookie is kept, on a page that is no app.
      await page.goto(new URL("/sin-pagina", page.url()).href);
      windows[name] = windowSummary(`window, ${name}`, await windowKeystrokes(helper, home, spots, path.dirname(app.logPath)));
      await runProgram(helper, ["close", TITLE]);
      await expectCleanExit(app, "el cierre de la ventana");
      await page.close();
    });
  }
  await step("Chromium: el mismo filtro en su worker", async () => {
    ({ app, page } = await start(run++));
    await openLibrary(page);
    await remountTracks(page);
    worker = summary("worker", await typeFilter(page));
  });
  await step("Chromium: el mismo filtro en el hilo de la página", async () => {
    // A page without workers: the tracks view made anew builds its filter client on the page's thread.
    await page.evaluate(() => {
      delete window.Worker;
    });
    await remountTracks(page);
    main = summary("page thread", await typeFilter(page));
  });
  console.log(`RESULT filter_keystroke_window_pixels_p95_ms=${windows["worker"].p95.toFixed(1)} ms`);
  console.log(`RESULT filter_keystroke_window_pixels_main_p95_ms=${windows["page thread"].p95.toFixed(1)} ms`);
  // Keys that change only the popup must not move the figure: 0 changes of the strip, while the popup's own
  // count shows the keys did change it.
  console.log(`RESULT filter_window_popup_probe_strip_changes=${windows["worker"].probe.list} count`);
  console.log(`RESULT filter_window_popup_probe_popup_changes=${windows["worker"].probe.popup} count`);
  console.log(`RESULT filter_window_first_keys_max_ms=${windows["worker"].warmMax.toFixed(1)} ms`);
  console.log(`RESULT window_pixel_read_max_ms=${Math.max(windows["worker"].readMax, windows["page thread"].readMax).toFixed(1)} ms`);
  console.log(`RESULT filter_keystroke_100k_p95_ms=${worker.p95.toFixed(1)} ms`);
  console.log(`RESULT filter_keystroke_100k_tasks_held_p95_ms=${worker.heldP95.toFixed(1)} ms`);
  console.log(`RESULT filter_keystroke_100k_after_hold_p95_ms=${worker.afterHoldP95.toFixed(1)} ms`);
  console.log(`RESULT filter_keystroke_100k_main_p95_ms=${main.p95.toFixed(1)} ms`);
  console.log(`RESULT frame_interval_p95_ms=${worker.frameP95.toFixed(1)} ms`);
  console.log(`RESULT frame_interval_main_p95_ms=${main.frameP95.toFixed(1)} ms`);
  console.log(`RESULT long_tasks_typing=${worker.longTasks} count`);
  console.log(`RESULT long_tasks_typing_main=${main.longTasks} count`);
});
