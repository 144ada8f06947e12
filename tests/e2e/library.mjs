// End-to-end test: the library, driven through the real program's test bridge. Thirty files made by the
// ffmpeg program (MP3, FLAC, Ogg, M4A; two artists, four albums) are imported from a folder picked in the
// folder dialog; the user browses tracks, albums and artists, searches, takes a playlist through its whole
// life, edits a track's tags (read back from the file by ffprobe), plays a track through the audio engine
// into an ALSA null device, loses a file, verifies it and relinks the moved music folder, organises the
// files by a template, and finally scrolls to the last of 100,000 seeded rows.
//
//   node library.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { answerNextDialog, expectCleanExit, expectVisible, runScenario } from "./harness.mjs";
import { writePipeSoundDevice } from "./home.mjs";
import {
  clearSearch,
  expectPicture,
  expectText,
  expectTrackCount,
  invokeDirect,
  notice,
  openTab,
  panelPath,
  runProgram,
  selectTrack,
  trackList,
  trackRow,
  until,
  useNativeEngine,
} from "./steps.mjs";

// Long enough for the position bar to move while the test watches it.
const PLAYED_SECS = 30;
const SHORT_SECS = 2;
const SEEDED = 100_000;

// Two artists with two albums each; every album in one format.
const ALBUMS = [
  {
    artist: "Lúa Norte",
    album: "Mareas",
    ext: "mp3",
    codec: ["-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "3"],
    titles: ["Marea alta", "Niebla", "Orilla", "Faro apagado", "Salitre", "Resaca", "Bajamar", "Espuma"],
  },
  {
    artist: "Lúa Norte",
    album: "Faros",
    ext: "flac",
    codec: ["-c:a", "flac"],
    titles: ["Linterna", "Acantilado", "Vigía", "Naufragio", "Boya", "Rompiente", "Costa"],
  },
  {
    artist: "Trío Ámbar",
    album: "Cobre",
    ext: "ogg",
    codec: ["-c:a", "libvorbis", "-q:a", "1"],
    titles: ["Óxido", "Pátina", "Forja", "Yunque", "Crisol", "Aleación", "Fundición", "Lingote"],
  },
  {
    artist: "Trío Ámbar",
    album: "Brasas",
    ext: "m4a",
    codec: ["-c:a", "aac", "-b:a", "64k"],
    titles: ["Ceniza", "Rescoldo", "Chispa", "Hoguera", "Llama", "Humo", "Carbón"],
  },
];
const TOTAL = ALBUMS.reduce((n, a) => n + a.titles.length, 0);

// ---- files on disk ------------------------------------------------------------------------------

/** Every track as a file directly in `folder` (one level below the music root, so the organiser moves them). */
async function makeTracks(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const jobs = [];
  let n = 0;
  for (const a of ALBUMS) {
    a.titles.forEach((title, i) => {
      const file = path.join(folder, `${String(++n).padStart(2, "0")} ${title}.${a.ext}`);
      const secs = title === "Marea alta" ? PLAYED_SECS : SHORT_SECS;
      jobs.push({ title, artist: a.artist, album: a.album, ext: a.ext, file, args: [
        "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", `sine=frequency=${220 + n * 20}:duration=${secs}`,
        ...a.codec,
        "-metadata", `title=${title}`, "-metadata", `artist=${a.artist}`, "-metadata", `album=${a.album}`,
        "-metadata", `album_artist=${a.artist}`, "-metadata", "date=2019", "-metadata", `track=${i + 1}`,
        "-metadata", "genre=Folk",
        file,
      ] });
    });
  }
  const queue = [...jobs];
  const worker = async () => {
    for (let j = queue.shift(); j; j = queue.shift()) await runProgram("ffmpeg", j.args);
  };
  await Promise.all(Array.from({ length: 4 }, worker));
  // One picture beside them all: the import takes it as every track's cover.
  await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=orange:s=96x96",
    "-frames:v", "1", path.join(folder, "cover.jpg")]);
  return jobs;
}

