// The output device chosen in the real window holds. Two ALSA `file` devices in the home's .asoundrc, each
// recording what it is given into a file of its own: «vornix_uno» behind the system's default and «vornix_dos».
// «vornix_dos» chosen in «Ajustes», an album played from its page sounds there; after a pause long enough for
// the engine to let its output rest, and again after a restart of the program, the album sounds there again,
// and «vornix_uno» records nothing from the choice on; so do an artist's list and a track of the library's list.

import fs from "node:fs";
import path from "node:path";
import { runProgram } from "./harness.mjs";
import { libraryTab, openDetail } from "./listen.mjs";
import { log, runWindowScenario, until } from "./window_driver.mjs";

const ALBUM = "Faros";
const CHOSEN = "vornix_dos";
// What the devices record: s16le, 48 kHz, stereo.
const BYTES_PER_SECOND = 48_000 * 2 * 2;
// Longer than the engine's idle close (8 s).
const REST_MS = 12_000;

// A device that records into `file`, paced like a sound card by ffmpeg's -re.
const recorder = (name, file) =>
  `pcm.${name}_pipe { type file slave.pcm "null" format "raw" ` +
  `file "|ffmpeg -hide_banner -loglevel error -nostdin -re -f s16le -ar 48000 -ac 2 -i pipe:0 -f s16le pipe:1 >> ${file}" }\n`;
const plug = (name) => `{ type plug slave { pcm "${name}_pipe" format S16_LE rate 48000 channels 2 } }`;

const size = (file) => (fs.existsSync(file) ? fs.statSync(file).size : 0);

// The largest sample (of 1) that `file` recorded after `from` bytes.
function peakAfter(file, from) {
  const data = fs.readFileSync(file);
  let peak = 0;
  for (let i = from - (from % 2); i + 1 < data.length; i += 2) peak = Math.max(peak, Math.abs(data.readInt16LE(i)) / 32768);
  return peak;
}

