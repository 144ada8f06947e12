// A click on a row leaves every row where it was. In the real window at its default size, the pointer (XTest)
// clicks a row of «Pistas» with nothing chosen (the track's panel opens beside the list) and with a track
// already chosen, of «Pistas» searched and with its filters shown, and of an album's, an artist's and a
// playlist's own list under long names; the row's top is read every 10 ms from before the press until the panel
// shows the track, and may move by no more than a pixel. Then the double clicks a person makes: on a «Pistas»
// row with nothing chosen the bar plays that row's track, and on an album's tile the album opens and nothing
// plays (the second click lands on a row of the album's list, which it did not start on).

import path from "node:path";
import { TRACKS_GRID, detailGrid, libraryTab, openDetail, openNewPlaylist, openTracks, trackRows, xPointer } from "./listen.mjs";
import { startSoundServer } from "./home.mjs";
import { makeTracks } from "./steps.mjs";
import { log, runWindowScenario, until } from "./window_driver.mjs";

const SHORT = { artist: "Costa Norte", album: "Mareas" };
const SHORT_TRACKS = [
  { title: "Pleamar", hz: 400 },
  { title: "Bajamar", hz: 600 },
  { title: "Resaca", hz: 800 },
];
const LONG = { artist: "The Extraordinarily Long Named Orchestra of AC/DC", album: "Somewhere in the Crystal Palace Sessions (Deluxe Edition)" };
const LONG_TRACKS = [
  { title: "Somewhere Only We Know (Live at the Crystal Palace, 2016 Remaster)", hz: 330 },
  { title: "Don't Stop Me Now", hz: 550 },
];
const ALL = SHORT_TRACKS.length + LONG_TRACKS.length;
const PLAYLIST = "Lista de viaje para las noches largas de la costa norte";
const SLACK_PX = 1;

