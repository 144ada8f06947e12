// Two tracks whose second is quiet, in the real window with a desktop's sound server (PulseAudio with a null
// sink whose monitor is recorded), no setting changed. From the album's own «Reproducir» and from the
// artist's alike the engine plays them, and joins the second (its ReplayGain asks for +9 dB) itself; no page
// element sounds. Once the listener turns «Motor nativo» off, the page's audio plays them: the first straight
// from its element, the second through the page's gain chain, which the player wires in at the change of
// track, long after the listener's click. The web view starts an audio system only inside a gesture; the one
// the chain made then stayed suspended, and the list went on in silence while the bar counted.

import fs from "node:fs";
import path from "node:path";
import { runProgram } from "./harness.mjs";
import { startSoundServer } from "./home.mjs";
import { openDetail } from "./listen.mjs";
import { log, runWindowScenario, until } from "./window_driver.mjs";

const ALBUM = "Mareas";
const TRACKS = [
  { title: "Pleamar", hz: 440, secs: 3, gain: null },
  { title: "Bajamar", hz: 660, secs: 4, gain: "+9.00 dB" },
];
// The recording's format: the sound server's monitor as raw floats, stereo.
const BYTES_PER_SECOND = 48_000 * 4 * 2;

// The largest sample (of 1) in the recording after `from` bytes.
function peakAfter(file, from) {
  const data = fs.readFileSync(file);
  let peak = 0;
  for (let i = from - (from % 4); i + 3 < data.length; i += 4) peak = Math.max(peak, Math.abs(data.readFloatLE(i)));
  return peak;
}

