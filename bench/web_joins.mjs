// How the real window joins the tracks of a list, heard in a recording, for every way a person starts one:
// the artist's «Reproducir», a playlist's, «Aleatorio» in «Pistas» and a double click (XTest) on a list's
// first track. Two lists: gapless_bench's album (a 15 s sweep cut into 7 FLAC tracks at points no frame size
// divides) and its mixed album (the same cuts in FLAC, MP3, M4A, Vorbis and Opus, whose encoders add delay
// and padding for the decoder to trim), imported on a fresh home; the window's sound goes to a PulseAudio
// null sink whose monitor parec records, a sink with a clock of its own as a desktop's sound server has, so
// a gap is recorded as the silence a listener hears. gapless_bench locates each track in the recording by
// its own stretch of the sweep, in whatever order it was played (a shuffled list). Beside them, mpv
// --gapless-audio=yes on the same files into the same sink.
//
// Passes: the default settings (the engine, the 280 ms crossfade), then the crossfade off; then «Motor
// nativo» off, the page's own audio, from the artist's page (the web_route figures); then, the engine on
// again and the program pinned to two cores (taskset -c 0,1), the time from an XTest click (a double click
// on a «Pistas» row, a click on the artist's «Reproducir») to the first sound in the sink.
//
//   tests/support/with_display.sh node bench/web_joins.mjs --app build/dev/app/bin/vornix \
//     [--gapless build/dev/bench/gapless_bench] [--runs 20] [--cores 0,1] [--oxe-bench build/dev/bench/oxe_bench]
//     [--only web_route]
//
// RESULT lines, per list kind (artist, playlist, shuffle, row; the worse of the two lists):
//   window_join_error_max_ms_<kind>      crossfade off: the worst change of the timeline at a join (bound 1 ms)
//   window_crossfade_lost_ms_max_<kind>  crossfade on: how far a join lies from an overlap of 280 ms (bound 5 ms)
//   window_join_error_max_ms_mpv         mpv on the same files, in album order
//   web_route_join_error_max_ms, web_route_join_step_ratio_max, web_route_crossfade_*   the page's audio
//   window_click_to_sound_p95_ms         click to sound in the sink (bound 100 ms), the recorder's delay taken off;
//                                        _row_ and _play_ for each kind of click, _raw_ with nothing taken off
//
// Click to sound, one clock: parec's chunks are stamped on arrival on performance.now(); a frame's time is
// the recording's origin (the least, over all chunks, of arrival less the frames received, so a late chunk
// does not move it) plus its place. That clock is off by the recorder's own delay (and the origin can sit a
// little early: parec's first chunk may hold sound from before it connected). Both are measured together by
// writing a click into a pacat stream already connected to the same sink and finding it in the recording
// (median of 9), and taken off. What that takes off also holds pacat's own playback delay, so the figure errs
// low by that much (pacat asks for 5 ms); the figure with nothing taken off is printed beside it. The click's
// instant is taken just before xdotool is started for the (last) press, so xdotool's start counts against the
// program. A row is selected before its double click (see selectedRow).
//
// The sound server (pulseaudio, pulseaudio-utils), mpv and xdotool come with scripts/setup.sh.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, "..");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// window_driver reads its own arguments: these are taken out before it looks.
function option(name, fallback) {
  const at = process.argv.indexOf(name);
  if (at < 0) return fallback;
  const value = process.argv[at + 1];
  process.argv.splice(at, 2);
  return value;
}
const gapless = path.resolve(option("--gapless", path.join(REPO, "build", "dev", "bench", "gapless_bench")));
const RUNS = Number(option("--runs", "20"));
// Two cores for the program (two runs side by side each get their own).
const CORES = option("--cores", "0,1");
// The engine alone, for beside the click figure: oxe_bench's time to audio of a Play (FLAC, Null backend).
const oxeBench = path.resolve(option("--oxe-bench", path.join(REPO, "build", "dev", "bench", "oxe_bench")));
// "web_route": only the page's own audio (its lists and figures), not the engine's passes, mpv or the clicks.
const ONLY = option("--only", null);
if (ONLY !== null && ONLY !== "web_route") throw new Error(`--only ${ONLY}: only web_route is known`);
const engineToo = ONLY === null;
const { runWindowScenario, until, log } = await import("../tests/e2e/window_driver.mjs");
const { startSoundServer } = await import("../tests/e2e/home.mjs");
const L = await import("../tests/e2e/listen.mjs");

const FADE_MS = 280;
const JOIN_BOUND_MS = 1;
const CROSSFADE_BOUND_MS = 5;
const CLICK_BOUND_MS = 100;
const KINDS = ["artist", "playlist", "shuffle", "row"];

const work = fs.mkdtempSync(path.join(os.tmpdir(), "vornix-web-joins-"));
const results = [];
const worst = {}; // figure name → worst value over the lists

