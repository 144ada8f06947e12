// Quitting after the heavy work of a session never aborts: each run plays a library track on the native engine,
// exports a crate under a passphrase and previews its import, then quits — by exit_app_cmd on even runs, by
// SIGTERM on odd ones — and must end with code 0, no abort on its standard error and no worker left running at
// the end. The workers the program started (the engine's status pusher samples the machine's load all the time)
// end before anything they read does.

import fs from "node:fs";
import path from "node:path";
import { answerNextDialog, expectCleanExit, runScenario } from "./harness.mjs";
import { writePipeSoundDevice } from "./home.mjs";
import { invokeDirect, makeTracks, until } from "./steps.mjs";

const RUNS = 20;
const PASSPHRASE = "marea alta de enero";
const CRATE = { id: "5b0e5f1c-6a43-4d1e-9a53-2f8d1c0b7e11", name: "Salida", filter: { formatTags: ["flac"] } };

runScenario(async ({ home, step, start }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  const crateFile = path.join(home.home, "salida.vcrate");
  let tracks = [];

  await step("dos pistas hechas por ffmpeg; un dispositivo ALSA que descarta lo que suena", async () => {
    await makeTracks(folder, [{ title: "Muelle", hz: 330 }, { title: "Boya", hz: 550 }], { artist: "Costa Norte", album: "Luces" });
    writePipeSoundDevice(home.home, "cat > /dev/null");
  });

  for (let run = 1; run <= RUNS; run++) {
    const how = run % 2 === 0 ? "exit_app_cmd" : "SIGTERM";
    await step(`ejecución ${run}: tocar, exportar el crate con contraseña, ver su importación; salir por ${how}`, async () => {
      const { app, page } = await start(run);
      // Commands only: a page that is no app keeps the front-end's own work out of the count.
      await page.goto(new URL("/sin-pagina", page.url()).href);
      // A user at the window: the engine's status pusher runs at its fastest.
      await invokeDirect(page, "touch_user_activity_cmd", {});
      if (run === 1) {
        await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
        const now = new Date().toISOString();
        await invokeDirect(page, "upsert_smart_crate_cmd", { crateDef: { ...CRATE, createdAt: now, updatedAt: now } });
        tracks = (await invokeDirect(page, "get_tracks_page", { offset: 0, limit: 10 })).tracks;
        if (tracks.length !== 2) throw new Error(`la biblioteca tiene ${tracks.length} pistas, no 2`);
      }
      await invokeDirect(page, "oxe_play_track_cmd", { trackId: tracks[run % 2].id });
      await until("el motor suena", async () => (await invokeDirect(page, "get_playback_transport_cmd", {})).playing);
      fs.rmSync(crateFile, { force: true });
      // The paths come through the dialogs, as the page gets them.
      await answerNextDialog(await app.url, { kind: "save", paths: [crateFile] });
      const dest = await invokeDirect(page, "plugin:dialog|save", { options: { title: "Compartir crate", defaultPath: "crate.vcrate" } });
      await invokeDirect(page, "export_crate_cmd", { crateId: CRATE.id, destPath: dest, passphrase: PASSPHRASE });
      await answerNextDialog(await app.url, { kind: "open", paths: [crateFile] });
      const picked = await invokeDirect(page, "plugin:dialog|open", { options: { title: "Importar crate" } });
      const preview = await invokeDirect(page, "preview_import_crate_cmd", { filePath: picked, passphrase: PASSPHRASE });
      if (preview.crateName !== CRATE.name) throw new Error(`la vista previa muestra «${preview.crateName}»`);
      if (how === "SIGTERM") {
        app.child.kill("SIGTERM");
      } else {
        // The answer may not arrive: the program ends while it sends it.
        await invokeDirect(page, "exit_app_cmd", {}).catch(() => {});
      }
      await expectCleanExit(app, how);
      const log = fs.readFileSync(app.logPath, "utf8");
      if (/panicked|terminate called|Aborted|bad_alloc/.test(log)) throw new Error(`la salida dejó un aborto en el registro:\n${app.tail()}`);
      // Every worker ended before the program did: none was left running past the exit's wait.
      if (/siguen en marcha/.test(log)) throw new Error(`la salida no esperó a todos sus hilos:\n${app.tail()}`);
      await page.close();
    });
  }
});
