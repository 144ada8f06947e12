// How the page's own audio (the web route, WebKitGTK's media player in the real window) joins the tracks of an
// album, heard in a recording: gapless_bench's album (a 15 s sweep cut into 7 FLAC tracks at points no frame
// size divides) imported on a fresh home and played from its artist's «Reproducir» (the album's own page hands
// an album to the engine), with the page's audio, into a PulseAudio null sink whose monitor parec records: a
// sink with a clock of its own, as a desktop's sound server has, so a gap between two tracks is recorded as
// the silence the listener hears. gapless_bench then locates each track in the recording as it does for the
// engine and mpv. Twice: first as a fresh home plays (crossfade on), then with the crossfade off; by the second
// the loudness analysis has run and tracks that need a gain above 1 go through the page's gain chain.
//
//   tests/support/with_display.sh node bench/web_joins.mjs --app build/dev/app/bin/vornix \
//     [--gapless build/dev/bench/gapless_bench]
//
// Ends with RESULT web_route_join_error_max_ms and web_route_join_step_ratio_max with crossfade off, and the same
// as web_route_crossfade_* with the default crossfade (280 ms overlap expected). The sound server (pulseaudio,
// pulseaudio-utils, gstreamer1.0-pulseaudio) comes with the test laboratory of scripts/setup.sh.

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, "..");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// window_driver reads its own arguments: --gapless is taken out before it looks.
let gapless = path.join(REPO, "build", "dev", "bench", "gapless_bench");
const at = process.argv.indexOf("--gapless");
if (at >= 0) {
  gapless = path.resolve(process.argv[at + 1]);
  process.argv.splice(at, 2);
}
const { runWindowScenario, until } = await import("../tests/e2e/window_driver.mjs");
const { startSoundServer } = await import("../tests/e2e/home.mjs");

const work = fs.mkdtempSync(path.join(os.tmpdir(), "vornix-web-joins-"));
const results = [];

runWindowScenario(async ({ home, step, startWindow }) => {
  const album = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Barrido");
  const sound = await startSoundServer(work, until);
  let win = null;
  try {
    await step("the album (gapless_bench album) and the window on a fresh home, its sound on the null sink", async () => {
      fs.mkdirSync(album, { recursive: true });
      const made = spawnSync(gapless, ["album", album], { stdio: "inherit" });
      if (made.status !== 0) throw new Error("gapless_bench album failed");
      win = await startWindow({ env: { PULSE_SERVER: sound.address } });
      await win.click("dual-onboarding-skip");
      await win.seen("app-frame");
      const summary = await win.invoke("import_folder_cmd", { folderPath: album });
      if (summary.added !== 7) throw new Error(`imported ${JSON.stringify(summary)}`);
    });

    // First as a fresh home plays it (the crossfade on, 280 ms), then with «Fundido entre pistas» turned off.
    for (const [name, overlap] of [
      ["web_route_crossfade", 280],
      ["web_route", 0],
    ]) {
      await step(`${name}: the album from its «Reproducir», on the page's audio, recorded whole`, async () => {
        if (overlap === 0) {
          await win.click("nav-sonido");
          await win.click("sound-crossfade");
        }
        await win.click("nav-biblioteca");
        // The artist's page: its list plays on the page's audio (the album's own would go to the engine).
        await win.click("css:label:has([data-testid=library-tab-artistas])");
        const back = await win.script('return [...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Volver a")) || null');
        if (back) await win.click(back);
        await win.click(() =>
          win.findBy(
            "the artist «Vornix»",
            'return [...document.querySelectorAll("[data-testid=artists-grid] button")].find((b) => b.textContent.includes("Vornix")) || null',
          ),
        );
        const file = path.join(work, `${name}.raw`);
        const stop = sound.record(file);
        await sleep(500);
        await win.click("detail-play");
        await until("the album plays on the page's audio", async () => {
          const route = await win.script('return document.querySelector("[data-testid=player-route]")?.dataset.engine ?? null');
          if (route && route !== "html") throw new Error(`the route is ${route}, not the page's audio`);
          return route === "html";
        });
        // The bar may still show where the last run stopped: first the album's first track, then its last.
        await until("the first track plays", async () => (await win.text("player-title")).trim() === "01", 60_000);
        await until("the last track plays", async () => (await win.text("player-title")).trim() === "07", 60_000);
        // The last track is about 2.1 s long; its end and a moment of silence after it.
        await sleep(4000);
        await stop();
        const measured = spawnSync(gapless, ["measure", file, String(overlap), name], { encoding: "utf8" });
        process.stdout.write(measured.stdout);
        results.push(...measured.stdout.split("\n").filter((l) => l.startsWith("RESULT ")));
      });
    }
  } finally {
    sound.stop();
  }
  for (const line of results) console.log(line);
});