runWindowScenario(async ({ home, step, startWindow }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", ALBUM);
  const files = { uno: path.join(home.home, "uno.raw"), dos: path.join(home.home, "dos.raw") };
  let win = null;
  // What «vornix_uno» had recorded when the choice was made: no sound may follow it.
  let unoAtChoice = null;

  const stands = async (file, ms) => {
    const before = size(file);
    await new Promise((r) => setTimeout(r, ms));
    return size(file) === before;
  };
  // The page's own audio system may open the default device for a moment (silence): only sound counts.
  const expectUnoSilent = (when) => {
    const peak = size(files.uno) > unoAtChoice ? peakAfter(files.uno, unoAtChoice) : 0;
    if (peak >= 0.01)
      throw new Error(`${when}: «vornix_uno» grabó sonido (pico ${peak.toFixed(4)}) después de la elección`);
  };
  // What starts the sound: the album's «Reproducir» unless told otherwise.
  const fromAlbum = async () => {
    await openDetail(win, "album", ALBUM);
    await win.click("detail-play");
    return "Norte";
  };
  // Heard on the chosen device (a second of sound, not only silence) and not on the other.
  const playAlbum = async (when, start = fromAlbum) => {
    const before = size(files.dos);
    await win.expectText("player-title", await start());
    let peak = 0;
    await until(`${when}: «${CHOSEN}» graba el álbum`, () => {
      peak = size(files.dos) >= before + BYTES_PER_SECOND ? peakAfter(files.dos, before) : 0;
      return peak >= 0.05;
    }).catch((err) => {
      throw new Error(`${err.message}: pico ${peak.toFixed(4)} en ${size(files.dos) - before} bytes`);
    });
    expectUnoSilent(when);
  };
  // Each time ALSA opens a recording device it starts its ffmpeg, which ends when the device is closed.
  const recording = (file) =>
    fs.readdirSync("/proc").some((pid) => {
      try {
        return /^\d+$/.test(pid) && fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(file);
      } catch {
        return false; // gone meanwhile
      }
    });
  const pauseAndRest = async (when) => {
    if (!recording(files.dos)) throw new Error(`${when}: «${CHOSEN}» no está abierto mientras suena`);
    await win.click(() => win.button("Pausar", "player-bar"));
    const paused = Date.now();
    // The engine lets its output go after its idle time: the device is closed.
    await until(`${when}: la salida descansa`, () => !recording(files.dos), REST_MS + 20_000);
    log(`${when}: «${CHOSEN}» cerrado ${((Date.now() - paused) / 1000).toFixed(1)} s después de la pausa`);
    expectUnoSilent(when);
  };

  await step("un álbum de dos pistas; dos dispositivos ALSA que graban, «vornix_uno» tras el predeterminado", async () => {
    fs.mkdirSync(folder, { recursive: true });
    for (const [i, t] of [{ title: "Norte", hz: 440 }, { title: "Sur", hz: 660 }].entries())
      await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        `sine=frequency=${t.hz}:duration=30`, "-c:a", "flac", "-metadata", `title=${t.title}`, "-metadata", "artist=Costa Norte",
        "-metadata", `album=${ALBUM}`, "-metadata", `track=${i + 1}`, path.join(folder, `${i + 1} ${t.title}.flac`)]);
    fs.writeFileSync(
      path.join(home.home, ".asoundrc"),
      `pcm.!default ${plug("vornix_uno")}\n${recorder("vornix_uno", files.uno)}` +
        `pcm.${CHOSEN} ${plug(CHOSEN).replace(/ }$/, ` hint { show on description "Segunda salida" } }`)}\n${recorder(CHOSEN, files.dos)}`,
    );
  });

  await step("primera ejecución en la ventana; el álbum importado", async () => {
    win = await startWindow();
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    const summary = await win.invoke("import_folder_cmd", { folderPath: folder });
    if (summary.added !== 2) throw new Error(`importadas ${JSON.stringify(summary)}`);
  });

  await step(`en «Ajustes», «${CHOSEN}» elegido en el selector de salida`, async () => {
    await win.click("nav-ajustes");
    await win.scrollTo("settings-output-device");
    await win.seen("settings-output-device");
    const option = await win.findBy(
      `la opción «${CHOSEN}»`,
      'return [...document.querySelectorAll("[data-testid=settings-output-device] option")].find((o) => o.value === arguments[0]) || null',
      CHOSEN,
    );
    // As a person picks it: the list opened, the option clicked.
    await win.click("settings-output-device");
    await win.cmd("POST", `/element/${Object.values(option)[0]}/click`, {});
    await win.expectText("settings-output-ok", `Suena por «${CHOSEN}».`);
    // What was on its way to the default before the switch is written; from here it stands still.
    await until("«vornix_uno» calla", () => stands(files.uno, 1_000));
    unoAtChoice = size(files.uno);
    log(`«vornix_uno» grabó ${unoAtChoice} bytes antes de la elección`);
  });

  await step("«Reproducir» del álbum: suena por el dispositivo elegido", async () => {
    await playAlbum("la primera vez");
    await pauseAndRest("tras la primera vez");
  });

  await step("pasado el descanso de la salida, el álbum otra vez: por el elegido", async () => {
    await playAlbum("tras el descanso");
    await pauseAndRest("tras el descanso");
  });

  await step("el programa de nuevo: el selector dice el elegido y el álbum suena por él", async () => {
    await win.quit();
    win = await startWindow();
    await win.seen("app-frame");
    await win.click("nav-ajustes");
    await win.scrollTo("settings-output-device");
    await until("el selector muestra el elegido", async () => (await win.script(
      'return document.querySelector("[data-testid=settings-output-device]")?.value ?? null')) === CHOSEN);
    const fallback = await win.script('return document.querySelector("[data-testid=settings-output-fallback]")?.textContent ?? null');
    if (fallback) throw new Error(`aviso de dispositivo ausente con el elegido conectado: ${fallback}`);
    await playAlbum("tras el nuevo arranque");
    await pauseAndRest("tras el nuevo arranque");
    await playAlbum("tras el nuevo arranque y el descanso");
    await pauseAndRest("tras el nuevo arranque y el descanso");
  });

  await step("la lista del artista y una pista de la lista de pistas: por el elegido", async () => {
    await playAlbum("la lista del artista", async () => {
      await openDetail(win, "artist", "Costa Norte");
      await win.click("detail-play");
      return "Norte";
    });
    await pauseAndRest("tras la lista del artista");
    await playAlbum("una pista de la lista de pistas", async () => {
      await libraryTab(win, "pistas");
      await win.expectText("track-count", "2 pistas");
      await win.click(() => win.row("track-list", "Sur"));
      await win.expectText("track-panel", "Sur");
      await win.click(() => win.button("Reproducir", "track-panel"));
      return "Sur";
    });
    await win.quit();
    expectUnoSilent("al final");
  });
});
