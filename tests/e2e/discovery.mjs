// End-to-end test: finding and dressing the library, driven through the real program's test bridge. Four
// files made by ffmpeg are imported; the user searches from the palette (Ctrl+K) for a track and a setting,
// gives a track a cover picked in the file dialog, watches a playlist page served on 127.0.0.1 (read by
// the real yt-dlp), and cleans the titles of the whole library.
//
//   node discovery.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import {
  answerNextDialog,
  expectCleanExit,
  expectPicture,
  expectText,
  expectVisible,
  notice,
  runProgram,
  runScenario,
  until,
} from "./harness.mjs";
import { openPalette, trackRow } from "./steps.mjs";

const TRACKS = [
  { title: "Marea alta", freq: 330 },
  { title: "Faro", freq: 440 },
  { title: "Niebla", freq: 550 },
  { title: "Bruma [Official Video]", freq: 660 },
];

async function makeTracks(folder) {
  fs.mkdirSync(folder, { recursive: true });
  await Promise.all(
    TRACKS.map((t, i) =>
      runProgram("ffmpeg", [
        "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", `sine=frequency=${t.freq}:duration=2`,
        "-c:a", "flac",
        "-metadata", `title=${t.title}`, "-metadata", "artist=Lúa Norte", "-metadata", "album=Mareas",
        "-metadata", `track=${i + 1}`,
        path.join(folder, `${i + 1}.flac`),
      ]),
    ),
  );
}

/** A page with three media elements, the shape yt-dlp's generic extractor lists as a playlist. */
function startPlaylistPage() {
  const served = [];
  const server = http.createServer((req, res) => {
    served.push(req.url);
    if (req.url === "/lista") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(
        "<html><head><title>Lista del faro</title></head><body>" +
          '<audio src="/media/uno.mp3"></audio><audio src="/media/dos.mp3"></audio><audio src="/media/tres.mp3"></audio>' +
          "</body></html>",
      );
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, served, url: `http://127.0.0.1:${server.address().port}/lista` })),
  );
}

async function openTracks(page) {
  await page.getByTestId("nav-biblioteca").click();
  await page.getByTestId("library-tab-pistas").check();
}

// ---- the run --------------------------------------------------------------------------------

