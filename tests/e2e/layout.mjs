// End-to-end test: every view laid out without cut, squeezed, overlapping or escaping text at the window sizes
// people use. Each view is rendered at each size and checked by layoutProbe (layout_probe.mjs), the same function
// the window's own engine runs through its WebDriver; here Chromium through the test bridge stands in for it.
//
//   node layout.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import path from "node:path";
import { expectVisible, runScenario, until } from "./harness.mjs";
import { layoutProbe } from "./layout_probe.mjs";
import { makeTracks, openTab, selectTrack, startWithLibrary } from "./steps.mjs";

export const SIZES = [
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

runScenario(async ({ home, step, start, opts }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Cristal");
  await makeTracks(folder, TRACKS, { artist: "The Extraordinarily Long Named Orchestra of AC/DC", album: "Somewhere in the Crystal Palace Sessions" });
  const { page } = await startWithLibrary(start, folder, TRACKS.length);
  const faults = [];
  const check = async (view, size) => {
    await page.waitForTimeout(150);
    for (const p of await page.evaluate(layoutProbe)) faults.push(`${size.width}×${size.height} ${view}: ${p.kind} ${p.what} — ${p.detail}`);
  };

  await step("reproducir una pista, para que la barra y «A continuación» tengan qué mostrar", async () => {
    await page.getByRole("grid", { name: /Pistas/ }).getByRole("row").nth(1).dblclick();
    await until("la reproducción", async () => (await page.getByTestId("player-bar").count()) > 0);
  });

  for (const size of SIZES) {
    await step(`${size.width}×${size.height}: cada página y cada sección de la biblioteca`, async () => {
      await page.setViewportSize(size);
      const routes = await page.locator("[data-testid^=nav-]").evaluateAll((els) => els.map((e) => e.getAttribute("data-testid")));
      for (const id of routes) {
        await page.getByTestId(id).click();
        await check(id.slice(4), size);
        if (id === "nav-biblioteca")
          for (const tab of LIBRARY_TABS) {
            await openTab(page, tab);
            await check(`biblioteca/${tab}`, size);
          }
        if (id === "nav-crates") {
          await page.getByTestId("crate-new").click();
          await expectVisible(page.getByTestId("crate-editor"), "el editor de crates");
          await check("crates/editor", size);
        }
      }
      // A track chosen: its panel beside the list and beside the album grid.
      await page.getByTestId("nav-biblioteca").click();
      await openTab(page, "pistas");
      await selectTrack(page, TRACKS[0].title);
      await check("biblioteca/pistas con el panel", size);
      await openTab(page, "albumes");
      await check("biblioteca/albumes con el panel", size);
      // What plays, with what comes next, and the queue.
      await page.getByTestId("player-open-now").click();
      await check("reproduciendo", size);
      await page.getByTestId("player-queue-toggle").click();
      await check("reproduciendo con la cola", size);
      await page.getByTestId("player-queue-toggle").click();
      await page.getByTestId("player-open-now").click();
    });
  }

  await step("ningún texto cortado, apretado, encima de otro o fuera de la ventana", async () => {
    if (faults.length > 0) throw new Error(`${faults.length} fallos de maquetación:\n${faults.join("\n")}`);
  });
});
