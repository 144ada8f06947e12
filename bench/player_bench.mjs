// The player's figures, in headless Chromium.
//
//   node bench/player_bench.mjs [--app build/dev/app/bin/vornix] [--runs 20] [--chromium /usr/bin/chromium]
//
// queue   The page's own queue code (features/player/queue.ts, compiled as it is) on a blank page: building a
//         10,000-track queue from its context, a smart next over 10,000 candidates (the weighted draw with
//         every score), and the weighted shuffle of a 10,000-track list, spread over turns of the page as
//         the player runs it (the longest turn is the page's longest task while it runs).
// native  The real program through the loopback bridge on tracks made by ffmpeg, the engine on an ALSA
//         null device paced like a card (periods of 21.3 ms, bench/paced_device.mjs): from the click on "Reproducir" in the track panel to the output
//         taking the track's first samples. Both instants are wall-clock ms since the epoch on the same
//         machine: the page's Date.now() at the click, and the engine's `first_audio_at_ms` (set on the
//         output's thread when the track's first block is pulled); the status is read only afterwards,
//         so its polling is not part of the figure. Beside it, the same click split in two: to the
//         engine's request (`play_requested_at_ms`: the page, the transport and the command queue) and
//         from there to the first samples (opening, first decode, the sink and the output's next block);
//         the engine's own time to audio (`last_tta_ms`) and, for a seek, the engine's seek latency; the
//         same click to the page's own audio element playing (an .ogg on the web view's route, with the engine
//         turned off, as every track the engine reads plays on it: the player counts as playing once the
//         element's play() resolved; it is paused before each click).
//
// Ends with: RESULT smart_next_10k_p95_ms, RESULT smart_shuffle_10k_ms, RESULT click_to_audio_native_p95_ms.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makeHome, writePipeSoundDevice } from "../tests/e2e/home.mjs";
import { useNativeEngine } from "../tests/e2e/steps.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, "..");
const BANNER = /^vornix-test-bridge (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})$/;

function args(argv) {
  const o = { app: path.join(REPO, "build/dev/app/bin/vornix"), runs: 20, chromium: "/usr/bin/chromium" };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--app") o.app = path.resolve(argv[++i]);
    else if (argv[i] === "--runs") o.runs = Number(argv[++i]);
    else if (argv[i] === "--chromium") o.chromium = argv[++i];
    else throw new Error(`argumento desconocido: ${argv[i]}`);
  }
  return o;
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
};
const fmt = (v) => (Math.round(v * 100) / 100).toFixed(2);

function e2eModules() {
  const req = createRequire(path.join(REPO, "tests/e2e/package.json"));
  return { playwright: req("playwright-core") };
}

/** queue.ts as plain JavaScript (its imports are types only). */
function compiledQueue() {
  const ts = createRequire(path.join(REPO, "frontend/package.json"))("typescript");
  const src = fs.readFileSync(path.join(REPO, "frontend/src/features/player/queue.ts"), "utf8");
  return ts.transpileModule(src, { compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext } }).outputText;
}

async function queueFigures(browser, runs) {
  const page = await browser.newPage();
  await page.goto("about:blank");
  return page.evaluate(
    async ({ code, runs }) => {
      const url = URL.createObjectURL(new Blob([code], { type: "text/javascript" }));
      const q = await import(url);
      let x = 12345;
      const random = () => ((x = (x * 16807) % 2147483647) - 1) / 2147483646;
      const genres = ["Rock", "Jazz", "Folk", "Electrónica", "Pop", "Hard Rock", "Ambient"];
      const tracks = Array.from({ length: 10_000 }, (_, i) => ({
        id: `t${i}`, title: `Pista ${i}`, artist: `Artista ${i % 700}`, album: `Álbum ${i % 900}`, year: null,
        genre: genres[i % genres.length], duration_secs: 120 + (i % 240), file_path: `/m/${i}.flac`, cover_path: null,
        bitrate: null, format: "flac", created_at: "", bpm: 80 + (i % 90), semantic_tags: i % 3 ? ["chill"] : ["focus"],
      }));
      let learning = q.emptyLearning();
      for (let i = 0; i < 300; i++) learning = q.recordSkip(learning, tracks[i * 7]);
      for (let i = 0; i < 12; i++) learning = q.markStarted(learning, tracks[i * 11]);
      const top = Array.from({ length: 200 }, (_, i) => ({ track_id: `t${i * 13}`, play_count: 1 + (i % 9), total_secs: 600 }));
      const patterns = [{ artist: "Artista 3", weight: 10 }, { genre: "rock", weight: 4 }];
      const build = [];
      const next = [];
      for (let r = 0; r < runs; r++) {
        let t0 = performance.now();
        const cut = q.queueFromContext(tracks[5000 + r], tracks, 10_000);
        build.push(performance.now() - t0);
        t0 = performance.now();
        const env = q.scoreEnv(learning, { topTracks: top, patterns, labNewAlgorithms: true, mood: "focus", now: Date.now() });
        q.smartPick(cut.queue, cut.position, null, env, random);
        next.push(performance.now() - t0);
      }
      const env = q.scoreEnv(learning, { topTracks: top, labNewAlgorithms: true, now: Date.now() });
      let longest = 0;
      let turnStart = performance.now();
      const t0 = performance.now();
      await q.shuffledOrderChunked(tracks, env, random, () => performance.now(), async () => {
        longest = Math.max(longest, performance.now() - turnStart);
        await new Promise((r) => setTimeout(r, 0));
        turnStart = performance.now();
      });
      const shuffleMs = performance.now() - t0;
      return { build, next, shuffleMs, longest };
    },
    { code: compiledQueue(), runs },
  );
}

