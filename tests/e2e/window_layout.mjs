// The real window through its WebDriver: every view laid out without cut, squeezed, overlapping or escaping text at
// the window sizes people use. The window is set to each size, each view is opened by its side-bar entry, tab or
// button as a person does, and layoutProbe (layout_probe.mjs) reads the boxes WebKitGTK laid out.
//
//   with_display.sh node window_layout.mjs --app build/dev/app/bin/vornix [--artifacts DIR]

import fs from "node:fs";
import path from "node:path";
import { layoutProbeScript } from "./layout_probe.mjs";
import { makeTracks } from "./steps.mjs";
import { runWindowScenario, until } from "./window_driver.mjs";

const SIZES = [
  { width: 1280, height: 800 },
  { width: 1500, height: 950 },
  { width: 1920, height: 1080 },
];

const LIBRARY_TABS = ["pistas", "albumes", "artistas", "listas", "importar", "salud", "duplicados", "informe", "organizar", "limpiar"];

// Names long enough to need room, with the punctuation real ones carry.
const TRACKS = [
  { title: "Somewhere Only We Know (Live at the Crystal Palace, 2016 Remaster)", hz: 330 },
  { title: "Vigía", hz: 440 },
  { title: "Don't Stop Me Now", hz: 550 },
];
const NAMES = { artist: "The Extraordinarily Long Named Orchestra of AC/DC", album: "Somewhere in the Crystal Palace Sessions" };

runWindowScenario(async ({ home, step, startWindow }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Cristal");
  const faults = [];
  let win = null;
  const tab = (name) => `css:[data-testid="library-tab"] label:has(input[value="${name}"])`;
  const check = async (view, size) => {
    // A view's first answers arrive within a moment of its opening; one still waiting (lyrics from the network)
    // is laid out as it waits, which must hold too.
    await until(`la vista «${view}» asentada`, () => win.script("return !document.querySelector('main [role=status].state')"), 3_000).catch(() => {});
    for (const p of await win.script(layoutProbeScript())) faults.push(`${size.width}×${size.height} ${view}: ${p.kind} ${p.what} — ${p.detail}`);
  };

  await step("tres pistas de nombres largos hechas por ffmpeg", async () => {
    await makeTracks(folder, TRACKS, NAMES);
    // A sound device, as a desktop has one: the engine plays into it (ALSA's null device).
    fs.writeFileSync(path.join(home.home, ".asoundrc"), "pcm.!default { type null }\n");
  });

  await step("la ventana con la carpeta importada y una pista sonando", async () => {
    win = await startWindow();
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    await win.invoke("import_folder_cmd", { folderPath: folder });
    await win.click("nav-biblioteca");
    await win.click(tab("pistas"));
    await win.expectText("track-count", `${TRACKS.length} pistas`);
    await win.click(() => win.row("track-list", TRACKS[0].title));
    await win.click(() => win.button("Reproducir", "track-panel"));
    await win.seen("player-bar");
  });

  for (const size of SIZES) {
    await step(`${size.width}×${size.height}: cada página y cada sección de la biblioteca`, async () => {
      await win.setViewport(size);
      const routes = await win.script('return [...document.querySelectorAll(".sidebar [data-testid^=\\"nav-\\"]")].map((b) => b.dataset.testid)');
      for (const id of routes) {
        await win.click(id);
        await win.seen(`page-${id.slice(4)}`);
        await check(id.slice(4), size);
        if (id === "nav-biblioteca")
          for (const name of LIBRARY_TABS) {
            await win.click(tab(name));
            await check(`biblioteca/${name}`, size);
          }
        if (id === "nav-crates") {
          await win.click("crate-new");
          await win.seen("crate-editor");
          await check("crates/editor", size);
        }
      }
      // A track chosen: its panel beside the list and beside the album grid.
      await win.click("nav-biblioteca");
      await win.click(tab("pistas"));
      await win.click(() => win.row("track-list", TRACKS[0].title));
      await win.seen("track-panel");
      await check("biblioteca/pistas con el panel", size);
      await win.click(tab("albumes"));
      await check("biblioteca/albumes con el panel", size);
      // What plays, with what comes next, and the queue.
      await win.click("player-open-now");
      await check("reproduciendo", size);
      await win.click("player-queue-toggle");
      await check("reproduciendo con la cola", size);
      await win.click("player-queue-toggle");
      await win.click("player-open-now");
      await win.shot(`layout-${size.width}x${size.height}.png`);
    });
  }

  await step("ningún texto cortado, apretado, encima de otro o fuera de la ventana", async () => {
    if (faults.length > 0) throw new Error(`${faults.length} fallos de maquetación:\n${faults.join("\n")}`);
  });

  await step("salir desde la página: el programa termina", async () => {
    await win.quit();
  });
});
