// Library filter figures in headless Chromium through the test bridge, on the real program with 100,000
// seeded tracks: the latency of a keystroke in the genre filter, from the key going down to the list the
// filters ask for in the page (the page's "vornix-library-filtered" mark: the filtered list, or the whole
// library again for the key that empties the field), with the filter in its worker and then, on a
// page without workers, the same filter on the page's thread; and, while typing, the interval between
// animation frames and the long tasks (over 50 ms) the page ran.
//
//   node bench/library_filter.mjs --app build/dev/app/bin/vornix [--chromium /usr/bin/chromium] [--artifacts DIR]
//
// Ends with: RESULT filter_keystroke_100k_p95_ms (worker), filter_keystroke_100k_main_p95_ms (page thread),
// frame_interval_p95_ms (worker, while typing), frame_interval_main_p95_ms, long_tasks_typing (worker)
// and long_tasks_typing_main. The worker's keystroke is also given in two parts. Chromium holds the page's
// tasks back from a key until the frame after it is drawn, a worker's answer among them: a message the page
// posts itself at each keydown shows how long (filter_keystroke_100k_tasks_held_p95_ms), and the rest is the
// time from that moment to the list (filter_keystroke_100k_after_hold_p95_ms).

import { runScenario, expectText, expectVisible, invokeDirect } from "../tests/e2e/harness.mjs";

const SEEDED = 100_000;
const WORD = "synthetic";
const ROUNDS = 3;
const KEY_DELAY_MS = 70;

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

runScenario(async ({ step, start }) => {
  let page;
  let worker;
  let main;
  await step("arranque y 100.000 pistas sembradas", async () => {
    ({ page } = await start(1));
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
    await page.getByTestId("dual-onboarding-skip").click();
    await openLibrary(page);
    const seeded = await invokeDirect(page, "seed_synthetic_library_cmd", { count: SEEDED, prefix: "bench" });
    if (seeded.inserted !== SEEDED) throw new Error(`sembradas ${seeded.inserted}`);
    await remountTracks(page);
  });
  await step("escribir el filtro de género: el filtro en su worker", async () => {
    worker = summary("worker", await typeFilter(page));
  });
  await step("escribir el filtro de género: el mismo filtro en el hilo de la página", async () => {
    // A page without workers: the tracks view made anew builds its filter client on the page's thread.
    await page.evaluate(() => {
      delete window.Worker;
    });
    await remountTracks(page);
    main = summary("page thread", await typeFilter(page));
  });
  console.log(`RESULT filter_keystroke_100k_p95_ms=${worker.p95.toFixed(1)} ms`);
  console.log(`RESULT filter_keystroke_100k_tasks_held_p95_ms=${worker.heldP95.toFixed(1)} ms`);
  console.log(`RESULT filter_keystroke_100k_after_hold_p95_ms=${worker.afterHoldP95.toFixed(1)} ms`);
  console.log(`RESULT filter_keystroke_100k_main_p95_ms=${main.p95.toFixed(1)} ms`);
  console.log(`RESULT frame_interval_p95_ms=${worker.frameP95.toFixed(1)} ms`);
  console.log(`RESULT frame_interval_main_p95_ms=${main.frameP95.toFixed(1)} ms`);
  console.log(`RESULT long_tasks_typing=${worker.longTasks} count`);
  console.log(`RESULT long_tasks_typing_main=${main.longTasks} count`);
});
