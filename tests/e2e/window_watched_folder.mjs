// A folder of the user's own, outside the music folder, as a person meets it in the real window: imported by
// typing its path in «Importar», it is watched from then on (a track ffmpeg writes there reaches «Pistas»), «Salud»
// lists it among the watched folders, still after a restart, and removing it there stops the watching: a track
// written there afterwards stays out while one written in the music folder comes in, and its tracks stay.

import fs from "node:fs";
import path from "node:path";
import { TRACKS_GRID, libraryTab, openTracks, trackRows } from "./listen.mjs";
import { runProgram } from "./harness.mjs";
import { runWindowScenario, until } from "./window_driver.mjs";

async function makeTrack(file, title, hz) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    `sine=frequency=${hz}:duration=3`, "-c:a", "flac", "-metadata", `title=${title}`, "-metadata", "artist=Costa Norte",
    "-metadata", "album=Orillas", file]);
}

async function titles(win) {
  return (await trackRows(win, TRACKS_GRID)).map((r) => r.title);
}

// «Salud» opened anew, so that it reads the status as it is now.
async function rootsListed(win) {
  await win.click("nav-biblioteca");
  await win.click("nav-salud");
  await win.seen("health-roots");
  return win.script('return [...document.querySelectorAll("[data-testid=health-root] > span:first-child")].map((s) => s.textContent)');
}

runWindowScenario(async ({ home, step, startWindow }) => {
  const mine = path.join(home.dirs.XDG_MUSIC_DIR, "Mi colección");
  const music = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix");
  let win = null;

  await step("una pista hecha por ffmpeg en una carpeta propia, fuera de la carpeta de música", async () => {
    await makeTrack(path.join(mine, "Faro.flac"), "Faro", 440);
  });

  await step("la ventana: «Importar» con la ruta escrita a mano trae la pista", async () => {
    win = await startWindow();
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    await win.click("nav-biblioteca");
    await win.click('css:[data-testid="library-tab"] label:has(input[value="importar"])');
    await win.type('css:input[aria-label="Ruta de la carpeta"]', mine);
    await win.click(() => win.button("Importar", "page-biblioteca"));
    await win.expectText("import-summary", "1 añadida ");
  });

  await step("una pista que ffmpeg escribe después en la carpeta llega a «Pistas»", async () => {
    await makeTrack(path.join(mine, "Bruma.flac"), "Bruma", 550);
    await openTracks(win, "", 2);
    const seen = await titles(win);
    if (!seen.includes("Bruma") || !seen.includes("Faro")) throw new Error(`«Pistas» muestra ${seen.join(", ")}`);
  });

  await step("«Salud» lista la carpeta entre las vigiladas, también tras reiniciar", async () => {
    const listed = await until("la carpeta en «Salud»", async () => {
      const roots = await rootsListed(win);
      return roots.includes(mine) ? roots : null;
    });
    if (!listed.includes(music)) throw new Error(`«Salud» no lista la carpeta de música: ${listed.join(", ")}`);
    await win.quit();
    win = await startWindow();
    await win.seen("app-frame");
    const again = await until("la carpeta en «Salud» tras reiniciar", async () => {
      const roots = await rootsListed(win);
      return roots.includes(mine) ? roots : null;
    });
    if (again.filter((r) => r === mine).length !== 1) throw new Error(`«Salud» lista ${again.join(", ")}`);
  });

  await step("«Dejar de vigilar» en «Salud» la quita; lo que se escribe allí después no entra, sus pistas se quedan", async () => {
    await win.click(() => win.button(`Dejar de vigilar ${mine}`, "health-roots"));
    await until("la carpeta fuera de «Salud»", async () => !(await rootsListed(win)).includes(mine));
    await makeTrack(path.join(mine, "Marea.flac"), "Marea", 660);
    await makeTrack(path.join(music, "Después.flac"), "Después", 770);
    await openTracks(win, "", 3);
    const seen = await titles(win);
    if (!seen.includes("Después") || seen.includes("Marea") || !seen.includes("Bruma"))
      throw new Error(`«Pistas» muestra ${seen.join(", ")}`);
  });

  await step("tras otro reinicio sigue fuera", async () => {
    await win.quit();
    win = await startWindow();
    await win.seen("app-frame");
    const roots = await until("«Salud» con la carpeta de música", async () => {
      const r = await rootsListed(win);
      return r.includes(music) ? r : null;
    });
    if (roots.includes(mine)) throw new Error(`«Salud» aún lista ${mine}`);
    await libraryTab(win, "pistas");
    await openTracks(win, "", 3);
  });

  await win.quit();
});