runScenario(async ({ home, step, start }) => {
  const incoming = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  const picture = path.join(home.home, "Imágenes", "portada.png");
  let app = null;
  let page = null;
  let pageUrl = "";
  let playlist = null;

  await step("cuatro archivos y una imagen hechos por ffmpeg", async () => {
    await makeTracks(incoming);
    fs.mkdirSync(path.dirname(picture), { recursive: true });
    await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=teal:s=320x320",
      "-frames:v", "1", picture]);
  });

  await step("arranque e importación", async () => {
    ({ app, page } = await start(1));
    pageUrl = await app.url;
    await page.getByTestId("dual-onboarding-skip").click();
    await page.getByTestId("nav-biblioteca").click();
    await page.getByTestId("library-tab-importar").check();
    await answerNextDialog(pageUrl, { kind: "folder", paths: [incoming] });
    await page.getByRole("button", { name: "Elegir carpeta…" }).click();
    await expectText(page.getByTestId("import-summary"), "4 añadidas", "el resumen de la importación");
  });

  await step("Ctrl+K: una pista por su comienzo; Mayús+Intro la muestra en la biblioteca", async () => {
    await page.getByTestId("nav-vigiladas").click();
    const input = await openPalette(page);
    await input.fill("mar");
    const hit = page.getByTestId("search-group-track").getByTestId("search-hit").filter({ hasText: "Marea alta" });
    await expectVisible(hit, "la pista «Marea alta» entre los resultados");
    await hit.click({ modifiers: ["Shift"] });
    await expectVisible(page.getByTestId("library"), "la biblioteca");
    await expectText(page.getByTestId("track-panel").locator(".tp-title"), "Marea alta", "el panel de la pista encontrada");
  });

  await step("Ctrl+K: un ajuste por una palabra suya; nada para un texto sin sentido", async () => {
    let input = await openPalette(page);
    await input.fill("tema");
    const setting = page.getByTestId("search-group-setting").getByTestId("search-hit").filter({ hasText: "Visual" });
    await expectVisible(setting, "el ajuste «Visual»");
    await setting.click();
    await expectVisible(page.getByTestId("settings-form"), "los ajustes");
    input = await openPalette(page);
    await input.fill("qqxzv");
    await expectText(page.getByTestId("search-status"), "Sin resultados.", "la búsqueda sin resultados");
    await input.press("Escape");
    await page.getByTestId("search-palette").waitFor({ state: "hidden" });
  });

  await step("portada elegida en el diálogo: se ve en el panel y en la fila", async () => {
    await openTracks(page);
    await page.getByRole("searchbox", { name: "Buscar pistas" }).fill("Faro");
    await trackRow(page, "Faro").click();
    await expectText(page.getByTestId("track-panel").locator(".tp-title"), "Faro", "el panel de «Faro»");
    await answerNextDialog(pageUrl, { kind: "open", paths: [picture] });
    await page.getByTestId("track-cover-pick").click();
    await notice(page, "Portada guardada");
    await expectPicture(page.getByTestId("track-panel").getByRole("img").first(), "la portada nueva en el panel");
    // The row is painted: the cover its painter holds is the one the panel shows.
    const shown = await page.getByTestId("track-panel").locator("[data-cover-url]").first().getAttribute("data-cover-url");
    await until("la portada nueva en la fila", async () => (await trackRow(page, "Faro").getAttribute("data-cover-url")) === shown);
  });

  await step("vigilar una lista servida en 127.0.0.1: sus tres pistas quedan en cola; quitarla", async () => {
    playlist = await startPlaylistPage();
    await page.getByTestId("nav-vigiladas").click();
    await expectVisible(page.getByTestId("watch-view"), "las listas vigiladas");
    await page.getByTestId("watch-add-label").fill("Faro en directo");
    await page.getByTestId("watch-add-url").fill(playlist.url);
    await page.getByTestId("watch-add-submit").click();
    const row = page.getByTestId("watch-row").filter({ hasText: "Faro en directo" });
    await expectVisible(row, "la lista vigilada");
    await row.getByRole("button", { name: "Comprobar Faro en directo" }).click();
    await expectText(row.getByTestId("watch-queued"), /^3$/, "las pistas puestas en cola");
    if (!playlist.served.includes("/lista")) throw new Error("yt-dlp no leyó la página");
    await row.getByRole("button", { name: "Quitar Faro en directo" }).click();
    await page.getByTestId("confirm-remove-watch").getByRole("button", { name: "Quitar" }).click();
    await until("la lista ya no se vigila", async () => (await page.getByTestId("watch-row").count()) === 0);
  });

  await step("limpiar títulos con mayúsculas: el aviso del vídeo se va, cada palabra en mayúscula", async () => {
    await page.getByTestId("nav-biblioteca").click();
    await page.getByTestId("library-tab-limpiar").check();
    await page.getByTestId("clean-start").click();
    await page.getByTestId("confirm-clean-titles").getByRole("button", { name: "Limpiar" }).click();
    await notice(page, "Títulos y artistas limpiados");
    // "Bruma [Official Video]" and "Marea alta"; the others were already clean.
    await expectText(page.getByTestId("clean-titles-cleaned"), /^2$/, "los títulos limpiados");
    await expectText(page.getByTestId("clean-artists-cleaned"), /^0$/, "los artistas limpiados");
    await openTracks(page);
    for (const title of ["Bruma", "Marea Alta", "Faro"]) {
      await page.getByRole("searchbox", { name: "Buscar pistas" }).fill(title);
      await expectVisible(trackRow(page, title), `el título «${title}»`);
    }
  });

  await step("terminar con SIGTERM", async () => {
    playlist?.server.close();
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
  });
});