runWindowScenario(async ({ home, step, startWindow }) => {
  let win = null;
  let pointer = null;
  const faults = [];

  await step("dos álbumes hechos por ffmpeg, uno de nombres cortos y otro de nombres largos", async () => {
    await makeTracks(path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Mareas"), SHORT_TRACKS, SHORT);
    await makeTracks(path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Cristal"), LONG_TRACKS, LONG);
  });

  await step("la ventana a su tamaño de siempre, con las dos carpetas importadas", async () => {
    // A desktop's sound server, so that a double-clicked row plays as it would there.
    const sound = await startSoundServer(home.home, until);
    process.once("exit", () => sound.stop());
    win = await startWindow({ env: { PULSE_SERVER: sound.address } });
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    for (const folder of ["Mareas", "Cristal"]) await win.invoke("import_folder_cmd", { folderPath: path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", folder) });
    pointer = await xPointer(win);
    log(`la página mide ${(await win.script("return [innerWidth, innerHeight]")).join("×")}`);
  });

  const title = () => win.script('return document.querySelector("[data-testid=player-bar] [data-testid=player-title]")?.textContent.trim() ?? null');
  const rowOf = async (grid, name) =>
    until(`la fila «${name}»`, async () => (await trackRows(win, grid)).find((r) => r.title === name)?.el ?? null);
  // Nothing chosen: another view of «Pistas» and back forgets the chosen track, and its panel closes.
  const chooseNothing = async () => {
    await openTracks(win, "", ALL);
    await win.click("css:label:has([data-testid=track-mode-recientes])");
    await win.click("css:label:has([data-testid=track-mode-todas])");
    await until("sin pista elegida", async () => (await win.findAll("track-panel")).length === 0, 5_000);
  };
  const choose = async (grid, name) => {
    await pointer.click(await rowOf(grid, name));
    await win.expectText("track-panel", name);
  };

  // The row's top, read every 10 ms while the pointer presses and for a while after; the press comes once the
  // first readings are in.
  const SAMPLER = `
    const [grid, name, done] = arguments;
    const row = () => [...document.querySelectorAll(grid)].filter((g) => !g.hidden)
      .flatMap((g) => [...g.querySelectorAll("[role=row]")])
      .find((r) => [...r.querySelectorAll("[role=gridcell]")].some((c) => c.textContent.trim().endsWith(name)));
    const out = [];
    const t0 = performance.now();
    const timer = setInterval(() => {
      const r = row();
      out.push({ t: Math.round(performance.now() - t0), top: r ? r.getBoundingClientRect().top : null, chosen: r?.getAttribute("aria-selected") === "true" });
      if (performance.now() - t0 > 900) {
        clearInterval(timer);
        done(out);
      }
    }, 10);`;

  const CASES = [
    { name: "«Pistas» sin nada elegido (el panel se abre)", open: chooseNothing, grid: TRACKS_GRID, row: "Bajamar" },
    { name: "«Pistas» con una pista elegida (el panel abierto)", open: async () => {
        await chooseNothing();
        await choose(TRACKS_GRID, "Pleamar");
      }, grid: TRACKS_GRID, row: "Resaca" },
    { name: "«Pistas» buscada, sin nada elegido", open: async () => {
        await chooseNothing();
        await win.type('css:input[aria-label="Buscar pistas"]', "mareas");
        await until("la búsqueda muestra las tres pistas del álbum", async () => (await trackRows(win, TRACKS_GRID)).length === SHORT_TRACKS.length);
      }, grid: TRACKS_GRID, row: "Bajamar", after: () => win.type('css:input[aria-label="Buscar pistas"]',  " \uE003") },
    { name: "«Pistas» con los filtros a la vista, sin nada elegido", open: async () => {
        await chooseNothing();
        await win.click("toggle-filters");
      }, grid: TRACKS_GRID, row: "Bajamar", after: () => win.click("toggle-filters") },
    { name: "el álbum de nombre largo, sin nada elegido", open: async () => {
        await chooseNothing();
        await openDetail(win, "album", LONG.album);
      }, grid: detailGrid(LONG.album), row: LONG_TRACKS[1].title },
    { name: "el álbum de nombre largo, con una pista elegida", open: async () => {
        await chooseNothing();
        await openDetail(win, "album", LONG.album);
        await choose(detailGrid(LONG.album), LONG_TRACKS[1].title);
      }, grid: detailGrid(LONG.album), row: LONG_TRACKS[0].title },
    { name: "el artista de nombre largo, sin nada elegido", open: async () => {
        await chooseNothing();
        await openDetail(win, "artist", LONG.artist);
      }, grid: detailGrid(LONG.artist), row: LONG_TRACKS[1].title },
    { name: "una lista de nombre largo, sin nada elegido", open: async () => {
        await chooseNothing();
        const all = [...(await win.invoke("get_tracks_by_artist", { artist: SHORT.artist })), ...(await win.invoke("get_tracks_by_artist", { artist: LONG.artist }))];
        await openNewPlaylist(win, PLAYLIST, all.map((t) => t.id));
      }, grid: detailGrid(PLAYLIST), row: "Resaca" },
  ];

  for (const c of CASES) {
    await step(`un clic en una fila de ${c.name}: las filas no se mueven`, async () => {
      await c.open();
      const press = await pointer.aim(await rowOf(c.grid, c.row));
      const sampled = win.asyncScript(SAMPLER, c.grid, c.row);
      await new Promise((r) => setTimeout(r, 150));
      press();
      const samples = await sampled;
      await win.expectText("track-panel", c.row);
      const first = samples.find((s) => s.top !== null);
      const moved = samples.filter((s) => s.top === null || Math.abs(s.top - first.top) > SLACK_PX);
      const last = samples.at(-1);
      log(`${c.name}: la fila «${c.row}» arriba en ${first.top} px antes del clic, ${last.top} px a los ${last.t} ms` +
        (moved.length ? `; movida a ${moved[0].top} px a los ${moved[0].t} ms` : ""));
      if (!last.chosen) faults.push(`${c.name}: el clic no eligió «${c.row}»`);
      if (moved.length > 0) faults.push(`${c.name}: la fila «${c.row}» pasó de ${first.top} px a ${moved[0].top} px a los ${moved[0].t} ms del comienzo (el clic a los ~150 ms)`);
      await c.after?.();
    });
  }

  await step("un doble clic en el mosaico de un álbum lo abre y no hace sonar la fila que queda bajo el puntero", async () => {
    const before = await title();
    await chooseNothing();
    await libraryTab(win, "albumes");
    const tile = await win.findBy(`«${SHORT.album}» en «albums-grid»`,
      'return [...document.querySelectorAll("[data-testid=albums-grid] button")].find((b) => b.textContent.includes(arguments[0])) || null', SHORT.album);
    await pointer.doubleClick(tile);
    await until("el álbum abierto", async () => (await trackRows(win, detailGrid(SHORT.album))).length === SHORT_TRACKS.length);
    await new Promise((r) => setTimeout(r, 1_500));
    const now = await title();
    log(`doble clic en el mosaico: la barra decía ${before ?? "nada"}, dice ${now ?? "nada"}`);
    if (now !== before) faults.push(`un doble clic en el mosaico de «${SHORT.album}» hizo sonar «${now}»`);
  });

  await step("un doble clic en «Bajamar» de «Pistas» sin nada elegido hace sonar «Bajamar»", async () => {
    await chooseNothing();
    await pointer.doubleClick(await rowOf(TRACKS_GRID, "Bajamar"));
    const now = await until("la barra nombra una pista", title).catch(() => null);
    await until("la barra dice «Bajamar»", async () => (await title()) === "Bajamar", 5_000).catch(() => {});
    const shown = await title();
    log(`doble clic en «Bajamar»: la barra dice ${shown ?? now ?? "nada"}`);
    if (shown !== "Bajamar") faults.push(`un doble clic en «Bajamar» hizo sonar «${shown ?? "nada"}»`);
    if (await win.script('return document.querySelector("[data-testid=player-play-pause]")?.getAttribute("aria-label") === "Pausar"'))
      await win.click("player-play-pause");
  });

  await step("ninguna fila se movió bajo el puntero", async () => {
    if (faults.length > 0) throw new Error(`${faults.length} fallos:\n  ${faults.join("\n  ")}`);
  });

  await step("salir desde la página: el programa termina", async () => {
    await win.quit();
  });
});
