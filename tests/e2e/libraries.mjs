// FFmpeg and libvips are opened with their first use, not with the program: a start maps neither; a playlist cover
// given as PNG is stored as a JPEG with libvips mapped and FFmpeg still not; importing a track reads it through
// TagLib and leaves FFmpeg unmapped still; playing it on the native engine works with FFmpeg mapped from then on.

import fs from "node:fs";
import path from "node:path";
import { expectCleanExit, runProgram, runScenario } from "./harness.mjs";
import { writePipeSoundDevice } from "./home.mjs";
import { invokeDirect, makeTracks, until } from "./steps.mjs";

// FFmpeg's demuxing and filter libraries are opened only by the program's own code. Its codec libraries are not
// looked for: ALSA's a52 plugin (libasound2-plugins) links them, and the sound device scan at start loads it.
const LIBRARIES = {
  libvips: /\/libvips\.so[.\d]*$/m,
  FFmpeg: /\/lib(avformat|avfilter)\.so[.\d]*$/m,
};
const mapped = (pid, name) => LIBRARIES[name].test(fs.readFileSync(`/proc/${pid}/maps`, "utf8"));

function expectMapped(pid, expected, when) {
  for (const [name, want] of Object.entries(expected)) {
    if (mapped(pid, name) !== want) throw new Error(`${when}: ${name} ${want ? "no está" : "está"} en el proceso`);
  }
}

function findFile(dir, name) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    } else if (e.name === name) return p;
  }
  return null;
}

runScenario(async ({ home, step, start }) => {
  const png = path.join(home.home, "portada.png");
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  await step("una imagen PNG de 900 × 600 y una pista FLAC hechas por ffmpeg; un dispositivo ALSA que descarta", async () => {
    runProgram("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=size=900x600", "-frames:v", "1", "-y", png]);
    await makeTracks(folder, [{ title: "Faro", hz: 440 }], { artist: "Costa Norte", album: "Luces" });
    writePipeSoundDevice(home.home, "cat > /dev/null");
  });

  const { app, page } = await start(1);
  const pid = app.child.pid;

  await step("arrancado sin imágenes ni sonido: ni libvips ni FFmpeg están en el proceso", async () => {
    expectMapped(pid, { libvips: false, FFmpeg: false }, "tras arrancar");
  });

  await step("la portada PNG de una playlist se guarda como JPEG: libvips queda cargada, FFmpeg no", async () => {
    const playlist = await invokeDirect(page, "create_playlist", { input: { name: "Portadas" } });
    const saved = await invokeDirect(page, "save_playlist_cover", {
      playlistId: playlist.id,
      imageBytes: [...fs.readFileSync(png)],
    });
    const stored = saved.cover_path ?? saved.coverPath;
    if (!stored) throw new Error(`la playlist no tiene portada: ${JSON.stringify(saved)}`);
    const file = path.isAbsolute(stored) ? stored : findFile(home.dirs.XDG_DATA_HOME, path.basename(stored));
    if (!file || !fs.existsSync(file)) throw new Error(`no está el archivo de la portada ${stored}`);
    const bytes = fs.readFileSync(file);
    if (bytes[0] !== 0xff || bytes[1] !== 0xd8) throw new Error(`la portada no es JPEG: ${bytes.subarray(0, 4).toString("hex")}`);
    expectMapped(pid, { libvips: true, FFmpeg: false }, "tras la portada");
  });

  let tracks = [];
  await step("importar la pista la lee con TagLib: FFmpeg sigue sin cargar", async () => {
    await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
    tracks = (await invokeDirect(page, "get_tracks_page", { offset: 0, limit: 10 })).tracks;
    if (tracks.length !== 1) throw new Error(`la biblioteca tiene ${tracks.length} pistas, no 1`);
    const secs = tracks[0].duration_secs;
    if (!(secs > 29 && secs < 31)) throw new Error(`la pista dura ${secs} s, no 30`);
    expectMapped(pid, { FFmpeg: false }, "tras importar");
  });

  await step("la pista suena en el motor nativo, con FFmpeg cargado desde entonces", async () => {
    await invokeDirect(page, "oxe_play_track_cmd", { trackId: tracks[0].id });
    await until("el motor suena y avanza", async () => {
      const t = await invokeDirect(page, "get_playback_transport_cmd", {});
      return t.playing && t.position_secs > 0.5;
    });
    await invokeDirect(page, "oxe_stop_cmd", {});
    expectMapped(pid, { FFmpeg: true }, "tras sonar");
  });

  await step("salir", async () => {
    await invokeDirect(page, "exit_app_cmd", {}).catch(() => {});
    await expectCleanExit(app, "exit_app_cmd");
  });
});