// ---- the real program -------------------------------------------------------------------------------

function makeTracks(folder, n) {
  fs.mkdirSync(folder, { recursive: true });
  for (let i = 0; i < n; i++) {
    const ext = i === n - 1 ? "ogg" : "flac";
    const r = spawnSync("ffmpeg", [
      "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=${300 + i * 40}:duration=20`,
      ...(ext === "ogg" ? ["-c:a", "libvorbis"] : ["-c:a", "flac"]),
      "-metadata", `title=Prueba ${i}`, "-metadata", `artist=Banco ${i}`, "-metadata", `album=Disco ${i}`,
      path.join(folder, `Prueba ${i}.${ext}`),
    ]);
    if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
  }
}

// The output drops its sound at a card's pace, one period of 1,024 frames at a time (bench/paced_device.mjs).
function pacedNullDevice(home) {
  writePipeSoundDevice(home, `${process.execPath} ${path.join(HERE, "paced_device.mjs")}`);
}

async function startProgram(app, home) {
  const env = { ...process.env, HOME: home.home, ...home.dirs, VORNIX_E2E: "1" };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(app, ["--test-bridge", "--no-window"], { env, cwd: home.home, stdio: ["ignore", "pipe", "ignore"] });
  const url = await new Promise((resolve, reject) => {
    let pending = "";
    const timer = setTimeout(() => reject(new Error("sin puente")), 60_000);
    child.stdout.on("data", (c) => {
      pending += c;
      const m = pending.split("\n").map((l) => BANNER.exec(l.trim())).find(Boolean);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", () => reject(new Error("el programa terminó")));
  });
  return { child, url };
}

/** One command over the page's origin, from the page. */
const command = (page, cmd, a = {}) =>
  page.evaluate(
    async ({ cmd, a }) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      await new Promise((r) => (ws.onopen = r));
      const reply = await new Promise((r) => {
        ws.onmessage = (ev) => {
          const m = JSON.parse(ev.data);
          if (m.id === 1) r(m);
        };
        ws.send(JSON.stringify({ id: 1, cmd, args: a }));
      });
      ws.close();
      if (!reply.ok) throw new Error(JSON.stringify(reply.error));
      return reply.result;
    },
    { cmd, a },
  );

/** Click on the panel's "Reproducir", then wait in the page for the engine (or the element) to sound. The native
 * route answers the click's wall-clock instant and the engine's two instants of that play. */
const clickToAudio = (page, file, web) =>
  page.evaluate(
    async ({ file, web }) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      await new Promise((r) => (ws.onopen = r));
      let id = 0;
      const ask = (cmd) =>
        new Promise((r) => {
          const mine = ++id;
          ws.onmessage = (ev) => {
            const m = JSON.parse(ev.data);
            if (m.id === mine) r(m.result);
          };
          ws.send(JSON.stringify({ id: mine, cmd, args: {} }));
        });
      const button = [...document.querySelectorAll('[data-testid="track-panel"] button')].find((b) => b.textContent.trim() === "Reproducir");
      const t0 = performance.now();
      const clickedAt = Date.now();
      button.click();
      if (web) {
        for (;;) {
          // The player counts as playing once the element's play() has resolved, that is once it sounds.
          const route = document.querySelector('[data-testid="player-route"]');
          const toggle = document.querySelector('[data-testid="player-play-pause"]');
          if (route?.getAttribute("data-engine") === "html" && toggle?.getAttribute("aria-label") === "Pausar") break;
          if (performance.now() - t0 > 20_000)
            throw new Error(`el elemento no sonó tras 20 s: ${route?.getAttribute("data-engine")} ${toggle?.getAttribute("aria-label")}`);
          await new Promise((r) => setTimeout(r, 2));
        }
        const ms = performance.now() - t0;
        ws.close();
        return ms;
      }
      // The instants are the engine's own: the status is asked only now and then, and never ahead of the play.
      for (;;) {
        await new Promise((r) => setTimeout(r, 25));
        const s = await ask("get_oxe_status_cmd");
        const mine = s.current_path && s.current_path.endsWith(file) && s.play_requested_at_ms >= clickedAt - 1;
        if (mine && s.first_audio_at_ms != null) {
          ws.close();
          return { clickedAt, requestedAt: s.play_requested_at_ms, firstAudioAt: s.first_audio_at_ms };
        }
        if (performance.now() - t0 > 20_000) throw new Error(`sin sonido tras 20 s: ${JSON.stringify(s)}`);
      }
    },
    { file, web },
  );

