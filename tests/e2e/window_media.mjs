// The player in the real window, on a fresh home with no setting changed: a FLAC, an MP3, an M4A, an Ogg Vorbis
// and an Opus track made by ffmpeg, each played from the track panel, go to the native engine (the default
// route, the lossy ones with their enhancement applied there); the engine's time moves on without an error, no
// page element sounds, and the home's ALSA device, which records what it is given, gets sound for each: no
// sound server, only the ALSA device the engine opens.

import fs from "node:fs";
import path from "node:path";
import { runProgram } from "./harness.mjs";
import { writePipeSoundDevice } from "./home.mjs";
import { runWindowScenario, until } from "./window_driver.mjs";

const FORMATS = [
  { title: "Faro", ext: "flac", codec: ["-c:a", "flac"] },
  { title: "Bruma", ext: "mp3", codec: ["-c:a", "libmp3lame", "-b:a", "128k"] },
  { title: "Marea", ext: "m4a", codec: ["-c:a", "aac", "-b:a", "128k"] },
  { title: "Oleaje", ext: "ogg", codec: ["-c:a", "libvorbis", "-q:a", "4"] },
  { title: "Resaca", ext: "opus", codec: ["-c:a", "libopus", "-b:a", "96k"] },
];
// The recording's format: what writePipeSoundDevice's device hands on.
const BYTES_PER_SECOND = 48_000 * 2 * 2;

// The largest sample (of 32767) in the recording after `from` bytes.
function peakAfter(file, from) {
  const data = fs.readFileSync(file);
  let peak = 0;
  for (let i = from - (from % 2); i + 1 < data.length; i += 2) peak = Math.max(peak, Math.abs(data.readInt16LE(i)));
  return peak;
}

runWindowScenario(async ({ home, step, startWindow }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Formatos");
  const recording = path.join(home.home, "grabacion.raw");
  const size = () => (fs.existsSync(recording) ? fs.statSync(recording).size : 0);
  let win = null;

  await step("una pista por formato, hechas por ffmpeg; un dispositivo ALSA que graba lo que suena", async () => {
    fs.mkdirSync(folder, { recursive: true });
    for (const [i, f] of FORMATS.entries())
      await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        `sine=frequency=${330 + 110 * i}:duration=20`, ...f.codec, "-metadata", `title=${f.title}`,
        "-metadata", "artist=Costa Norte", "-metadata", "album=Formatos", path.join(folder, `${f.title}.${f.ext}`)]);
    // Paced as a sound card would be: the pipe takes the samples at their own rate.
    writePipeSoundDevice(home.home, `ffmpeg -hide_banner -loglevel error -nostdin -re -f s16le -ar 48000 -ac 2 -i pipe:0 -f s16le pipe:1 >> ${recording}`);
  });

  await step("primera ejecución en la ventana, sin tocar ningún ajuste; las cinco pistas importadas", async () => {
    win = await startWindow();
    await win.watchMedia();
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    const summary = await win.invoke("import_folder_cmd", { folderPath: folder });
    if (summary.added !== FORMATS.length) throw new Error(`importadas ${JSON.stringify(summary)}`);
    await win.click("nav-biblioteca");
    await win.expectText("track-count", `${FORMATS.length} pistas`);
  });

  for (const f of FORMATS) {
    await step(`«${f.title}» (.${f.ext}) suena en el motor y se oye en el dispositivo`, async () => {
      await win.click(() => win.row("track-list", f.title));
      await win.expectText("track-panel", f.title);
      await win.click(() => win.button("Reproducir", "track-panel"));
      await win.expectText("player-title", f.title);
      let last = null;
      await until(`el motor toca «${f.title}» pasado 2 s`, async () => {
        last = await win.invoke("get_oxe_status_cmd", {});
        if (last.last_error) throw new Error(`error del motor: ${last.last_error}`);
        return last.active && (last.current_path ?? "").endsWith(`${f.title}.${f.ext}`) && last.position_secs >= 2;
      }).catch(async (err) => {
        const bar = await win.text("player-bar").catch(() => "");
        throw new Error(`${err.message}; motor ${JSON.stringify(last)}; barra «${bar}»`);
      });
      const route = await win.script('return document.querySelector("[data-testid=player-route]")?.dataset.engine ?? null');
      if (route !== "oxe") throw new Error(`la ruta es ${route}, no el motor`);
      const playing = (await win.media()).filter((m) => !m.paused);
      if (playing.length > 0) throw new Error(`un elemento de la página suena: ${JSON.stringify(playing)}`);
      // From here on the device gets this track only: the one before it has stopped. Silence for good fails.
      const before = size();
      let peak = 0;
      await until(`el dispositivo graba el sonido de «${f.title}»`, () => {
        peak = size() >= before + BYTES_PER_SECOND / 4 ? peakAfter(recording, before) : 0;
        return peak >= 1000;
      }).catch((err) => {
        throw new Error(`${err.message}: ${size() - before} bytes grabados, pico ${peak}`);
      });
    });
  }

  await step("salir desde la página: el programa termina", async () => {
    await win.shot("window-media-playing.png");
    await win.quit();
  });
});