// gapless_bench's figures for one recording: its worst join in ms (Infinity when a track is missing) and its
// RESULT lines.
function measure(file, overlap, name) {
  const measured = spawnSync(gapless, ["measure", file, String(overlap), name], { encoding: "utf8" });
  process.stdout.write(measured.stdout);
  const lines = measured.stdout.split("\n").filter((l) => l.startsWith("RESULT "));
  const join = lines.find((l) => l.startsWith(`RESULT ${name}_join_error_max_ms=`));
  const value = join ? Number(join.split("=")[1].split(" ")[0]) : NaN;
  return { worst: Number.isFinite(value) ? value : Infinity, lines };
}

function percentile(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
}

// The program and the WebKit processes it started, on two cores (CORES); those it starts later inherit that.
function pin(pid) {
  const family = [pid];
  for (let i = 0; i < family.length; i++)
    for (const entry of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
        if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === family[i]) family.push(Number(entry));
      } catch {
        // gone meanwhile
      }
    }
  for (const p of family) spawnSync("taskset", ["-a", "-p", "-c", CORES, String(p)], { stdio: "ignore" });
  return family.length;
}

runWindowScenario(async ({ home, step, startWindow }) => {
  const lists = {
    flac: { dir: path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Barrido"), artist: "Vornix", search: "Barrido", args: [] },
    mixed: { dir: path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Mezcla"), artist: "Mezcla", search: "Mezcla", args: ["mixed"] },
  };
  const sound = await startSoundServer(work, until);
  let win = null;
  let pointer = null;
  const playing = () => win.script('return document.querySelector("[data-testid=player-play-pause]")?.getAttribute("aria-label") === "Pausar"');
  const title = () => win.script('return document.querySelector("[data-testid=player-title]")?.textContent.trim() ?? null');
  const pause = async () => {
    if (await playing()) await win.click("player-play-pause");
    await until("el reproductor en pausa", async () => !(await playing()));
  };
  const setSwitch = async (testid, on) => {
    await win.click("nav-sonido");
    const input = await win.find(testid);
    const checked = await win.script('return arguments[0].getAttribute("aria-checked") === "true"', input);
    if (checked !== on) await win.click(testid);
  };

  // The row of the list's first track in «Pistas», already selected: selecting a row opens the track's panel,
  // which moves the list down, and a double click's second press would land on the row above.
  const selectedRow = async (list) => {
    await L.openTracks(win, list.search, 7);
    const row = (await L.trackRows(win, L.TRACKS_GRID)).find((r) => r.title === "01").el;
    await pointer.click(row);
    await until("la fila elegida", () => win.script('return arguments[0].getAttribute("aria-selected") === "true"', row), 5_000);
    await sleep(500);
    return row;
  };

  const starts = {
    artist: async (list) => {
      await L.openDetail(win, "artist", list.artist);
      await win.click("detail-play");
    },
    // One playlist per list, in the album's order, made the first time.
    playlist: async (list, name) => {
      if (list.playlist) await L.openPlaylist(win, list.playlist);
      else {
        const tracks = await win.invoke("get_tracks_by_artist", { artist: list.artist });
        tracks.sort((a, b) => a.title.localeCompare(b.title));
        list.playlist = (await L.openNewPlaylist(win, `Lista ${name}`, tracks.map((t) => t.id))).id;
      }
      await win.click("playlist-play");
    },
    shuffle: async (list) => {
      await L.openTracks(win, list.search, 7);
      await win.click("tracks-shuffle");
    },
    row: async (list) => {
      await pointer.doubleClick(await selectedRow(list));
    },
  };

  // One list played whole into its own recording, then measured.
  const playWhole = async (name, start, overlap, route) => {
    const file = path.join(work, `${name}.raw`);
    await pause();
    const stop = sound.record(file);
    await sleep(500);
    await start();
    const titles = new Set();
    const routes = new Set();
    // Until the seventh track plays, or the list stops short (what it played is measured all the same).
    let started = false;
    let quietSince = null;
    await until(`${name}: las 7 pistas suenan`, async () => {
      if (!(await playing())) {
        quietSince ??= Date.now();
        return started && Date.now() - quietSince > 1500;
      }
      quietSince = null;
      started = true;
      const r = await L.route(win);
      if (r) routes.add(r);
      titles.add(await title());
      return titles.size >= 7;
    }, 90_000).catch((err) => log(`${name}: ${err.message}`));
    // The seventh to its end; a shuffled list goes on with a new round, which is paused as it starts.
    const last = await title();
    await until(`${name}: la lista acaba`, async () => !(await playing()) || (await title()) !== last, 15_000).catch(() => {});
    await pause();
    if (titles.size < 7) log(`${name}: sonaron ${titles.size} pistas: ${[...titles].join(" ")}`);
    await sleep(1500);
    await stop();
    if (route && (routes.size !== 1 || !routes.has(route))) log(`${name}: la ruta fue ${[...routes].join("+")}, no ${route}`);
    return measure(file, overlap, name);
  };

  try {
    await step("los dos álbumes (gapless_bench album, y mixed) y la ventana en un home nuevo, su sonido en el sumidero nulo", async () => {
      for (const list of Object.values(lists)) {
        fs.mkdirSync(list.dir, { recursive: true });
        if (spawnSync(gapless, ["album", list.dir, ...list.args], { stdio: "inherit" }).status !== 0) throw new Error("gapless_bench album failed");
      }
      win = await startWindow({ env: { PULSE_SERVER: sound.address } });
      log(`fijados a los núcleos ${CORES}: ${pin(win.pid)} procesos`);
      await win.click("dual-onboarding-skip");
      await win.seen("app-frame");
      for (const list of Object.values(lists)) {
        const summary = await win.invoke("import_folder_cmd", { folderPath: list.dir });
        if (summary.added !== 7) throw new Error(`imported ${JSON.stringify(summary)}`);
      }
      pointer = await L.xPointer(win);
    });

    for (const [prefix, overlap] of engineToo ? [["window_crossfade", FADE_MS], ["window", 0]] : []) {
      if (overlap === 0) await step("«Fundido entre pistas» apagado", () => setSwitch("sound-crossfade", false));
      for (const kind of KINDS)
        for (const [listName, list] of Object.entries(lists)) {
          const name = `${prefix}_${kind}_${listName}`;
          await step(`${name}: la lista entera, grabada`, async () => {
            const v = (await playWhole(name, () => starts[kind](list, listName), overlap, "oxe")).worst;
            // «Aleatorio» leaves the player's shuffle on: the lists after it play in their own order.
            if (await win.script('return document.querySelector("[data-testid=player-shuffle]")?.getAttribute("aria-pressed") === "true"'))
              await win.click("player-shuffle");
            const figure = overlap ? `window_crossfade_lost_ms_max_${kind}` : `window_join_error_max_ms_${kind}`;
            worst[figure] = Math.max(worst[figure] ?? 0, v);
          });
        }
    }

    if (engineToo) await step("mpv --gapless-audio=yes en el mismo sumidero, las mismas dos listas", async () => {
      for (const [listName, list] of Object.entries(lists)) {
        const name = `window_mpv_${listName}`;
        const file = path.join(work, `${name}.raw`);
        const stop = sound.record(file);
        await sleep(500);
        const files = fs.readdirSync(list.dir).sort().map((f) => path.join(list.dir, f));
        const mpv = spawnSync("mpv", ["--no-config", "--really-quiet", "--gapless-audio=yes", "--no-video", "--audio-samplerate=48000",
          "--audio-format=float", "--audio-channels=stereo", "--ao=pulse", ...files], { env: { ...process.env, PULSE_SERVER: sound.address } });
        if (mpv.status !== 0) throw new Error(`mpv: ${mpv.stderr}`);
        await sleep(1000);
        await stop();
        worst.window_join_error_max_ms_mpv = Math.max(worst.window_join_error_max_ms_mpv ?? 0, measure(file, 0, name).worst);
      }
    });

    await step("«Motor nativo» apagado: el audio de la página, desde el artista, sin fundido y con él", async () => {
      await setSwitch("sound-oxe", false);
      for (const [name, overlap] of [["web_route", 0], ["web_route_crossfade", FADE_MS]]) {
        await setSwitch("sound-crossfade", overlap > 0);
        results.push(...(await playWhole(name, () => starts.artist(lists.flac), overlap, "html")).lines);
      }
      await setSwitch("sound-oxe", true);
    });

    if (engineToo) await step(`clic a sonido: ${RUNS} clics por XTest, el programa en dos núcleos`, async () => {
      const file = path.join(work, "clicks.raw");
      const rec = L.timedRecording(sound.address, file);
      await until("la grabación empieza", () => rec.frames() > L.RATE / 2, 10_000);
      // Sound in the recording after `from`: its frame, or null.
      const heardAfter = (from) => {
        const s = L.readLeft(file, from, rec.frames());
        const at = L.firstSound(s, 1e-3);
        return at < 0 ? null : from + at;
      };
      // The recorder's own delay: a click written into a pacat stream already open on the same sink.
      const pacat = spawn("pacat", ["--playback", "--raw", "--format=float32le", `--rate=${L.RATE}`, "--channels=2", "--latency-msec=5", "-d", "rec"], {
        env: { ...process.env, PULSE_SERVER: sound.address },
        stdio: ["pipe", "ignore", "ignore"],
      });
      await sleep(1000);
      const click = Buffer.alloc(480 * 8);
      for (let i = 0; i < 480 * 2; i++) click.writeFloatLE(0.5, i * 4);
      const loop = [];
      for (let i = 0; i < 9; i++) {
        const from = rec.frames();
        const t = performance.now();
        pacat.stdin.write(click);
        const at = await until("el clic de pacat en la grabación", () => heardAfter(from), 5_000);
        loop.push(rec.timeOf(at) - t);
        await sleep(300);
      }
      pacat.stdin.end();
      pacat.kill("SIGTERM");
      const recorder = percentile(loop, 50);
      // On the recording's clock, whose origin may sit early by what parec's first chunks held: the click-to-sound
      // figures taken on the same clock lose that offset with this subtraction.
      log(`pacat → sumidero → parec, en el reloj de la grabación: ${loop.map((x) => x.toFixed(1)).join(" ")} ms; mediana ${recorder.toFixed(1)} ms`);

      const delays = { row: [], play: [] };
      for (let run = 0; run < RUNS; run++) {
        const kind = run % 2 === 0 ? "row" : "play";
        await pause();
        await until("la grabación calla", () => {
          const n = rec.frames();
          const s = L.readLeft(file, Math.max(0, n - 4800), n);
          return s.length === 4800 && L.firstSound(s, 1e-4) < 0;
        }, 30_000);
        let target = null;
        if (kind === "row") target = await selectedRow(lists.flac);
        else {
          await L.openDetail(win, "artist", lists.flac.artist);
          target = await win.find("detail-play");
        }
        const press = await pointer.aim(target);
        if (kind === "row") press();
        const from = rec.frames();
        const t = performance.now();
        press();
        const at = await until("el clic suena", () => heardAfter(from), 10_000);
        const raw = rec.timeOf(at) - t;
        delays[kind].push(raw);
        log(`${kind} ${run + 1}: ${raw.toFixed(1)} ms (${(raw - recorder).toFixed(1)} ms sin la grabación)`);
      }
      await pause();
      await rec.stop();
      const all = [...delays.row, ...delays.play];
      const p95 = percentile(all, 95) - recorder;
      results.push(`RESULT window_click_to_sound_p95_ms=${p95.toFixed(1)} ms   bound ${CLICK_BOUND_MS} ms: ${p95 <= CLICK_BOUND_MS ? "pass" : "MISS"}` +
        `   (${all.length} runs; pacat's loop through the sink, ${recorder.toFixed(1)} ms on the recording's clock, taken off)`);
      results.push(`RESULT window_click_to_sound_row_p95_ms=${(percentile(delays.row, 95) - recorder).toFixed(1)} ms`);
      results.push(`RESULT window_click_to_sound_play_p95_ms=${(percentile(delays.play, 95) - recorder).toFixed(1)} ms`);
      results.push(`RESULT window_click_to_sound_raw_p95_ms=${percentile(all, 95).toFixed(1)} ms   (nothing taken off)`);
    });

    if (engineToo) await step("el motor solo: oxe_bench, en los mismos núcleos", async () => {
      if (!fs.existsSync(oxeBench)) {
        results.push(`(no engine-alone figure: ${oxeBench} is not built)`);
        return;
      }
      const run = spawnSync("taskset", ["-c", CORES, oxeBench, "5", "1", String(RUNS), "2"], { encoding: "utf8" });
      const line = run.stdout.split("\n").find((l) => /^FLAC\s+\|.*\/.*\/.* ms$/.test(l));
      const p95 = line?.split("|")[1].split("/")[1].trim();
      results.push(p95 ? `RESULT window_click_to_sound_engine_alone_p95_ms=${p95} ms   (oxe_bench: a Play's time to audio, FLAC, Null backend, ${RUNS} runs)`
        : `(oxe_bench gave no FLAC time to audio: exit ${run.status})`);
    });
  } finally {
    sound.stop();
  }
  for (const kind of engineToo ? KINDS : []) {
    const j = worst[`window_join_error_max_ms_${kind}`];
    const c = worst[`window_crossfade_lost_ms_max_${kind}`];
    console.log(`RESULT window_join_error_max_ms_${kind}=${j?.toFixed(3)} ms   bound ${JOIN_BOUND_MS} ms: ${j <= JOIN_BOUND_MS ? "pass" : "MISS"}   mpv ${worst.window_join_error_max_ms_mpv?.toFixed(3)} ms`);
    console.log(`RESULT window_crossfade_lost_ms_max_${kind}=${c?.toFixed(3)} ms   bound ${CROSSFADE_BOUND_MS} ms: ${c <= CROSSFADE_BOUND_MS ? "pass" : "MISS"}   (mpv does not crossfade)`);
  }
  if (engineToo) console.log(`RESULT window_join_error_max_ms_mpv=${worst.window_join_error_max_ms_mpv?.toFixed(3)} ms`);
  for (const line of results) console.log(line);
});