async function nativeFigures(browser, opts) {
  const home = makeHome("vornix-player-bench-");
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Banco");
  const n = 6;
  makeTracks(folder, n);
  pacedNullDevice(home.home);
  const { child, url } = await startProgram(opts.app, home);
  const page = await browser.newPage();
  try {
    await page.goto(url);
    await page.getByTestId("dual-onboarding-skip").click();
    // The engine is on by default now: a click on its switch would turn it off, and the page's element
    // would play instead. This one leaves it on.
    await useNativeEngine(page);
    await command(page, "import_folder_cmd", { folderPath: folder });
    await page.getByTestId("nav-biblioteca").click();
    const select = async (title) => {
      await page.getByRole("searchbox", { name: "Buscar pistas" }).fill(title);
      await page.getByTestId("track-list").getByRole("gridcell", { name: title, exact: true }).click();
      await page.getByTestId("track-panel").locator(".tp-title").filter({ hasText: title }).waitFor();
    };
    const click = [];
    const toRequest = [];
    const toSound = [];
    const tta = [];
    const seek = [];
    for (let r = 0; r < opts.runs; r++) {
      const i = r % (n - 1);
      await select(`Prueba ${i}`);
      const t = await clickToAudio(page, `Prueba ${i}.flac`, false);
      click.push(t.firstAudioAt - t.clickedAt);
      toRequest.push(t.requestedAt - t.clickedAt);
      toSound.push(t.firstAudioAt - t.requestedAt);
      const s = await command(page, "get_oxe_status_cmd");
      tta.push(s.last_tta_ms);
      await command(page, "oxe_seek_cmd", { secs: 10 });
      await new Promise((res) => setTimeout(res, 300));
      seek.push((await command(page, "get_oxe_status_cmd")).last_seek_latency_ms);
    }
    // Every track the engine reads plays on it: the page's own element plays them once the engine is off.
    await page.getByTestId("nav-sonido").click();
    const oxe = page.getByTestId("sound-oxe");
    if ((await oxe.getAttribute("aria-checked")) === "true") await oxe.click();
    if ((await oxe.getAttribute("aria-checked")) !== "false") throw new Error("el motor nativo no se apagó");
    await page.getByTestId("nav-biblioteca").click();
    const web = [];
    for (let r = 0; r < Math.min(5, opts.runs); r++) {
      await select(`Prueba ${n - 1}`);
      web.push(await clickToAudio(page, `Prueba ${n - 1}.ogg`, true));
      await page.getByTestId("player-play-pause").click();
    }
    return { click, toRequest, toSound, tta, seek, web };
  } finally {
    await page.close();
    const gone = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    await Promise.race([gone, new Promise((r) => setTimeout(r, 20_000))]);
    fs.rmSync(home.home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

async function main() {
  const opts = args(process.argv.slice(2));
  const { playwright } = e2eModules();
  const browser = await playwright.chromium.launch({
    executablePath: opts.chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required"],
  });
  try {
    const q = await queueFigures(browser, opts.runs * 5);
    console.log(`queue build 10k: p50 ${fmt(pct(q.build, 50))} ms, p95 ${fmt(pct(q.build, 95))} ms`);
    console.log(`smart next over 10k: p50 ${fmt(pct(q.next, 50))} ms, p95 ${fmt(pct(q.next, 95))} ms`);
    console.log(`weighted shuffle of 10k, in turns: ${fmt(q.shuffleMs)} ms in all, longest turn ${fmt(q.longest)} ms`);
    const nat = await nativeFigures(browser, opts);
    console.log(`click to audio, native: p50 ${fmt(pct(nat.click, 50))} ms, p95 ${fmt(pct(nat.click, 95))} ms (floor tta_first_decode 80 ms)`);
    console.log(`  click to the engine's request: p50 ${fmt(pct(nat.toRequest, 50))} ms, p95 ${fmt(pct(nat.toRequest, 95))} ms`);
    console.log(`  request to the first samples at the output: p50 ${fmt(pct(nat.toSound, 50))} ms, p95 ${fmt(pct(nat.toSound, 95))} ms`);
    console.log(`engine time to audio (last_tta_ms): p50 ${fmt(pct(nat.tta, 50))} ms, p95 ${fmt(pct(nat.tta, 95))} ms`);
    console.log(`engine seek latency: p50 ${fmt(pct(nat.seek, 50))} ms, p95 ${fmt(pct(nat.seek, 95))} ms (floor seek_latency 60 ms)`);
    console.log(`click to audio, web view route (.ogg): p50 ${fmt(pct(nat.web, 50))} ms, p95 ${fmt(pct(nat.web, 95))} ms`);
    console.log(`RESULT queue_build_10k_p95_ms=${fmt(pct(q.build, 95))} ms`);
    console.log(`RESULT smart_next_10k_p95_ms=${fmt(pct(q.next, 95))} ms`);
    console.log(`RESULT smart_shuffle_10k_ms=${fmt(q.shuffleMs)} ms`);
    console.log(`RESULT click_to_audio_native_p95_ms=${fmt(pct(nat.click, 95))} ms`);
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.error(`player_bench: ${err.stack ?? err}`);
  process.exit(1);
});