function fileTags(file) {
  const r = spawnSync("ffprobe", ["-v", "error", "-show_entries", "format_tags", "-of", "json", file], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`ffprobe no pudo leer ${file}: ${r.stderr}`);
  const tags = JSON.parse(r.stdout).format?.tags ?? {};
  return Object.fromEntries(Object.entries(tags).map(([k, v]) => [k.toLowerCase(), v]));
}

// The default ALSA device of this home: an ALSA "file" PCM over "null" whose bytes go to an ffmpeg that
// reads them at the speed of sound (-re) and throws them away. No sound card is needed, and the engine
// is paced as by a real device, so the position moves at one second per second.
function writePacedNullSoundDevice(home) {
  writePipeSoundDevice(home, "ffmpeg -hide_banner -loglevel error -nostdin -re -f s16le -ar 48000 -ac 2 -i pipe:0 -f null -");
}

// ---- the run --------------------------------------------------------------------------------

runScenario(async ({ home, step, start }) => {
  const musicRoot = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix");
  const incoming = path.join(musicRoot, "Entrada");
  const movedRoot = path.join(home.home, "Discos", "Vornix");
  let tracks = [];
  let app = null;
  let page = null;
  let pageUrl = "";

  await step(`${TOTAL} archivos hechos por ffmpeg (mp3, flac, ogg, m4a)`, async () => {
    tracks = await makeTracks(incoming);
    writePacedNullSoundDevice(home.home);
  });

  await step("arranque: --test-bridge --no-window; sin perfiles; la biblioteca", async () => {
    ({ app, page } = await start(1));
    pageUrl = await app.url;
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida del primer arranque");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    // The tracks play on the native engine, as they are, so the engine's transport tells what sounds.
    await useNativeEngine(page);
    await page.getByTestId("nav-biblioteca").click();
    await expectVisible(page.getByTestId("library"), "la biblioteca");
    await expectVisible(page.getByText("No hay pistas aquí."), "la biblioteca vacía");
  });

  await step("la biblioteca vacía ofrece la importación allí mismo", async () => {
    await answerNextDialog(pageUrl, { kind: "folder", paths: [incoming] });
    await page.getByTestId("library").getByRole("button", { name: "Elegir carpeta…" }).click();
    await expectTrackCount(page, TOTAL);
  });

  await step("importar la carpeta elegida en el diálogo", async () => {
    await openTab(page, "importar");
    await answerNextDialog(pageUrl, { kind: "folder", paths: [incoming] });
    await page.getByRole("button", { name: "Elegir carpeta…" }).click();
    await expectText(page.getByTestId("import-summary"), "0 añadidas · 0 actualizadas · 0 quitadas · 0 omitidas", "el resumen de la importación");
    await expectVisible(page.getByRole("textbox", { name: "Ruta de la carpeta" }), "la ruta elegida");
    const typed = await page.getByRole("textbox", { name: "Ruta de la carpeta" }).inputValue();
    if (typed !== incoming) throw new Error(`la ruta elegida no quedó escrita: «${typed}»`);
  });

  await step("importar una carpeta escrita fuera de la música; una del sistema se rechaza a la vista", async () => {
    const field = page.getByRole("textbox", { name: "Ruta de la carpeta" });
    const written = path.join(home.home, "Escrita");
    fs.mkdirSync(written, { recursive: true });
    await field.fill(written);
    await page.getByRole("button", { name: "Importar", exact: true }).click();
    await expectText(page.getByTestId("import-summary"), "0 añadidas · 0 actualizadas · 0 quitadas · 0 omitidas", "el resumen de la carpeta escrita");
    await field.fill("/etc");
    await page.getByRole("button", { name: "Importar", exact: true }).click();
    await notice(page, "Fuera de directorios autorizados");
  });

  await step("pistas: todas, con sus etiquetas", async () => {
    await openTab(page, "pistas");
    await expectTrackCount(page, TOTAL);
    const grid = trackList(page);
    if ((await grid.getAttribute("aria-rowcount")) !== String(TOTAL)) throw new Error("aria-rowcount no es el total");
    const row = trackRow(page, "Vigía");
    await expectVisible(row, "la fila de «Vigía»");
    // The cells after the title, whatever comes before it (the cover).
    const all = await row.getByRole("gridcell").allInnerTexts();
    const cells = all.slice(all.indexOf("Vigía"));
    if (cells[1] !== "Lúa Norte" || cells[2] !== "Faros" || cells[3] !== "0:02")
      throw new Error(`la fila de «Vigía» muestra ${JSON.stringify(cells)}`);
    await selectTrack(page, "Linterna");
    await expectPicture(page.getByTestId("track-panel").getByRole("img", { name: "Portada de Faros" }), "la portada de «Linterna»");
    await clearSearch(page);
  });

  await step("álbumes y artistas, con sus pistas", async () => {
    await openTab(page, "albumes");
    const albums = page.getByTestId("albums-grid");
    await expectVisible(albums, "la cuadrícula de álbumes");
    const cards = albums.getByRole("button");
    await until("cuatro álbumes", async () => (await cards.count()) === 4);
    await expectText(albums.getByRole("button"), "Trío Ámbar · 7 pistas", "la tarjeta de «Brasas»");
    await expectPicture(albums.getByRole("img", { name: "Portada de Cobre" }), "la portada de «Cobre»");
    await albums.getByRole("button", { name: /Cobre/ }).click();
    const albumTracks = page.getByRole("grid", { name: "Pistas de Cobre" });
    await expectVisible(albumTracks, "las pistas de «Cobre»");
    await until("ocho pistas en «Cobre»", async () => (await albumTracks.getAttribute("aria-rowcount")) === "8");
    await page.getByRole("button", { name: "Volver a álbumes" }).click();

    await openTab(page, "artistas");
    const artists = page.getByTestId("artists-grid");
    await expectVisible(artists, "la cuadrícula de artistas");
    await until("dos artistas", async () => (await artists.getByRole("button").count()) === 2);
    await artists.getByRole("button", { name: /Lúa Norte/ }).click();
    const artistTracks = page.getByRole("grid", { name: "Pistas de Lúa Norte" });
    await expectVisible(artistTracks, "las pistas de «Lúa Norte»");
    await until("quince pistas de «Lúa Norte»", async () => (await artistTracks.getAttribute("aria-rowcount")) === "15");
    await page.getByRole("button", { name: "Volver a artistas" }).click();
  });

  await step("buscar", async () => {
    await openTab(page, "pistas");
    const search = page.getByRole("searchbox", { name: "Buscar pistas" });
    await search.fill("  Rescoldo ");
    await expectText(page.getByTestId("track-count"), /^1 pista$/, "el recuento de una pista");
    await expectVisible(trackRow(page, "Rescoldo"), "la pista buscada");
    await search.fill("Trío Ámbar");
    await expectTrackCount(page, 15);
    await search.fill("zzzz-nada");
    await expectVisible(page.getByText("Ninguna pista coincide con la búsqueda."), "la búsqueda sin resultados");
    await search.fill("");
    await expectTrackCount(page, TOTAL);
  });

  await step("filtros: formato y año en el trabajador; la lista pintada tiene las pistas que pasan", async () => {
    await openTab(page, "pistas");
    await page.getByTestId("toggle-filters").click();
    const filters = page.getByTestId("library-filters");
    const format = filters.getByLabel("Formato");
    const year = filters.getByLabel("Año");
    const byFormat = (ext) => ALBUMS.filter((a) => a.ext === ext).flatMap((a) => a.titles);
    for (const c of [
      { format: "flac", count: byFormat("flac").length },
      { format: "mp3", count: byFormat("mp3").length },
      { format: "other", count: TOTAL - byFormat("flac").length - byFormat("mp3").length },
    ]) {
      await format.selectOption(c.format);
      await expectTrackCount(page, c.count);
    }
    await format.selectOption("flac");
    await year.fill("2019");
    await expectTrackCount(page, byFormat("flac").length);
    // The rows are painted on a canvas: the keyboard picks the first one, and the panel names it.
    const painted = page.getByRole("grid", { name: "Pistas filtradas" });
    await painted.focus();
    await painted.press("ArrowDown");
    await expectVisible(painted.locator('[role=row][aria-selected="true"]'), "la fila pintada elegida");
    const picked = await page.getByTestId("track-panel").locator(".tp-title").innerText();
    if (!byFormat("flac").includes(picked.trim())) throw new Error(`la primera fila filtrada es «${picked}», no un FLAC`);
    await year.fill("2020");
    await expectVisible(page.getByText("Ninguna pista pasa los filtros."), "ninguna pista de 2020");
    await filters.getByRole("button", { name: "Quitar filtros" }).click();
    await expectTrackCount(page, TOTAL);
    await page.getByTestId("toggle-filters").click();
    await expectVisible(page.getByRole("searchbox", { name: "Buscar pistas" }), "la búsqueda de siempre sin filtros");
  });

  await step("fijar una pista; cambiar el orden con Alt+flechas", async () => {
    await selectTrack(page, "Hoguera");
    await page.getByTestId("track-panel").getByRole("button", { name: "Fijar / desfijar" }).click();
    await notice(page, "Pista fijada");
    await clearSearch(page);
    await page.getByTestId("track-mode-fijadas").check();
    await expectText(page.getByTestId("track-count"), /^1 pista$/, "las pistas fijadas");
    await expectVisible(trackRow(page, "Hoguera"), "la pista fijada");
    await page.getByTestId("track-mode-todas").check();
    await expectTrackCount(page, TOTAL);

    const firstTwo = async () => {
      const rows = trackList(page).getByRole("row");
      return [await rows.nth(0).getAttribute("data-track-id"), await rows.nth(1).getAttribute("data-track-id")];
    };
    await until("las dos primeras filas", async () => (await firstTwo()).every(Boolean));
    const [a, b] = await firstTwo();
    await trackList(page).getByRole("row").first().click();
    await page.keyboard.press("Alt+ArrowDown");
    await until("las dos primeras filas cambian de sitio", async () => (await firstTwo()).join("|") === `${b}|${a}`);
    const second = trackList(page).getByRole("row").nth(1);
    if ((await second.getAttribute("aria-selected")) !== "true") throw new Error("la pista movida no sigue elegida");
    const stored = await invokeDirect(page, "get_tracks_page", { offset: 0, limit: 2 });
    if (stored.tracks.map((t) => t.id).join("|") !== `${b}|${a}`) throw new Error("el orden nuevo no quedó guardado");
  });

  const LIST = "Viaje al norte";
  const listed = ["Orilla", "Boya", "Crisol"];
  await step("una lista: crear, añadir tres pistas, subir una, quitar otra, eliminar", async () => {
    // The track panel is already open when the list is made, as when one picks a track first.
    await selectTrack(page, listed[0]);
    await openTab(page, "listas");
    await page.getByRole("textbox", { name: "Nombre de la nueva lista" }).fill(LIST);
    await page.getByRole("button", { name: "Crear", exact: true }).click();
    await expectText(page.getByTestId("playlist-list").getByRole("button"), LIST, "la lista nueva");

    for (const title of listed) {
      await selectTrack(page, title);
      const panel = page.getByTestId("track-panel");
      const chooser = panel.getByRole("combobox", { name: "Lista de reproducción" });
      await expectVisible(chooser, "el selector de listas del panel");
      await chooser.selectOption({ label: LIST });
      await panel.getByRole("button", { name: "Añadir a la lista" }).click();
      await notice(page, `Añadida a «${LIST}»`);
    }
    await clearSearch(page);

    await openTab(page, "listas");
    await page.getByTestId("playlist-list").getByRole("button", { name: new RegExp(LIST) }).click();
    const table = page.getByTestId("playlist-tracks");
    await expectVisible(table, "las pistas de la lista");
    const order = async () => (await table.locator("[role=row] .lib-row-title").allInnerTexts()).map((t) => t.trim());
    await until(`la lista en el orden de llegada (${listed.join(", ")})`, async () => (await order()).join("|") === listed.join("|"));
    await table.getByRole("button", { name: "Subir Crisol" }).click();
    await until("«Crisol» sube un puesto", async () => (await order()).join("|") === "Orilla|Crisol|Boya");
    await table.getByRole("button", { name: "Quitar Orilla" }).click();
    await until("«Orilla» sale de la lista", async () => (await order()).join("|") === "Crisol|Boya");
    const stored = await invokeDirect(page, "get_playlists", {});
    const mine = stored.find((p) => p.name === LIST);
    if (!mine || mine.track_ids.length !== 2) throw new Error(`la lista guardada no tiene dos pistas: ${JSON.stringify(mine)}`);

    await page.getByRole("button", { name: "Eliminar lista" }).click();
    const confirm = page.getByTestId("confirm-delete-playlist");
    await expectVisible(confirm, "la confirmación de borrado");
    await confirm.getByRole("button", { name: "Eliminar" }).click();
    await expectVisible(page.getByText("Todavía no hay listas."), "la lista borrada");
    if ((await invokeDirect(page, "get_playlists", {})).length !== 0) throw new Error("la lista sigue guardada");
  });

  await step("editar las etiquetas de una pista y leerlas del archivo", async () => {
    await selectTrack(page, "Salitre");
    const panel = page.getByTestId("track-panel");
    const file = await panelPath(page);
    await panel.getByRole("textbox", { name: "Título" }).fill("Salitre de marzo");
    await panel.getByRole("textbox", { name: "Año" }).fill("2021");
    await panel.getByRole("button", { name: "Guardar etiquetas" }).click();
    await notice(page, "Etiquetas guardadas");
    await expectText(panel.locator(".tp-title"), "Salitre de marzo", "el panel tras guardar");
    const tags = fileTags(file);
    if (tags.title !== "Salitre de marzo" || !String(tags.date ?? "").startsWith("2021") || tags.artist !== "Lúa Norte")
      throw new Error(`el archivo lleva ${JSON.stringify(tags)}`);
    await page.getByRole("searchbox", { name: "Buscar pistas" }).fill("Salitre de marzo");
    await expectText(page.getByTestId("track-count"), /^1 pista$/, "el recuento de una pista");
    await clearSearch(page);
  });

  await step("reproducir con Intro: la barra avanza; pausar y reanudar", async () => {
    await selectTrack(page, "Marea alta");
    await page.keyboard.press("Enter");
    const bar = page.getByTestId("player-bar");
    await expectVisible(bar, "la barra de reproducción");
    await expectText(bar, "Marea alta", "la pista que suena");
    const position = bar.getByRole("slider", { name: "Posición" });
    await until("la posición pasa de dos segundos", async () => Number(await position.getAttribute("aria-valuenow")) >= 2);
    const max = Number(await position.getAttribute("aria-valuemax"));
    if (max !== PLAYED_SECS) throw new Error(`la barra dura ${max} s en lugar de ${PLAYED_SECS}`);
    await bar.getByRole("button", { name: "Pausar" }).click();
    await expectVisible(bar.getByRole("button", { name: "Reproducir" }), "«Reproducir» tras pausar");
    // The button answers at once; the engine follows on its own thread.
    await until("el motor deja de sonar tras «Pausar»", async () => !(await invokeDirect(page, "get_playback_transport_cmd", {})).playing);
    await bar.getByRole("button", { name: "Reproducir" }).click();
    await until("reanuda desde donde se detuvo", async () => {
      const t = await invokeDirect(page, "get_playback_transport_cmd", {});
      return t.playing && t.position_secs >= 2;
    });
    await expectVisible(bar.getByRole("button", { name: "Pausar" }), "«Pausar» al reanudar");
    await bar.getByRole("button", { name: "Pausar" }).click();
    await expectVisible(bar.getByRole("button", { name: "Reproducir" }), "«Reproducir» tras pausar otra vez");
    await openTab(page, "pistas");
    await page.getByTestId("track-mode-escuchadas").check();
    await expectVisible(trackRow(page, "Marea alta"), "la pista en «Escuchadas»");
    await page.getByTestId("track-mode-todas").check();
    await clearSearch(page);
  });

  let lostFile = "";
  const lostTitle = "Naufragio";
  await step("un archivo que falta: comprobarlo, verlo en Salud, volver a enlazar la carpeta movida", async () => {
    await selectTrack(page, lostTitle);
    lostFile = await panelPath(page);
    const aside = path.join(home.home, "aparte.flac");
    fs.renameSync(lostFile, aside);
    const panel = page.getByTestId("track-panel");
    await panel.getByRole("button", { name: "Comprobar archivo" }).click();
    await notice(page, "El archivo sigue sin aparecer");
    await expectVisible(panel.getByText("Archivo no encontrado"), "la marca de archivo perdido");
    await until("la fila marcada como sin archivo", async () =>
      ((await trackRow(page, lostTitle).getAttribute("class")) ?? "").includes("is-missing"),
    );

    await openTab(page, "salud");
    await expectText(page.getByTestId("health-missing"), "1", "las pistas sin archivo");
    await page.getByRole("button", { name: "Sin archivo", exact: true }).click();
    const missing = page.getByTestId("health-list-missing");
    await expectVisible(missing, "la lista de pistas sin archivo");
    const titles = (await missing.locator("[role=row] .lib-row-title").allInnerTexts()).map((t) => t.trim());
    if (titles.join("|") !== lostTitle) throw new Error(`la lista sin archivo muestra ${JSON.stringify(titles)}`);

    // The whole music folder moves; the lost file comes back inside it.
    fs.mkdirSync(path.dirname(movedRoot), { recursive: true });
    fs.renameSync(musicRoot, movedRoot);
    fs.renameSync(aside, path.join(movedRoot, path.relative(musicRoot, lostFile)));
    await page.getByRole("button", { name: "Actualizar" }).click();
    await expectText(page.getByTestId("health-missing"), String(TOTAL), "todas sin archivo tras mover la carpeta");
    await answerNextDialog(pageUrl, { kind: "folder", paths: [movedRoot] });
    await page.getByRole("button", { name: "Elegir la nueva carpeta…" }).click();
    await notice(page, `${TOTAL} pistas enlazadas`);
    await expectText(page.getByTestId("health-missing"), /^0$/, "ninguna sin archivo tras enlazar");
    await expectText(page.getByTestId("health-report"), movedRoot, "la nueva carpeta de música");
    await page.getByRole("button", { name: "Comprobar y reparar" }).click();
    await expectText(page.getByTestId("check-report"), "Archivos que faltan: 0.", "la comprobación de la base de datos");

    await selectTrack(page, lostTitle);
    const relinked = await panelPath(page);
    if (relinked !== path.join(movedRoot, path.relative(musicRoot, lostFile))) throw new Error(`la pista apunta a ${relinked}`);
    await page.getByTestId("track-panel").getByRole("button", { name: "Comprobar archivo" }).click();
    await notice(page, "Archivo encontrado");
    await clearSearch(page);
  });

  await step("organizar: plantilla, vista previa, aplicar; los archivos se mueven", async () => {
    await openTab(page, "organizar");
    const template = page.getByRole("textbox", { name: "Plantilla de carpetas" });
    await until("la plantilla guardada", async () => (await template.inputValue()) !== "");
    await template.fill("{artist}/{album}/{title}.{ext}");
    await page.getByRole("button", { name: "Guardar", exact: true }).click();
    await notice(page, "Plantilla guardada");
    await page.getByRole("button", { name: "Previsualizar" }).click();
    await expectText(page.getByTestId("organize-preview"), `${TOTAL} se moverán`, "la vista previa");
    await page.getByRole("button", { name: "Aplicar", exact: true }).click();
    const confirm = page.getByTestId("confirm-organize");
    await confirm.getByRole("button", { name: "Mover" }).click();
    await notice(page, `${TOTAL} archivos movidos`);
    for (const t of tracks) {
      const title = t.title === "Salitre" ? "Salitre de marzo" : t.title;
      const placed = path.join(movedRoot, t.artist, t.album, `${title}.${t.ext}`);
      if (!fs.existsSync(placed)) throw new Error(`no está en su sitio: ${placed}`);
      const old = path.join(movedRoot, path.relative(musicRoot, t.file));
      if (fs.existsSync(old)) throw new Error(`sigue en la carpeta de entrada: ${old}`);
    }
    await selectTrack(page, "Linterna");
    const now = await panelPath(page);
    if (now !== path.join(movedRoot, "Lúa Norte", "Faros", "Linterna.flac")) throw new Error(`la pista apunta a ${now}`);
    if (!fs.existsSync(path.join(movedRoot, "Lúa Norte", "Faros", "cover.jpg"))) throw new Error("la portada no acompañó a los archivos");
    await expectPicture(page.getByTestId("track-panel").getByRole("img", { name: "Portada de Faros" }), "la portada de «Linterna» en su sitio nuevo");
    await clearSearch(page);
  });

  await step("eliminar una pista (confirmado): su archivo se va; reexaminar no cambia nada", async () => {
    await selectTrack(page, "Humo");
    const file = await panelPath(page);
    await page.getByTestId("track-panel").getByRole("button", { name: "Eliminar" }).click();
    const confirm = page.getByTestId("confirm-delete-track");
    await confirm.getByRole("button", { name: "Eliminar" }).click();
    await notice(page, "Pista eliminada");
    await expectVisible(page.getByText("Ninguna pista coincide con la búsqueda."), "la pista eliminada fuera de la lista");
    if (fs.existsSync(file)) throw new Error(`el archivo sigue en el disco: ${file}`);
    if (!fs.existsSync(path.join(path.dirname(file), "cover.jpg"))) throw new Error("se borró la portada que otras pistas usan");
    await clearSearch(page);
    await expectTrackCount(page, TOTAL - 1);

    await openTab(page, "importar");
    await page.getByRole("button", { name: "Reexaminar" }).click();
    await expectText(page.getByTestId("import-summary"), "0 añadidas", "el resumen del reexamen");
    await expectText(page.getByTestId("import-summary"), "0 quitadas", "el resumen del reexamen");
    await openTab(page, "pistas");
    await expectTrackCount(page, TOTAL - 1);
  });

  await step(`${SEEDED.toLocaleString("es-ES")} pistas sembradas; hasta la última fila`, async () => {
    const seeded = await invokeDirect(page, "seed_synthetic_library_cmd", { count: SEEDED, prefix: "e2e" });
    if (seeded.inserted !== SEEDED) throw new Error(`sembradas ${seeded.inserted}`);
    await openTab(page, "albumes");
    await openTab(page, "pistas");
    const total = TOTAL - 1 + SEEDED;
    await expectTrackCount(page, total);
    const grid = trackList(page);
    await grid.getByRole("row").first().click();
    await page.keyboard.press("End");
    const last = grid.locator(`[role=row][aria-rowindex="${total}"]`);
    await expectVisible(last, "la última fila");
    await until("la última fila con su pista", async () => (await last.getAttribute("data-track-id")) !== null);
    const drawn = await grid.getByRole("row").count();
    if (drawn > 60) throw new Error(`${drawn} filas en el documento: la lista no es virtual`);
    const atBottom = await grid.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1);
    if (!atBottom) throw new Error("la lista no llegó al final");
    if ((await last.getAttribute("aria-selected")) !== "true") throw new Error("la última fila no quedó elegida");
  });

  await step("terminar con SIGTERM", async () => {
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
  });
});
