// End-to-end test: the library's watcher on twenty files made by ffmpeg. After the import the user opens
// «Salud», adds the import folder to the watched ones through the folder dialog, and then works on the files
// outside the program: a deleted file's track turns missing, a file moved to another folder keeps its track
// under the new path, a copied-in file appears in the library list as its tags name it, and deleting the file
// that plays makes the player move on to the next track. Last, the listening brain is damaged while the
// program is closed: the next start rebuilds it from the listen sessions and the page shows the repair notice.
//
//   node sentinel.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import fs from "node:fs";
import path from "node:path";
import { answerNextDialog, expectCleanExit, expectVisible, runScenario } from "./harness.mjs";
import { expectText, expectTrackCount, invokeDirect, notice, runProgram, selectTrack, until } from "./steps.mjs";

const COUNT = 20;
// The track that plays while its file is deleted: long enough to be still playing then.
const LONG = "Pista 07";

function title(n) {
  return `Pista ${String(n).padStart(2, "0")}`;
}

async function makeTracks(folder) {
  const jobs = [];
  for (let n = 1; n <= COUNT; n++) {
    const dir = path.join(folder, n <= COUNT / 2 ? "Uno" : "Dos");
    fs.mkdirSync(dir, { recursive: true });
    const secs = title(n) === LONG ? 60 : 2;
    jobs.push([
      "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=${200 + n * 15}:duration=${secs}`,
      "-c:a", "libmp3lame", "-b:a", "64k", "-metadata", `title=${title(n)}`, "-metadata", "artist=Centinela",
      "-metadata", "album=Guardia", "-metadata", `track=${n}`, path.join(dir, `${title(n)}.mp3`),
    ]);
  }
  const worker = async () => {
    for (let j = jobs.shift(); j; j = jobs.shift()) await runProgram("ffmpeg", j);
  };
  await Promise.all(Array.from({ length: 4 }, worker));
}

async function trackAt(page, file) {
  const { tracks } = await invokeDirect(page, "get_tracks_page", { offset: 0, limit: 500 });
  return { track: tracks.find((t) => t.file_path === file) ?? null, total: tracks.length };
}

runScenario(async ({ home, step, start }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  const dataDir = path.join(home.dirs.XDG_DATA_HOME, "com.lumdo.vornix");
  let app = null;
  let page = null;
  let pageUrl = "";
  const bar = () => page.getByTestId("player-bar");

  await step(`${COUNT} pistas hechas por ffmpeg en dos carpetas; arranque e importación`, async () => {
    await makeTracks(folder);
    ({ app, page } = await start(1));
    pageUrl = await app.url;
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
    await page.getByTestId("nav-biblioteca").click();
    await expectTrackCount(page, COUNT);
  });

  await step("«Salud»: el escudo, la vigilancia activa y la carpeta añadida con el diálogo", async () => {
    await page.getByTestId("nav-salud").click();
    await expectVisible(page.getByTestId("health-shield"), "el escudo");
    await expectText(page.getByTestId("health-watcher"), "Vigilando cambios", "la vigilancia");
    await answerNextDialog(pageUrl, { kind: "folder", paths: [folder] });
    await page.getByRole("button", { name: "Añadir carpeta" }).click();
    await expectText(page.getByTestId("health-roots").getByRole("listitem"), folder, "la carpeta vigilada");
    const status = await invokeDirect(page, "get_sentinel_status_cmd", {});
    if (!status.watcherActive || !status.watchRoots.includes(folder)) throw new Error(`el estado: ${JSON.stringify(status)}`);
  });

  await step("un archivo borrado: su pista queda ausente", async () => {
    const file = path.join(folder, "Uno", `${title(3)}.mp3`);
    fs.unlinkSync(file);
    await until("la pista borrada marcada como ausente", async () => (await trackAt(page, file)).track?.file_missing === true);
  });

  await step("un archivo movido a otra carpeta: la pista sigue, con su nueva ruta", async () => {
    const from = path.join(folder, "Uno", `${title(4)}.mp3`);
    const to = path.join(folder, "Dos", `${title(4)}.mp3`);
    const before = (await trackAt(page, from)).track;
    fs.renameSync(from, to);
    await until("la pista sigue a su archivo", async () => (await trackAt(page, to)).track?.id === before.id);
    const { track, total } = await trackAt(page, to);
    if (total !== COUNT || track.file_missing) throw new Error(`tras mover: ${total} pistas, ausente=${track.file_missing}`);
  });

  await step("un archivo copiado dentro: aparece en la lista con lo que dicen sus etiquetas", async () => {
    const copy = path.join(folder, "Dos", "Copia nueva.mp3");
    fs.copyFileSync(path.join(folder, "Dos", `${title(12)}.mp3`), copy);
    await page.getByTestId("nav-biblioteca").click();
    await expectTrackCount(page, COUNT + 1);
    // The watcher reads the file as the folder import does: the copy's tags name it, not its file name.
    await until("la copia es una pista", async () => (await trackAt(page, copy)).track);
    const { track } = await trackAt(page, copy);
    if (track.title !== title(12) || track.artist !== "Centinela" || track.album !== "Guardia")
      throw new Error(`la copia se lee como «${track.title}» de ${track.artist} en ${track.album}`);
  });

  await step("se borra el archivo que suena: el reproductor pasa a la siguiente", async () => {
    await selectTrack(page, LONG);
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    await expectText(bar().getByTestId("player-title"), LONG, `«${LONG}» en la barra`);
    await until("suena", async () => (await bar().getByTestId("player-play-pause").getAttribute("aria-label")) === "Pausar");
    fs.unlinkSync(path.join(folder, "Uno", `${LONG}.mp3`));
    await until("la barra deja la pista borrada", async () => {
      const now = (await bar().getByTestId("player-title").innerText()).trim();
      return now !== "" && now !== LONG;
    });
    const saved = await invokeDirect(page, "get_playback_state", {});
    const gone = (await trackAt(page, path.join(folder, "Uno", `${LONG}.mp3`))).track;
    if (saved.queue.includes(gone.id)) throw new Error("la pista borrada sigue en la cola guardada");
  });
  await step("un cerebro dañado al arrancar: se rehace desde las sesiones de escucha y el aviso lo dice", async () => {
    const { tracks } = await invokeDirect(page, "get_tracks_page", { offset: 0, limit: 500 });
    const listened = tracks.filter((t) => !t.file_missing).slice(0, 2);
    for (const t of listened) {
      const sessionId = await invokeDirect(page, "start_listen_session", { trackId: t.id });
      await invokeDirect(page, "update_listen_session", { sessionId, durationSecs: 45, completed: false });
    }
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
    await page.close();
    const damaged = Buffer.alloc(4096, "x");
    fs.writeFileSync(path.join(dataDir, "vornix-brain.db"), damaged);

    ({ app, page } = await start(2));
    await expectVisible(page.getByTestId("app-frame"), "la aplicación tras reiniciar");
    await notice(page, "sesiones restauradas");
    const text = await page.getByTestId("notice-area").getByText("sesiones restauradas", { exact: false }).first().innerText();
    const restored = Number(/\((\d+) sesiones restauradas\)/.exec(text)?.[1] ?? -1);
    if (restored < listened.length) throw new Error(`el aviso: ${text}`);
    const aside = fs.readdirSync(dataDir).filter((n) => n.startsWith("vornix-brain_corrupt_") && n.endsWith(".db.bak"));
    if (aside.length !== 1 || !fs.readFileSync(path.join(dataDir, aside[0])).equals(damaged)) {
      throw new Error(`el cerebro dañado apartado: ${JSON.stringify(aside)}`);
    }
  });
});