runWindowScenario(async ({ home, step, startWindow }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", ALBUM);
  const recording = path.join(home.home, "grabacion.raw");
  const size = () => (fs.existsSync(recording) ? fs.statSync(recording).size : 0);
  let win = null;
  let sound = null;
  let stopRecording = null;

  await step("dos pistas de un álbum, la segunda con ReplayGain de +9 dB; un servidor de sonido que graba", async () => {
    fs.mkdirSync(folder, { recursive: true });
    for (const [i, t] of TRACKS.entries())
      await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        `sine=frequency=${t.hz}:duration=${t.secs}`, "-af", "volume=-12dB", "-c:a", "flac", "-metadata", `title=${t.title}`,
        "-metadata", "artist=Costa Norte", "-metadata", `album=${ALBUM}`, "-metadata", `track=${i + 1}`,
        ...(t.gain ? ["-metadata", `REPLAYGAIN_TRACK_GAIN=${t.gain}`] : []), path.join(folder, `${i + 1} ${t.title}.flac`)]);
    sound = await startSoundServer(home.home, until);
    process.once("exit", () => sound.stop());
    stopRecording = sound.record(recording);
  });

  await step("primera ejecución en la ventana, sin tocar ningún ajuste; las dos pistas importadas", async () => {
    win = await startWindow({ env: { PULSE_SERVER: sound.address } });
    await win.watchMedia();
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    const summary = await win.invoke("import_folder_cmd", { folderPath: folder });
    if (summary.added !== TRACKS.length) throw new Error(`importadas ${JSON.stringify(summary)}`);
  });

  // Sound on the device after `before` bytes of the recording: silence for good fails.
  const expectHeard = async (title, before) => {
    let peak = 0;
    await until(`el dispositivo graba «${title}»`, () => {
      peak = size() >= before + BYTES_PER_SECOND / 2 ? peakAfter(recording, before) : 0;
      return peak >= 0.03;
    }).catch((err) => {
      throw new Error(`${err.message}: pico ${peak.toFixed(4)} en ${size() - before} bytes grabados`);
    });
  };
  const route = () => win.script('return document.querySelector("[data-testid=player-route]")?.dataset.engine ?? null');
  const engine = () => win.invoke("get_oxe_status_cmd", {});
  // The bar's elapsed time in seconds ("1:05" is 65).
  const elapsed = async () => {
    const text = await win.script('return document.querySelector("[data-testid=player-elapsed]")?.textContent ?? ""');
    const m = /^(\d+):(\d\d)$/.exec(text ?? "");
    return m ? Number(m[1]) * 60 + Number(m[2]) : -1;
  };
  // No page element failed.
  const pageErrorFree = async () => {
    const failed = (await win.media()).filter((m) => m.error);
    if (failed.length > 0) throw new Error(`error del elemento: ${JSON.stringify(failed)}`);
  };
  const noElementPlays = async () => {
    const playing = (await win.media()).filter((m) => !m.paused);
    if (playing.length > 0) throw new Error(`un elemento de la página suena: ${JSON.stringify(playing)}`);
  };
  // The engine plays the track past `secs`, and the device records it; no page element sounds.
  const heardOnEngine = async (t, secs) => {
    await until(`el motor toca «${t.title}» pasado ${secs} s`, async () => {
      const st = await engine();
      if (st.last_error) throw new Error(`error del motor: ${st.last_error}`);
      return st.active && decodeURIComponent(st.current_path ?? "").endsWith(`${t.title}.flac`) && st.position_secs >= secs;
    }, 30_000);
    // From here the device gets this track only. Silence for good fails.
    await expectHeard(t.title, size());
    await noElementPlays();
  };

  await step("«Reproducir» del álbum: el álbum va al motor, sin huecos", async () => {
    await openDetail(win, "album", ALBUM);
    await win.click("detail-play");
    await win.expectText("player-title", TRACKS[0].title);
    await until("la ruta del motor", async () => (await route()) === "oxe");
    await win.click(() => win.button("Pausar", "player-bar"));
  });

  await step("el álbum suena en el motor: la primera pista y la segunda, unida por el motor", async () => {
    await win.click(() => win.button("Reproducir", "player-bar"));
    await heardOnEngine(TRACKS[0], 0.5);
    await win.expectText("player-title", TRACKS[1].title, 30_000);
    await heardOnEngine(TRACKS[1], 1);
  });

  for (const round of ["una vez", "otra vez, cuando el artista ha terminado"]) {
    await step(`«Reproducir» del artista ${round}: la lista del artista va al motor y se oye, la segunda pista también`, async () => {
      await until("nada suena", async () => !(await engine()).active && (await win.media()).every((m) => m.paused), 30_000);
      await openDetail(win, "artist", "Costa Norte");
      await win.click("detail-play");
      await win.expectText("player-title", TRACKS[0].title);
      await until("la ruta del motor", async () => (await route()) === "oxe");
      await heardOnEngine(TRACKS[0], 0.5);
      await win.expectText("player-title", TRACKS[1].title, 30_000);
      await heardOnEngine(TRACKS[1], 1);
    });
  }

  await step("la tecla Detener del escritorio para el motor; la barra vuelve al principio de la pista", async () => {
    await openDetail(win, "artist", "Costa Norte");
    await win.click("detail-play");
    await heardOnEngine(TRACKS[0], 0.5);
    await win.script('window.__vornixEvent("thumbbar-stop", null)');
    await until("el motor calla", async () => !(await engine()).active);
    await win.expectText("player-elapsed", /^0:00$/);
    await win.button("Reproducir", "player-bar");
    await noElementPlays();
  });

  await step("«Motor nativo» apagado en «Sonido»: el audio de la página tocará las listas", async () => {
    await win.click("nav-sonido");
    await win.click("sound-oxe");
    await until("el interruptor apagado", async () => (await win.script('return document.querySelector("[data-testid=sound-oxe]")?.getAttribute("aria-checked")')) === "false");
  });

  for (const round of ["una vez", "otra vez, cuando el álbum ha terminado"]) {
    await step(`sin motor, «Reproducir» del artista ${round}: la primera pista suena por el audio de la página`, async () => {
      await until("nada suena", async () => (await win.media()).every((m) => m.paused), 30_000);
      await openDetail(win, "artist", "Costa Norte");
      await win.click("detail-play");
      await win.expectText("player-title", TRACKS[0].title);
      await until("la ruta del audio de la página", async () => (await route()) === "html");
    });

    await step(`${round}: la segunda pista, la que pide la cadena de ganancia, se oye en el dispositivo`, async () => {
      await win.expectText("player-title", TRACKS[1].title, 30_000);
      // On an element, or decoded into the page's audio system: the bar's clock follows what is heard.
      await until("la página la toca pasado 1 s", async () => (await route()) === "html" && (await elapsed()) >= 1);
      await pageErrorFree();
      // From here the device gets the second track only; the first has ended. Silence for good fails.
      await expectHeard(TRACKS[1].title, size());
    });
  }

  // Sound the page starts outside a click: a desktop media key (what MPRIS hands the page), here on a fresh
  // start whose page has had no click on any player button. WebKit refuses such a play unless the window allows it.
  await step("segunda ejecución, sin motor: la tecla Reproducir del escritorio, sin clic en la página, se oye", async () => {
    await win.quit();
    win = await startWindow({ env: { PULSE_SERVER: sound.address } });
    await win.watchMedia();
    await win.seen("app-frame");
    // The queue comes back paused, at its first or its last track (as the session was last saved).
    const titles = TRACKS.map((t) => t.title);
    const title = await until("una pista de la cola en el reproductor", async () => {
      const shown = await win.script('return document.querySelector("[data-testid=player-title]")?.textContent ?? null');
      return titles.includes(shown) ? shown : null;
    });
    log(`en el reproductor: «${title}»`);
    const before = size();
    await win.script('window.__vornixEvent("thumbbar-play-pause", null)');
    await until("la página la toca", async () => (await route()) === "html" && (await elapsed()) >= 1);
    await pageErrorFree();
    await expectHeard(title, before);
  });
  await stopRecording();
});
